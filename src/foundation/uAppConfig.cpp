/*
 * Keeps the program's settings in config.ini inside a shared configuration folder and gives typed
 * getters and setters over it. Building the object makes the shared folders, copies files over
 * from the user's own folder without replacing any, and rewrites each known key that is not
 * already protected in the current format in protected form. Reads scan the file text in
 * ReadRawValue and then unprotect the value; writes protect each non-empty value and go through
 * FIni while holding a file lock shared by all programs. Instance builds one object per process on
 * first use.
 */
#include "foundation/uAppConfig.h"

#include <algorithm>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "foundation/uLogger.h"
#include "foundation/uSecureString.h"
#include "foundation/uTextFile.h"
#include "platform/uAtomicFile.h"
#include "platform/uCrypto.h"
#include "platform/uErrors.h"
#include "platform/uFileLock.h"
#include "platform/uMachineProtect.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

// The fallback GetClientID returns when config.ini has no usable ClientID.
const char* const kBuiltInGoogleClientID =
    "584913207716-v4ultr1xd3sktopcl1ent0b4ckupag3n.apps.googleusercontent.com";
// The fallback GetClientSecret returns when config.ini has no usable ClientSecret.
const char* const kBuiltInGoogleClientSecret = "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";

namespace {

const char* const kSecGoogle = "Google";
const char* const kSecMSSQL = "MSSQLBackup";
const char* const kSecFirebird = "FirebirdBackup";
const char* const kSecFolder = "FolderBackup";

struct TKeyRef {
    const char* Section;
    const char* Key;
};

// Every key of config.ini, in the order they are protected at start.
const TKeyRef kAllKeys[] = {
    {kSecGoogle, "ClientID"},
    {kSecGoogle, "ClientSecret"},
    {kSecGoogle, "RootFolderID"},
    {kSecGoogle, "AuthPort"},
    {kSecMSSQL, "Enabled"},
    {kSecMSSQL, "Server"},
    {kSecMSSQL, "UserName"},
    {kSecMSSQL, "Password"},
    {kSecMSSQL, "BackupOutputDir"},
    {kSecMSSQL, "EncryptConnection"},
    {kSecMSSQL, "TrustServerCertificate"},
    {kSecMSSQL, "PathMapServer"},
    {kSecMSSQL, "PathMapLocal"},
    {kSecFirebird, "Enabled"},
    {kSecFirebird, "Server"},
    {kSecFirebird, "Port"},
    {kSecFirebird, "UserName"},
    {kSecFirebird, "Password"},
    {kSecFirebird, "GBackPath"},
    {kSecFirebird, "BackupOutputDir"},
    {kSecGoogle, "DriveRequestsPerSecond"},
    {kSecFolder, "UploadConcurrency"},
};

// Files copied from the user's own folder when the shared folder lacks them; a file already in the
// shared folder is never replaced.
const char* const kLegacyFiles[] = {"config.ini",       "projects.json",     "versions.json", "vaultrix.db",
                                    "backupplans.json", "planactivity.json", "log.txt",       "log.old.txt"};

// Guards gInstance, which Instance creates on first use and ResetInstance drops.
std::mutex gInstanceLock;
std::unique_ptr<TAppConfig> gInstance;

const char* const kSettingsFileName = "config.ini";

// What a protected value is bound to inside config.ini.
std::string ValueName(const std::string& section, const std::string& key) {
    // MSSQLBackup and Password give MSSQLBackup/Password; protecting and unprotecting a value take
    // this same name, so a value only reads back under the key it was written with.
    return section + "/" + key;
}

// Only root, or the owner of the folder, may make the installation secret; desktop users of the
// shared group need one before they save anything, so root makes it at its first start.
void MakeInstallSecretEarly() {
    // Processes not running as root return at once.
    if (::geteuid() != 0)
        return;
    try {
        // Called only so the secret exists; the loaded value is not kept.
        LoadInstallSecret(InstallSecretPath());
    } catch (const std::exception&) {
        // Unusable (a link, another owner): every later use says so with the reason.
    }
}

// Ten seconds of waiting for the settings lock before the change goes ahead without it.
constexpr long long kSettingsLockWaitMs = 10000;

// Held around every change of config.ini by any program, so an edit saved while another
// program starts (or saves) is never written over by that program's older copy. When it cannot
// be had the change still goes ahead, as before the lock existed.
class TSettingsFileLock {
public:
    explicit TSettingsFileLock(const std::string& configDir) {
        const TLockResult result = FLock.Lock(SettingsLockPath(configDir), kSettingsLockWaitMs);
        // A timeout is logged as such; any other failure logs the lock's own error text.
        if (result != TLockResult::Acquired)
            LogWarnFmt("config.ini kilidi alinamadi, islem kilitsiz devam ediyor: %s",
                       result == TLockResult::Busy ? "zaman asimi" : FLock.ErrorText().c_str());
    }

private:
    TFileLock FLock;
};

// Blobs of the first format (the machine identity alone) are written anew in the current one.
constexpr unsigned char kCurrentBlobVersion = 2;

// The caller has already seen the protected prefix: it is cut off, every blank and line break is
// dropped, the rest is decoded from base64 and its first byte is read as the format version, where
// anything below 2 is earlier. Text that does not decode, or decodes to nothing, counts as current
// and is left alone.
bool InEarlierFormat(const std::string& stored) {
    std::string body;
    for (char c : stored.substr(std::string(kProtectedPrefix).size()))
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t')
            body += c;
    const auto blob = Base64Decode(body);
    return blob && !blob->empty() && static_cast<unsigned char>((*blob)[0]) < kCurrentBlobVersion;
}

// A trimmed line of at least two characters between square brackets, so [Google] is a header and
// so is [], with an empty name.
bool IsSectionHeader(const std::string& trimmed) {
    return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']';
}

} // namespace

