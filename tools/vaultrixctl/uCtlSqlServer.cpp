// vaultrixctl sqlserver: the SQL Server settings of config.ini on a server without the desktop
// program (shown, changed key by key, the password read without echo, the connection tested).
#include <cstdio>
#include <string>
#include <vector>

#include "engine/uCloudBackup.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "platform/uTextUtils.h"
#include "uCtlCommands.h"

namespace vaultrix::ctl {

namespace {

const char* const kSqlServerUsage =
    "Kullanim: vaultrixctl sqlserver show\n"
    "          vaultrixctl sqlserver set ANAHTAR=DEGER [ANAHTAR=DEGER ...]\n"
    "          vaultrixctl sqlserver password [--password-stdin]\n"
    "          vaultrixctl sqlserver test\n"
    "  show      config.ini'deki SQL Server ayarlarini yazar (sifreyi asla)\n"
    "  set       ayarlari degistirir. Anahtarlar: Enabled, Server, UserName, BackupOutputDir,\n"
    "            EncryptConnection, TrustServerCertificate (true/false), PathMapServer,\n"
    "            PathMapLocal. Bos deger (PathMapServer=) ayari temizler.\n"
    "  password  SQL Server sifresini terminalden gorunmeden sorar ya da --password-stdin ile\n"
    "            standart girdiden ilk satiri okur ve kaydeder\n"
    "  test      kayitli ayarlarla SQL Server baglantisini dener\n";

// Prints the problem, if any, and then the usage text. An empty problem means help was asked for,
// so the text goes to stdout with kExitOk. Otherwise it goes to stderr with kExitUsage.
int SqlServerUsage(const std::string& problem) {
    if (!problem.empty())
        std::fprintf(stderr, "Hata: %s\n", problem.c_str());
    std::fputs(kSqlServerUsage, problem.empty() ? stdout : stderr);
    return problem.empty() ? kExitOk : kExitUsage;
}

const char* BoolText(bool value) {
    return value ? "true" : "false";
}

// Accepts only true or false, compared through SameText. On any other text, value is left
// untouched and false is returned, so the target field keeps its old setting.
bool ParseBool(const std::string& text, bool& value) {
    if (SameText(text, "true") || SameText(text, "false")) {
        value = SameText(text, "true");
        return true;
    }
    return false;
}

// One KEY=VALUE into the record; false with the reason.
bool ApplySetting(TMSSQLBackupConfig& c, const std::string& pair, std::string& problem) {
    // eq == 0 rejects an empty key such as "=x". Everything after the first '=' is the value and
    // may itself contain '='. Only the value is trimmed, so "Server= db1 " stores "db1" while a
    // key with surrounding spaces matches nothing.
    const size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
        problem = "ANAHTAR=DEGER bekleniyor: " + pair;
        return false;
    }
    const std::string key = pair.substr(0, eq), value = Trim(pair.substr(eq + 1));
    // Each row points at one field of c, either Text for strings or Flag for booleans. The loop
    // relies on exactly one of the two being non-null.
    const struct {
        const char* Key;
        std::string* Text;
        bool* Flag;
    } fields[] = {
        {"Enabled", nullptr, &c.Enabled},
        {"Server", &c.Server, nullptr},
        {"UserName", &c.UserName, nullptr},
        {"BackupOutputDir", &c.BackupOutputDir, nullptr},
        {"EncryptConnection", nullptr, &c.EncryptConnection},
        {"TrustServerCertificate", nullptr, &c.TrustServerCertificate},
        {"PathMapServer", &c.PathMapServer, nullptr},
        {"PathMapLocal", &c.PathMapLocal, nullptr},
    };
    for (const auto& f : fields) {
        if (!SameText(key, f.Key))
            continue;
        // String fields take any value, including an empty one, which is how a setting is cleared.
        if (f.Text) {
            *f.Text = value;
            return true;
        }
        if (ParseBool(value, *f.Flag))
            return true;
        problem = std::string(f.Key) + " icin true ya da false bekleniyor: " + value;
        return false;
    }
    // Password is refused here so it is never passed on the command line; it can only be set
    // through the password subcommand.
    problem = SameText(key, "Password") ? "sifre icin 'vaultrixctl sqlserver password' kullanin"
                                        : "bilinmeyen anahtar: " + key;
    return false;
}

// Only whether a password is stored is shown, never its value.
int Show() {
    const TMSSQLBackupConfig c = TAppConfig::Instance().GetMSSQLBackupConfig();
    PrintCtlTable({{"ANAHTAR", "DEGER"},
                   {"Enabled", BoolText(c.Enabled)},
                   {"Server", c.Server},
                   {"UserName", c.UserName},
                   {"Password", c.Password.empty() ? "(bos)" : "(kayitli)"},
                   {"BackupOutputDir", c.BackupOutputDir},
                   {"EncryptConnection", BoolText(c.EncryptConnection)},
                   {"TrustServerCertificate", BoolText(c.TrustServerCertificate)},
                   {"PathMapServer", c.PathMapServer},
                   {"PathMapLocal", c.PathMapLocal}});
    return kExitOk;
}

// All pairs are applied to a copy first, and the first bad pair returns before
// SetMSSQLBackupConfig and Save, so any error leaves config.ini unchanged. A key given twice keeps
// its last value.
int Set(const TArgs& pairs) {
    if (pairs.empty())
        return SqlServerUsage("en az bir ANAHTAR=DEGER verin");
    TAppConfig& config = TAppConfig::Instance();
    TMSSQLBackupConfig c = config.GetMSSQLBackupConfig();
    std::vector<std::string> keys;
    for (const auto& pair : pairs) {
        std::string problem;
        if (!ApplySetting(c, pair, problem))
            return SqlServerUsage(problem);
        // Only key names reach the log, never the values.
        keys.push_back(pair.substr(0, pair.find('=')));
    }
    config.SetMSSQLBackupConfig(c);
    config.Save();
    LogInfoFmt("SQL Server ayarlari degistirildi: %s", JoinTexts(keys, ", ").c_str());
    std::printf("SQL Server ayarlari kaydedildi.\n");
    return kExitOk;
}

int Password(const TArgs& args) {
    bool fromStdin = false;
    for (const auto& a : args) {
        // Only --password-stdin is allowed, and repeating it has no further effect.
        if (a != "--password-stdin")
            return SqlServerUsage(a[0] == '-' ? "bilinmeyen secenek: " + a : "fazla parametre");
        fromStdin = true;
    }
    std::string password;
    // If reading fails, nothing is saved and the exit code is kExitFailed.
    if (!ReadCtlPassword(fromStdin, password))
        return kExitFailed;
    TAppConfig& config = TAppConfig::Instance();
    // Starts from the stored record so every other setting keeps its saved value and only Password
    // changes.
    TMSSQLBackupConfig c = config.GetMSSQLBackupConfig();
    c.Password = password;
    config.SetMSSQLBackupConfig(c);
    config.Save();
    LogInfo("SQL Server sifresi degistirildi.");
    std::printf("SQL Server sifresi kaydedildi.\n");
    return kExitOk;
}

int Test() {
    // The test uses the settings as saved in the configuration, so run set and password first. The
    // message is printed on both success and failure.
    TCloudBackupService engine(TAppConfig::Instance().GetMSSQLBackupConfig());
    std::string message;
    if (!engine.TestConnection(message)) {
        std::fprintf(stderr, "Baglanti hatasi: %s\n", message.c_str());
        return kExitFailed;
    }
    std::printf("Baglanti basarili: %s\n", message.c_str());
    return kExitOk;
}

} // namespace

int CmdSqlServer(const TArgs& args) {
    if (args.empty())
        return SqlServerUsage("alt komut verilmedi");
    // A help flag anywhere wins over everything else. For example, "sqlserver foo --help" prints
    // help and exits with kExitOk instead of reporting the unknown subcommand.
    for (const auto& a : args)
        if (a == "--help" || a == "-h")
            return SqlServerUsage("");
    // rest holds the arguments after the subcommand name. set and password parse it, while show
    // and test accept none.
    const TArgs rest(args.begin() + 1, args.end());
    if (args[0] == "set")
        return Set(rest);
    if (args[0] == "password")
        return Password(rest);
    if (args[0] != "show" && args[0] != "test")
        return SqlServerUsage("bilinmeyen sqlserver komutu: " + args[0]);
    if (!rest.empty())
        return SqlServerUsage("fazla parametre");
    return args[0] == "show" ? Show() : Test();
}

} // namespace vaultrix::ctl
