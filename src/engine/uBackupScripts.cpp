/*
 * Runs the engine's outside scripts and finds the RAR tool. RunBackupScript is the main path. It
 * resolves the script under the program folder and checks the script and any configured gbak path
 * with IsTrustedExecutable. It then writes the config and payload JSON into a fresh
 * TScriptRunFiles and starts the host through the caller's runner via RunScriptAndWait. Last, it
 * reads the result file back with ReadScriptResult and maps its success, message and
 * backupFilePath members. The run files live only as long as that TScriptRunFiles object, so they
 * are removed on a normal return and on every throw.
 */
#include "engine/uBackupScripts.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/uLogger.h"
#include "foundation/uTextFile.h"
#include "platform/uCrypto.h"
#include "platform/uErrors.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

// Wraps the platform RunProcess in a lambda so it has the TProcessRunner type that every run entry
// point takes.
TProcessRunner DefaultProcessRunner() {
    return [](const TProcessOptions& options) { return RunProcess(options); };
}

std::string GetScriptHostPath() {
    return "python3";
}

std::string GetScriptPath(const std::string& scriptName) {
    return JoinPath(JoinPath(GetProgramDir(), "sql"), scriptName);
}

// Only the Firebird and locked-copy scripts get their own text; any other name, the SQL script
// included, falls through to the SQL message.
std::string MissingScriptMessage(const std::string& scriptName, const std::string& path) {
    if (scriptName == kFirebirdBackupScript)
        return "Firebird backup script dosyasi bulunamadi: " + path;
    if (scriptName == kCopyLockedFileScript)
        return "Kilitli dosya kopyalama script dosyasi bulunamadi: " + path;
    return "SQL backup script dosyasi bulunamadi: " + path;
}