// The folder is passed without a trailing separator, so both spellings of the same folder give one
// lock file.
std::string SettingsLockPath(const std::string& configDir) {
    return LockFilePath(ExcludeTrailingSeparator(configDir), kSettingsLockName);
}

// The first call picks the folder and builds the object and later calls return it. A folder
// problem raises EVaultrixError and leaves no instance, so the next call tries again.
TAppConfig& TAppConfig::Instance() {
    std::lock_guard<std::mutex> lock(gInstanceLock);
    if (!gInstance) {
        const TConfigDirChoice choice = ChooseConfigDir(DefaultConfigDirCandidates());
        // The shared folder, not a folder of this user's own, or nothing: the user is told why.
        if (!choice.Problem.empty())
            throw EVaultrixError(choice.Problem);
        // A folder named by VAULTRIX_CONFIG_DIR (a test, a demo) never receives the files of
        // the user's own folder.
        const bool chosenByRules = Trim(GetEnv("VAULTRIX_CONFIG_DIR")).empty();
        // Files are migrated from the user's own folder only when the folder was chosen by the
        // rules; an empty folder name turns migration off.
        gInstance = std::make_unique<TAppConfig>(choice.Dir, chosenByRules ? PerUserConfigDir() : "");
        MakeInstallSecretEarly();
    }
    return *gInstance;
}

void TAppConfig::ResetInstance() {
    std::lock_guard<std::mutex> lock(gInstanceLock);
    gInstance.reset();
}

// The order matters: the folders exist before files are copied into them, and values are protected
// after migration so a config.ini copied from the user's folder is protected too.
TAppConfig::TAppConfig(const std::string& configDir, const std::string& legacyDir)
    : FConfigDir(ExcludeTrailingSeparator(configDir)),
      FIni(JoinPath(ExcludeTrailingSeparator(configDir), "config.ini"), TFileSecrecy::Secret) {
    ForceSharedDirectories(FConfigDir);
    MigrateLegacyFiles(legacyDir);
    ProtectStoredValues();
}

void TAppConfig::MigrateLegacyFiles(const std::string& legacyDir) {
    std::string legacy = ExcludeTrailingSeparator(legacyDir);
    // Skipped when no folder is given, when it is the configuration folder itself, or when it does
    // not exist.
    if (legacy.empty() || legacy == FConfigDir || !DirectoryExists(legacy))
        return;
    for (const char* name : kLegacyFiles) {
        std::string from = JoinPath(legacy, name), to = JoinPath(FConfigDir, name);
        if (FileExists(from) && !FileExists(to))
            CopyFileNoOverwrite(from, to, TFileSecrecy::Secret);
    }
}

// Runs under the settings lock so a program saving at the same time is not overwritten. Plain
// values are protected; protected values of the earlier format are unprotected and protected again
// in the current one; current values, and earlier ones that cannot be unprotected, stay as they
// are.
void TAppConfig::ProtectStoredValues() {
    TSettingsFileLock lock(FConfigDir);
    std::vector<TIniValue> changes;
    std::string problem;
    for (const TKeyRef& k : kAllKeys) {
        const std::string raw = ReadRawValue(k.Section, k.Key);
        // Empty and blank values stay as they are, matching StoredValue, which writes an empty
        // value unprotected.
        if (raw.empty() || Trim(raw).empty())
            continue;
        std::string value = raw;
        // Protected values of the current format stay as they are: rewriting them on every
        // start only widened the window in which a concurrent edit was lost.
        if (IsProtectedString(raw) &&
            (!InEarlierFormat(raw) ||
             !TryUnprotectString(raw, value, kSettingsFileName, ValueName(k.Section, k.Key))))
            continue;
        // All rewrites are collected and written in one call; a key that cannot be protected keeps
        // its stored text and only the first error is remembered.
        try {
            changes.push_back(
                {k.Section, k.Key, ProtectString(value, kSettingsFileName, ValueName(k.Section, k.Key))});
        } catch (const std::exception& e) {
            // No machine identity (a minimal container): run with the value as it stands.
            if (problem.empty())
                problem = e.what();
        }
    }
    // A file stored as UTF-16 is written back even when no value changed.
    if (!changes.empty() || FIni.IsUtf16())
        FIni.WriteStrings(changes);
    if (!problem.empty()) {
        FStartupProblem = "config.ini icindeki acik degerler korunamadi, korumasiz kullaniliyor: " + problem;
        // The logger may not be running this early; it is started in the configuration folder so
        // the error reaches the log as well as standard error.
        if (!IsLoggerInitialized())
            InitLogger(FConfigDir);
        LogError(FStartupProblem);
        std::fprintf(stderr, "Hata: %s\n", FStartupProblem.c_str());
    }
}

// Reads the file text directly instead of through FIni, so it sees what was last saved; a missing
// file or key gives an empty string and only the first match counts. Section names match without
// case, and the key must start the line with no leading blanks.
std::string TAppConfig::ReadRawValue(const std::string& section, const std::string& key) const {
    std::string text;
    if (!ReadTextFile(FIni.Path(), text))
        return {};
    std::vector<std::string> lines = SplitString(text, '\n');
    for (auto& l : lines)
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
    const std::string prefix = key + "=";
    bool inSection = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string trimmed = Trim(lines[i]);
        if (IsSectionHeader(trimmed)) {
            inSection = SameText(trimmed.substr(1, trimmed.size() - 2), section);
            continue;
        }
        if (!inSection || !StartsText(prefix, lines[i]))
            continue;
        std::string value = lines[i].substr(prefix.size());
        // A value continues over the following lines until a blank line, a section header or a
        // line with "="; each is trimmed and joined without a separator, so Password=ab followed
        // by a line cd gives abcd, which puts base64 wrapped over several lines back together.
        for (size_t j = i + 1; j < lines.size(); ++j) {
            std::string next = Trim(lines[j]);
            if (next.empty() || IsSectionHeader(next) || next.find('=') != std::string::npos)
                break;
            value += next;
        }
        return value;
    }
    return {};
}

std::string TAppConfig::ReadValue(const std::string& section, const std::string& key,
                                  const std::string& def) const {
    // A missing value and one that cannot be unprotected both give def; the caller cannot tell
    // them apart.
    std::string raw = ReadRawValue(section, key);
    if (raw.empty())
        return def;
    std::string clear;
    if (!TryUnprotectString(raw, clear, kSettingsFileName, ValueName(section, key)))
        return def;
    return clear;
}