namespace {

bool IsExecutableFile(const std::string& path) {
    return FileExists(path) && access(path.c_str(), X_OK) == 0;
}

// Walks PATH entries in order and returns the first one holding an executable of that name. Empty
// entries are skipped, and no match gives an empty string, which FindRarExecutable turns into the
// bare name.
std::string SearchPath(const std::string& name) {
    for (const std::string& dir : SplitString(GetEnv("PATH"), ':')) {
        if (dir.empty())
            continue;
        std::string candidate = JoinPath(dir, name);
        if (IsExecutableFile(candidate))
            return candidate;
    }
    return {};
}

std::string SystemErrorText(int err) {
    return std::strerror(err);
}

void WriteNewSecretFile(const std::string& path, const std::string& text) {
    // O_EXCL makes open fail when the path already exists and O_NOFOLLOW refuses a symbolic link
    // there, so the file is always newly created here with mode 0600; O_CLOEXEC keeps the
    // descriptor out of child processes.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw EVaultrixError("Script dosyasi olusturulamadi: " + path + " (" + SystemErrorText(errno) + ")");
    // The UTF-8 byte order mark is put before the text, so every config and payload file starts
    // with it.
    const std::string bytes = "\xEF\xBB\xBF" + text;
    size_t done = 0;
    // write may store fewer bytes than asked, so the loop advances by what was written. EINTR
    // retries, while any other error or a zero-byte write closes the descriptor and raises.
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // errno is saved before close, which could overwrite it.
            int err = errno;
            close(fd);
            throw EVaultrixError("Script dosyasi yazilamadi: " + path + " (" + SystemErrorText(err) + ")");
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// unlink errors are ignored, so a run file that was never written costs nothing at cleanup.
void RemoveIfPresent(const std::string& path) {
    if (!path.empty())
        unlink(path.c_str());
}

} // namespace

// A rar in the program folder is used only when IsTrustedExecutable accepts it; otherwise a
// warning gives the reason and the search moves on to PATH.
std::string FindRarExecutable() {
    std::string local = JoinPath(GetProgramDir(), "rar");
    std::string untrusted;
    if (IsExecutableFile(local)) {
        if (IsTrustedExecutable(local, untrusted))
            return local;
        LogWarnFmt("Program klasorundeki rar guvenli degil, kullanilmadi: %s", untrusted.c_str());
    }
    std::string found = SearchPath("rar");
    return found.empty() ? "rar" : found;
}

// Example: a"b becomes "a\"b" with the outer quotes included.
std::string QuoteArgument(const std::string& text) {
    return "\"" + ReplaceAll(text, "\"", "\\\"") + "\"";
}

TJson MSSQLScriptConfig(const TMSSQLBackupConfig& config) {
    TJson json = TJson::object();
    json["server"] = config.Server;
    json["userName"] = config.UserName;
    json["password"] = config.Password;
    // Only the output folder is trimmed; the other MSSQL fields reach the script exactly as
    // configured, and the Firebird config trims nothing.
    json["backupOutputDir"] = Trim(config.BackupOutputDir);
    json["encryptConnection"] = config.EncryptConnection;
    json["trustServerCertificate"] = config.TrustServerCertificate;
    return json;
}

TJson FirebirdScriptConfig(const TFirebirdBackupConfig& config) {
    TJson json = TJson::object();
    json["server"] = config.Server;
    json["port"] = config.Port;
    json["userName"] = config.UserName;
    json["password"] = config.Password;
    json["gbackPath"] = config.GBackPath;
    json["backupOutputDir"] = config.BackupOutputDir;
    return json;
}

// FRunFolder is declared before FWorkFolder, so it is built first and its Path() is ready for the
// next initializer. One random token is shared by the three names, so the files of one run belong
// together.
TScriptRunFiles::TScriptRunFiles(const std::string& workFolderName)
    : FRunFolder(workFolderName), FWorkFolder(FRunFolder.Path()) {
    const std::string token = RandomToken11();
    FConfigPath = JoinPath(FWorkFolder, "config_" + token + ".json");
    FPayloadPath = JoinPath(FWorkFolder, "payload_" + token + ".json");
    FResultPath = JoinPath(FWorkFolder, "result_" + token + ".json");
}

// Runs on every exit from the owning scope, including a throw inside RunBackupScript. Each path is
// unlinked whether or not it was ever written.
TScriptRunFiles::~TScriptRunFiles() {
    RemoveIfPresent(FConfigPath);
    RemoveIfPresent(FPayloadPath);
    RemoveIfPresent(FResultPath);
    RemoveIfPresent(FResultPath + ".tmp"); // a script ended while writing its answer
}

// Both writers go through WriteNewSecretFile, so each can succeed once per object: a second call
// finds the file already there and raises.
void TScriptRunFiles::WriteConfig(const TJson& config) {
    WriteNewSecretFile(FConfigPath, ToCompactAsciiJson(config));
}

void TScriptRunFiles::WritePayloadText(const std::string& jsonText) {
    WriteNewSecretFile(FPayloadPath, jsonText);
}

std::vector<std::string> BuildScriptArguments(const std::string& scriptPath, const std::string& mode,
                                              const TScriptRunFiles& files) {
    return {GetScriptHostPath(), scriptPath,         "-Mode",        mode,
            "-ConfigPath",       files.ConfigPath(), "-PayloadPath", files.PayloadPath(),
            "-ResultPath",       files.ResultPath()};
}

// The checks run as Stopped, then TimedOut, then Signal, so a child that was both stopped and
// signalled is reported as stopped.
std::string DescribeAbnormalEnd(const std::string& tool, const TProcessResult& result) {
    if (result.Stopped)
        return tool + " durduruldu: servis veya program kapatiliyor.";
    if (result.TimedOut)
        return tool + " zaman asimina ugradi ve sonlandirildi.";
    if (result.Signal != 0)
        return Format("%s %d sinyali ile sonlandi; islem tamamlanamadi.", tool.c_str(), result.Signal);
    return {};
}

// A missing key counts as false.
bool ResultBool(const TJson& data, const char* key) {
    if (!JsonHasMember(data, key))
        return false;
    return SameText(JsonValueText(data.at(key)), "true");
}

TProcessResult RunScriptAndWait(const TProcessRunner& runner, const std::string& scriptPath,
                                const std::string& mode, const TScriptRunFiles& files) {
    TProcessOptions options;
    options.Args = BuildScriptArguments(scriptPath, mode, files);
    // No time limit: a large backup may take hours. A stop request still ends it.
    options.HonourStopRequest = true;
    TProcessResult process = runner(options);
    // Each of the failures below raises, so a returned result means the child exited on its own;
    // its exit code is not checked here.
    if (!process.Started)
        throw EVaultrixError("PowerShell baslatilamadi: " + process.StartError);
    std::string abnormal = DescribeAbnormalEnd("Backup script", process);
    if (!abnormal.empty())
        throw EVaultrixError(abnormal);
    return process;
}

bool ReadScriptResult(const std::string& path, std::optional<TJson>& result) {
    std::string text;
    // A missing or unreadable file returns false with result untouched. A file that does not parse
    // into a JSON object returns true with result empty, which RunBackupScript reports as a
    // separate error.
    if (!FileExists(path) || !ReadTextFile(path, text))
        return false;
    result = TryParseJson(text);
    if (result && !result->is_object())
        result.reset();
    return true;
}

namespace {

// The service runs as root: a script or program someone else could have changed would run
// their code as root.
void CheckScriptPrograms(const std::string& scriptPath, const TJson& config) {
    // The same error string serves both checks, and each failing IsTrustedExecutable call leaves
    // its reason there.
    std::string error;
    if (!IsTrustedExecutable(scriptPath, error))
        throw EVaultrixError("Backup script dosyasi guvenli degil, calistirilmadi: " + error);
    // A config that is not an object gives an empty gbak path, and the second check is skipped.
    const std::string gbak = config.is_object() ? Trim(JsonTextMember(config, "gbackPath")) : std::string();
    // A path that names no file is not used: the script then looks in the usual places.
    if (!gbak.empty() && FileExists(gbak) && !IsTrustedExecutable(gbak, error))
        throw EVaultrixError("GBackPath programi guvenli degil, calistirilmadi: " + error +
                             " (program ve klasoru root'a ait olmali, grup veya digerleri yazamamali)");
}

} // namespace

TScriptRunResult RunBackupScript(const TProcessRunner& runner, const std::string& scriptName,
                                 const TJson& config, const std::string& mode, const TJson& payload,
                                 const std::string& workFolderName) {
    // The script must exist and pass the checks before any run file holding a password is written.
    const std::string scriptPath = GetScriptPath(scriptName);
    if (!FileExists(scriptPath))
        throw EVaultrixError(MissingScriptMessage(scriptName, scriptPath));
    CheckScriptPrograms(scriptPath, config);

    TScriptRunFiles files(workFolderName);
    files.WriteConfig(config);
    // An empty or non-object payload is written as {}, so the script always finds a JSON object to
    // read.
    files.WritePayloadText(payload.is_object() && !payload.empty() ? ToCompactAsciiJson(payload) : "{}");
    TProcessResult process = RunScriptAndWait(runner, scriptPath, mode, files);

    std::optional<TJson> parsed;
    // Two failures are kept apart: no result file at all, whose message carries the exit code, and
    // a file that is not a JSON object.
    if (!ReadScriptResult(files.ResultPath(), parsed))
        throw EVaultrixError("Backup script sonucu uretmedi. Cikis kodu: " +
                             std::to_string(process.ExitCode));
    if (!parsed)
        throw EVaultrixError("Backup script sonucu okunamadi.");

    TScriptRunResult result;
    result.Data = *parsed;
    result.Success = ResultBool(result.Data, "success");
    result.Message = JsonTextMember(result.Data, "message");
    result.BackupFilePath = JsonTextMember(result.Data, "backupFilePath");
    // A failed script is returned rather than raised, and if it gave no message the caller still
    // gets non-empty text.
    if (!result.Success && result.Message.empty())
        result.Message = "Backup script basarisiz oldu.";
    return result;
}

} // namespace vaultrix