// A missing value and one that is not an integer after trimming both give def.
int TAppConfig::ReadIntValue(const std::string& section, const std::string& key, int def) const {
    std::string v = ReadValue(section, key, "");
    int n = 0;
    if (v.empty() || !TryStrToInt(Trim(v), n))
        return def;
    return n;
}

// Only true in any case and 1 read as true; other non-empty text such as yes reads as false, not
// as def.
bool TAppConfig::ReadBoolValue(const std::string& section, const std::string& key, bool def) const {
    std::string v = ReadValue(section, key, "");
    if (v.empty())
        return def;
    return SameText(v, "true") || v == "1";
}

// An empty value is written empty rather than protected, so reading it back gives the caller's
// default.
TIniValue TAppConfig::StoredValue(const std::string& section, const std::string& key,
                                  const std::string& value) const {
    return {section, key,
            value.empty() ? std::string() : ProtectString(value, kSettingsFileName, ValueName(section, key))};
}

void TAppConfig::WriteValues(const std::vector<TIniValue>& values) {
    TSettingsFileLock lock(FConfigDir);
    FIni.WriteStrings(values);
}

void TAppConfig::WriteValue(const std::string& section, const std::string& key, const std::string& value) {
    WriteValues({StoredValue(section, key, value)});
}

void TAppConfig::Save() {
    FIni.UpdateFile();
}

std::string TAppConfig::GetDatabasePath() const {
    return JoinPath(FConfigDir, "vaultrix.db");
}

// syc.dat is preferred; an older google_tokens.dat is renamed to it when only the old file exists.
// A failed rename is not reported, so the returned path may not exist.
std::string TAppConfig::GetGoogleTokenCachePath() const {
    std::string path = JoinPath(FConfigDir, "syc.dat");
    std::string legacy = JoinPath(FConfigDir, "google_tokens.dat");
    if (!FileExists(path) && FileExists(legacy))
        std::rename(legacy.c_str(), path.c_str());
    return path;
}

std::string TAppConfig::GetClientID() const {
    return ReadValue(kSecGoogle, "ClientID", kBuiltInGoogleClientID);
}
std::string TAppConfig::GetClientSecret() const {
    return ReadValue(kSecGoogle, "ClientSecret", kBuiltInGoogleClientSecret);
}
std::string TAppConfig::GetRootFolderID() const {
    return ReadValue(kSecGoogle, "RootFolderID", "");
}
// 8080 when the key is missing or not an integer.
int TAppConfig::GetAuthPort() const {
    return ReadIntValue(kSecGoogle, "AuthPort", 8080);
}

int TAppConfig::GetDriveRequestsPerSecond() const {
    const int value = ReadIntValue(kSecGoogle, "DriveRequestsPerSecond", kDefaultDriveRequestsPerSecond);
    // A value below 1, including one that is missing or unreadable, gives the default, and values
    // above the maximum are cut down to it.
    return value < 1 ? kDefaultDriveRequestsPerSecond : std::min(value, kMaxDriveRequestsPerSecond);
}

int TAppConfig::GetFolderUploadConcurrency() const {
    const int value = ReadIntValue(kSecFolder, "UploadConcurrency", kDefaultFolderUploadConcurrency);
    // The same bounds as the Drive request rate: below 1 gives the default, above the maximum
    // gives the maximum.
    return value < 1 ? kDefaultFolderUploadConcurrency : std::min(value, kMaxFolderUploadConcurrency);
}

void TAppConfig::SetFolderUploadConcurrency(int value) {
    // Stored as given; the bounds are applied only when it is read.
    WriteValue(kSecFolder, "UploadConcurrency", std::to_string(value));
}

TMSSQLBackupConfig TAppConfig::GetMSSQLBackupConfig() const {
    TMSSQLBackupConfig c;
    c.Enabled = ReadBoolValue(kSecMSSQL, "Enabled", false);
    c.Server = ReadValue(kSecMSSQL, "Server", "");
    c.UserName = ReadValue(kSecMSSQL, "UserName", "");
    c.Password = ReadValue(kSecMSSQL, "Password", "");
    // Folder and path values are trimmed so blanks around them in the file are dropped.
    c.BackupOutputDir = Trim(ReadValue(kSecMSSQL, "BackupOutputDir", ""));
    // Only an explicit false turns encryption off; a mistyped value keeps it on.
    const std::string encrypt = Trim(ReadValue(kSecMSSQL, "EncryptConnection", ""));
    c.EncryptConnection = !(SameText(encrypt, "false") || encrypt == "0");
    // Unlike EncryptConnection this defaults to false, and any text other than true or 1 keeps it
    // off.
    c.TrustServerCertificate = ReadBoolValue(kSecMSSQL, "TrustServerCertificate", false);
    c.PathMapServer = Trim(ReadValue(kSecMSSQL, "PathMapServer", ""));
    c.PathMapLocal = Trim(ReadValue(kSecMSSQL, "PathMapLocal", ""));
    return c;
}

TFirebirdBackupConfig TAppConfig::GetFirebirdBackupConfig() const {
    TFirebirdBackupConfig c;
    // A missing or unreadable key gives localhost, port 3050 and user SYSDBA.
    c.Enabled = ReadBoolValue(kSecFirebird, "Enabled", false);
    c.Server = ReadValue(kSecFirebird, "Server", "localhost");
    c.Port = ReadIntValue(kSecFirebird, "Port", 3050);
    c.UserName = ReadValue(kSecFirebird, "UserName", "SYSDBA");
    c.Password = ReadValue(kSecFirebird, "Password", "");
    c.GBackPath = Trim(ReadValue(kSecFirebird, "GBackPath", ""));
    c.BackupOutputDir = Trim(ReadValue(kSecFirebird, "BackupOutputDir", ""));
    return c;
}

void TAppConfig::SetClientID(const std::string& value) {
    WriteValue(kSecGoogle, "ClientID", value);
}
void TAppConfig::SetClientSecret(const std::string& value) {
    WriteValue(kSecGoogle, "ClientSecret", value);
}
void TAppConfig::SetRootFolderID(const std::string& value) {
    WriteValue(kSecGoogle, "RootFolderID", value);
}
void TAppConfig::SetAuthPort(int value) {
    WriteValue(kSecGoogle, "AuthPort", std::to_string(value));
}

void TAppConfig::SetMSSQLBackupConfig(const TMSSQLBackupConfig& c) {
    // All nine keys go out in one locked write, so another program never sees half of the change;
    // an empty field is written as an empty value, replacing what was there.
    WriteValues(
        {StoredValue(kSecMSSQL, "Enabled", c.Enabled ? "true" : "false"),
         StoredValue(kSecMSSQL, "Server", c.Server), StoredValue(kSecMSSQL, "UserName", c.UserName),
         StoredValue(kSecMSSQL, "Password", c.Password),
         StoredValue(kSecMSSQL, "BackupOutputDir", c.BackupOutputDir),
         StoredValue(kSecMSSQL, "EncryptConnection", c.EncryptConnection ? "true" : "false"),
         StoredValue(kSecMSSQL, "TrustServerCertificate", c.TrustServerCertificate ? "true" : "false"),
         StoredValue(kSecMSSQL, "PathMapServer", c.PathMapServer),
         StoredValue(kSecMSSQL, "PathMapLocal", c.PathMapLocal)});
}

void TAppConfig::SetFirebirdBackupConfig(const TFirebirdBackupConfig& c) {
    // The seven Firebird keys in one locked write; the port is stored as decimal text.
    WriteValues({StoredValue(kSecFirebird, "Enabled", c.Enabled ? "true" : "false"),
                 StoredValue(kSecFirebird, "Server", c.Server),
                 StoredValue(kSecFirebird, "Port", std::to_string(c.Port)),
                 StoredValue(kSecFirebird, "UserName", c.UserName),
                 StoredValue(kSecFirebird, "Password", c.Password),
                 StoredValue(kSecFirebird, "GBackPath", c.GBackPath),
                 StoredValue(kSecFirebird, "BackupOutputDir", c.BackupOutputDir)});
}

} // namespace vaultrix
