/*
 * Runs the vaultrixctl command line: RunCtl checks the configuration folder and starts the logger,
 * Dispatch routes the first word to a command function, and the plan, run, activity and service
 * commands are implemented here. Each command first passes its arguments through CheckArgs, which
 * answers help or a wrong argument count from kUsages before anything runs. Plan and activity
 * files are read only after RequireReadable has confirmed an existing file can be opened. Text
 * from files or the cloud goes through CtlTerminalText before printing, and PrintTable aligns it
 * by code points. Any exception a command throws is caught in RunCtl, logged and turned into
 * kExitFailed.
 */
#include "uCtlCommands.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <unistd.h>

#include "app/uAppServices.h"
#include "engine/uHashCache.h"
#include "execution/uBackupPlanRunner.h"
#include "execution/uServiceManager.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "foundation/uTextFile.h"
#include "plans/uPlanActivityStore.h"
#include "plans/uPlanImport.h"
#include "platform/uErrors.h"
#include "platform/uFileVersion.h"
#include "platform/uPlatform.h"
#include "platform/uStopSignal.h"
#include "platform/uTextUtils.h"
#include "service/uBackupServiceMain.h"

namespace vaultrix::ctl {

namespace {

const char* const kMainUsage =
    "Kullanim: vaultrixctl KOMUT [SECENEKLER]\n"
    "\n"
    "Komutlar:\n"
    "  plans list                 planlari tablo olarak listeler\n"
    "  plans export               planlari acik JSON olarak yazar (sifreler haric)\n"
    "  plans import DOSYA         plan listesini DOSYA'daki planlarla degistirir\n"
    "  run PLAN_ID                plani simdi calistirir\n"
    "  activity                   planlarin son durumlarini JSON olarak yazar\n"
    "  backups PLAN_ID            planin Drive'daki yedekleri (ad, boyut, zaman)\n"
    "  revisions DOSYA_ID         bir Drive dosyasinin surumleri\n"
    "  download PLAN_ID KLASOR    planin Drive yedeklerini KLASOR'e indirir\n"
    "  download-revision DOSYA_ID SURUM_ID HEDEF\n"
    "                             bir surumu HEDEF dosyasina indirir\n"
    "  restore plans|list PLAN_ID|PLAN_ID --target HEDEF ...\n"
    "                             planin yedegini Drive'dan geri yukler\n"
    "  verify PLAN_ID             test restore: yedeklerin geri yuklenebildigini dogrular\n"
    "  service install|uninstall|start|stop|status\n"
    "                             arka plan servisini yonetir\n"
    "  account login|show|logout  bu makinenin etkin musteri hesabi\n"
    "  account hash-password      hesap kaydina yazilacak sifre ozeti\n"
    "  encryption enable|unlock|disable|status\n"
    "                             yedeklerin bu makinede sifrelenmesi ve hesabin anahtari\n"
    "  sqlserver show|set|password|test\n"
    "                             config.ini'deki SQL Server ayarlari\n"
    "  --service-op ISLEM         service ISLEM ile ayni (kurulum programlari icin)\n"
    "  --version                  surumu yazar\n"
    "\n"
    "Her komut --help ile kendi yardimini gosterir.\n";

// Keyed by the command name passed to Usage and CheckArgs, such as "plans list"; a name not found,
// including "", falls back to kMainUsage.
const std::map<std::string, const char*> kUsages = {
    {"plans list", "Kullanim: vaultrixctl plans list\n"
                   "  Planlari tablo olarak listeler: ID, ad, tur, zamanlama, etkin, son durum ve\n"
                   "  Drive'da kalici saklanan surumler (KeepLast, KeepDaily, KeepWeekly, KeepMonthly,\n"
                   "  KeepYearly; toplam en fazla 190).\n"},
    {"plans export", "Kullanim: vaultrixctl plans export\n"
                     "  Planlari acik JSON olarak standart ciktiya yazar. Arsiv sifreleri yazilmaz.\n"},
    {"plans import",
     "Kullanim: vaultrixctl plans import DOSYA\n"
     "  DOSYA'daki JSON plan dizisini dogrular ve plan listesini onunla degistirir.\n"
     "  ID'si olmayan planlara yeni ID verilir; kayitli planlarin calisma durumu korunur.\n"
     "  Gecersiz bir plan varsa hicbir sey degismez. Arsiv sifresi \"RarPassword\" ile verilir.\n"},
    {"run", "Kullanim: vaultrixctl run [--rehash] PLAN_ID\n"
            "  Plani simdi calistirir. Ilerleme standart hataya, sonuc mesaji standart ciktiya\n"
            "  yazilir. --rehash: klasor planinda her dosya ozet onbellegine bakilmadan yeniden okunur.\n"
            "  Cikis kodu: 0 basarili, 1 hatali.\n"
            "  Ctrl-C calistirmayi durdurur; durdurulan calistirma planin son durumuna yazilmaz.\n"},
    {"activity", "Kullanim: vaultrixctl activity\n"
                 "  Planlarin son calisma durumlarini ve olaylarini JSON olarak yazar.\n"},
    {"backups", "Kullanim: vaultrixctl backups PLAN_ID\n"
                "  Planin Drive klasorundeki yedekleri listeler: ad, boyut, degistirilme zamani, MD5,\n"
                "  dosya ID (revisions icin).\n"},
    {"revisions", "Kullanim: vaultrixctl revisions DOSYA_ID\n"
                  "  Drive dosyasinin surumlerini listeler: surum ID, boyut, zaman, MD5.\n"},
    {"download", "Kullanim: vaultrixctl download PLAN_ID KLASOR\n"
                 "  Planin Drive yedeklerini KLASOR'e indirir; var olan dosyalarin ustune yazmaz.\n"
                 "  Ilerleme standart hataya yazilir.\n"},
    {"download-revision", "Kullanim: vaultrixctl download-revision DOSYA_ID SURUM_ID HEDEF\n"
                          "  Drive dosyasinin bir surumunu HEDEF dosyasina indirir.\n"},
    {"service", "Kullanim: vaultrixctl service install|uninstall|start|stop|status\n"
                "  Arka plan servisini (systemd birimi VaultrixBackupService) yonetir.\n"},
};

// Every argument is scanned, so -h placed after other arguments still shows help.
bool WantsHelp(const TArgs& args) {
    for (const auto& a : args)
        if (a == "--help" || a == "-h")
            return true;
    return false;
}

int Usage(const std::string& command, const std::string& problem) {
    if (!problem.empty())
        std::fprintf(stderr, "Hata: %s\n", problem.c_str());
    auto it = kUsages.find(command);
    std::fputs(it != kUsages.end() ? it->second : kMainUsage, problem.empty() ? stdout : stderr);
    return problem.empty() ? kExitOk : kExitUsage;
}

// Help or a wrong argument count ends the command before it runs.
bool CheckArgs(const std::string& command, const TArgs& args, size_t count, int& exitCode) {
    // Help is checked before unknown options, so "--help --bad" shows help instead of an error.
    if (WantsHelp(args)) {
        exitCode = Usage(command, "");
        return false;
    }
    // Anything longer than one character that starts with '-' is an unknown option; "-" alone
    // stays a positional argument.
    for (const auto& a : args)
        if (a.size() > 1 && a[0] == '-') {
            exitCode = Usage(command, "bilinmeyen secenek: " + a);
            return false;
        }
    if (args.size() != count) {
        // With no arguments expected, any argument is an extra one; otherwise the count is simply
        // wrong.
        exitCode = Usage(command, count == 0 ? "fazla parametre" : "parametre sayisi yanlis");
        return false;
    }
    return true;
}

std::string ConfigDir() {
    return TAppConfig::Instance().GetConfigDir();
}

// The stores read an unreadable file as an empty one; here that would show a wrong picture
// (a user without rights on the service's folder), so say it instead.
void RequireReadable(const std::string& path) {
    // A missing file passes, since the store treats it as empty; an existing file without read
    // rights throws here, and RunCtl prints the errno text.
    if (FileExists(path) && access(path.c_str(), R_OK) != 0)
        throw EVaultrixError("Dosya okunamadi: " + path + ": " + std::strerror(errno));
}

// Each call builds a fresh store and checks its file again.
TBackupPlanStore PlanStore() {
    TBackupPlanStore store(ConfigDir());
    RequireReadable(store.FilePath());
    return store;
}

std::string PrettyJson(const TJson& doc) {
    // Two-space indent without forcing ASCII; invalid UTF-8 in a string is replaced rather than
    // making dump throw.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "Gün" has 4 bytes but a
// width of 3; every code point is taken as one column.
size_t DisplayWidth(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

std::string ScheduleText(const TBackupPlan& p) {
    if (SameText(p.ScheduleType, "periodic"))
        return Format("Her %d dk", p.IntervalMinutes);
    if (SameText(p.ScheduleType, "daily"))
        return "Gunluk " + Trim(p.ScheduleTime);
    if (SameText(p.ScheduleType, "weekly"))
        return "Haftalik " + Trim(p.ScheduleTime) + " (" + Trim(p.WeeklyDays) + ")";
    // Any other schedule type is shown as it is stored.
    return p.ScheduleType;
}

// Column widths are the widest cell of each column over all rows, header included, measured on the
// sanitized text that is actually printed; rows of different lengths simply grow the width list.
void PrintTable(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            if (widths.size() <= i)
                widths.push_back(0);
            widths[i] = std::max(widths[i], DisplayWidth(CtlTerminalText(row[i])));
        }
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += CtlTerminalText(row[i]);
            if (i + 1 < row.size())
                line += std::string(widths[i] - DisplayWidth(CtlTerminalText(row[i])) + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
}

// Length of the UTF-8 sequence at `s[i]` and its code point; 0 when the bytes are not one.
size_t DecodeUtf8(const std::string& s, size_t i, uint32_t& code) {
    const auto lead = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4;
    // a continuation byte or 0xF8 and above gives 0.
    size_t len = lead < 0x80           ? 1
                 : (lead >> 5) == 0x6  ? 2
                 : (lead >> 4) == 0xE  ? 3
                 : (lead >> 3) == 0x1E ? 4
                                       : 0;
    // A sequence cut off by the end of the string is invalid.
    if (len == 0 || i + len > s.size())
        return 0;
    // 0x7F >> len keeps the payload bits of the lead: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4.
    code = len == 1 ? lead : lead & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (c & 0x3F);
    }
    static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (C0 80 decodes to 0, below the 2-byte minimum of 0x80), values beyond
    // 0x10FFFF and UTF-16 surrogates.
    if (code < kSmallest[len] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return len;
}

// Terminals act on C0, DEL and C1 controls (escape sequences can move the cursor, rewrite lines,
// set the window title) and on direction overrides that show a name reversed.
bool IsUnsafeForTerminal(uint32_t code) {
    // Tab and newline fall under the C0 range too, so a multi-line name prints on one line; the
    // two upper ranges are the bidi embedding, override and isolate controls.
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

// Upload progress as whole percents on standard error, one line per change.
TUploadProgressHandler ProgressPrinter() {
    // Shared so that every copy of the returned handler compares against the same last percent.
    auto last = std::make_shared<int>(-1);
    return [last](int64_t done, int64_t total) {
        // A total of 0 shows 0%; done * 100 is computed in 64 bits, so 512 of 2048 bytes gives 25.
        int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
        if (percent == *last)
            return;
        *last = percent;
        std::fprintf(stderr, "Yukleniyor: %%%d (%lld / %lld bayt)\n", percent, static_cast<long long>(done),
                     static_cast<long long>(total));
    };
}

} // namespace

std::string CtlTerminalText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t code = 0;
        const size_t len = DecodeUtf8(text, i, code);
        // An invalid byte becomes '?' and decoding resumes at the next byte; a valid but unsafe
        // sequence becomes one '?' as a whole, so "a\x1b[2J" prints as "a?[2J".
        if (len == 0 || IsUnsafeForTerminal(code)) {
            out += '?';
            i += len == 0 ? 1 : len;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
    return out;
}

bool CheckCtlArgs(const std::string& command, const TArgs& args, size_t count, int& exitCode) {
    return CheckArgs(command, args, count, exitCode);
}

void PrintCtlTable(const std::vector<std::vector<std::string>>& rows) {
    PrintTable(rows);
}

int CmdPlansList(const TArgs& args) {
    int rc = kExitOk;
    if (!CheckArgs("plans list", args, 0, rc))
        return rc;
    // Loading can throw when the file is unreadable; RunCtl reports that.
    TBackupPlans plans = PlanStore().LoadPlans();
    if (plans.empty()) {
        std::printf("Kayitli plan yok.\n");
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows = {
        {"ID", "AD", "TUR", "ZAMANLAMA", "ETKIN", "SON DURUM", "DRIVE SURUM GECMISI"}};
    for (const auto& p : plans)
        rows.push_back({p.ID, p.Name, PlanTypeCaption(p), ScheduleText(p), p.Enabled ? "Evet" : "Hayir",
                        p.LastStatus.empty() ? "-" : p.LastStatus, PlanRetentionText(p)});
    PrintTable(rows);
    return kExitOk;
}

int CmdPlansExport(const TArgs& args) {
    int rc = kExitOk;
    if (!CheckArgs("plans export", args, 0, rc))
        return rc;
    std::fputs(PrettyJson(ExportPlansJSON(PlanStore().LoadPlans())).c_str(), stdout);
    return kExitOk;
}

int CmdPlansImport(const TArgs& args) {
    int rc = kExitOk;
    if (!CheckArgs("plans import", args, 1, rc))
        return rc;
    std::error_code ec;
    const auto size = std::filesystem::file_size(args[0], ec);
    // When the size cannot be read (a missing file, for example), this check is skipped and
    // ReadTextFile reports the failure.
    if (!ec && size > static_cast<std::uintmax_t>(kMaxPlanFileBytes)) {
        std::fprintf(stderr, "Hata: dosya cok buyuk (en fazla %lld MiB): %s\n",
                     kMaxPlanFileBytes / (1024 * 1024), args[0].c_str());
        return kExitFailed;
    }
    std::string text;
    if (!ReadTextFile(args[0], text)) {
        std::fprintf(stderr, "Hata: dosya okunamadi: %s\n", args[0].c_str());
        return kExitFailed;
    }
    auto doc = TryParseJson(text);
    if (!doc) {
        std::fprintf(stderr, "Hata: dosya gecerli JSON degil: %s\n", args[0].c_str());
        return kExitFailed;
    }
    // Checked and saved under the plan file's lock: a run status the service writes meanwhile is
    // kept for the plans that stay.
    TBackupPlans imported;
    std::string error;
    bool valid = false;
    // The import is checked against the plans as they stand under the lock; only a valid import
    // replaces the list, and valid is read after the callback returns.
    PlanStore().UpdatePlans([&](TBackupPlans& plans) {
        valid = ImportPlansJSON(*doc, plans, ConfigDir(), imported, error);
        if (valid)
            plans = imported;
        return valid;
    });
    if (!valid) {
        std::fprintf(stderr, "Hata: %s Hicbir plan degistirilmedi.\n", error.c_str());
        return kExitFailed;
    }
    LogInfoFmt("Plan listesi ice aktarildi: %zu plan (%s)", imported.size(), args[0].c_str());
    std::printf("%zu plan ice aktarildi.\n", imported.size());
    return kExitOk;
}

int CmdRun(const TArgs& given) {
    int rc = kExitOk;
    TArgs args;
    bool rehash = false;
    // --rehash is taken out before CheckArgs, which would otherwise reject it as an unknown
    // option; it may stand before or after the plan ID.
    for (const auto& a : given) {
        if (a == "--rehash")
            rehash = true;
        else
            args.push_back(a);
    }
    if (!CheckArgs("run", args, 1, rc))
        return rc;
    // Installed before the run starts so that Ctrl-C stops it as the run usage describes.
    InstallStopSignalHandlers();
    RecoverFromEndedRuns(ConfigDir());
    if (rehash) {
        // Without its cache the run reads every file again (and writes a fresh cache).
        const std::string cache = THashCache::PathFor(ConfigDir(), Trim(args[0]));
        std::error_code ec;
        // A cache that does not exist makes remove return false without an error code, which is
        // not a failure; only a real removal error stops the run.
        if (!cache.empty() && !std::filesystem::remove(cache, ec) && ec) {
            std::fprintf(stderr, "Hata: ozet onbellegi silinemedi: %s: %s\n", cache.c_str(),
                         ec.message().c_str());
            return kExitFailed;
        }
    }
    std::fprintf(stderr, "Plan calistiriliyor: %s\n", args[0].c_str());
    TBackupPlanRunner runner(ConfigDir(), MakeAppServices().Runner);
    std::string message;
    // The ID is trimmed the same way as for the cache path, so " 12 " picks the same plan and
    // cache file.
    bool ok = runner.RunPlanByID(Trim(args[0]), message, ProgressPrinter());
    // The result message goes to stdout on success and to stderr on failure, matching the exit
    // code.
    std::fprintf(ok ? stdout : stderr, "%s\n", message.c_str());
    return ok ? kExitOk : kExitFailed;
}

int CmdActivity(const TArgs& args) {
    int rc = kExitOk;
    if (!CheckArgs("activity", args, 0, rc))
        return rc;
    TPlanActivityStore store(ConfigDir());
    RequireReadable(store.FilePath());
    std::fputs(PrettyJson(ActivitySnapshotsToJSON(store.LoadActivitySnapshots())).c_str(), stdout);
    return kExitOk;
}

int CmdService(const TArgs& args) {
    int rc = kExitOk;
    if (!CheckArgs("service", args, 1, rc))
        return rc;
    // Trimmed and lower-cased, so " Start " becomes "start"; the error below still quotes the
    // argument as given.
    const std::string op = AsciiLower(Trim(args[0]));
    TServiceManager manager;
    std::string message;
    if (op == "status") {
        TServiceState state = TServiceState::Unknown;
        if (!manager.QueryServiceState(state, message)) {
            std::fprintf(stderr, "Hata: %s\n", message.c_str());
            return kExitFailed;
        }
        std::printf("%s\n", message.c_str());
        return kExitOk;
    }
    if (op != "install" && op != "uninstall" && op != "start" && op != "stop")
        return Usage("service", "bilinmeyen servis islemi: " + args[0]);
    if (!manager.RunServiceOperation(op, message)) {
        // A failure without a message still prints a line.
        std::fprintf(stderr, "%s\n", message.empty() ? "Servis islemi tamamlanamadi." : message.c_str());
        return kExitFailed;
    }
    std::printf("Servis islemi tamamlandi.\n");
    return kExitOk;
}

namespace {

int Dispatch(const TArgs& all) {
    if (all.empty())
        return Usage("", "komut verilmedi");
    const std::string& command = all[0];
    TArgs rest(all.begin() + 1, all.end());
    if (command == "--help" || command == "-h" || command == "help")
        return Usage("", "");
    if (command == "--version") {
        std::printf("vaultrixctl %s\n", GetOwnVersion().c_str());
        return kExitOk;
    }
    if (command == "plans") {
        // "plans" alone is an error (stderr, kExitUsage); "plans --help" is help (stdout,
        // kExitOk).
        if (rest.empty() || rest[0] == "--help" || rest[0] == "-h") {
            std::fputs("Kullanim: vaultrixctl plans list|export|import DOSYA\n",
                       rest.empty() ? stderr : stdout);
            return rest.empty() ? kExitUsage : kExitOk;
        }
        TArgs sub(rest.begin() + 1, rest.end());
        if (rest[0] == "list")
            return CmdPlansList(sub);
        if (rest[0] == "export")
            return CmdPlansExport(sub);
        if (rest[0] == "import")
            return CmdPlansImport(sub);
        // An unknown plans subcommand shows the main usage, since "" has no entry of its own.
        return Usage("", "bilinmeyen plans komutu: " + rest[0]);
    }
    if (command == "run")
        return CmdRun(rest);
    if (command == "activity")
        return CmdActivity(rest);
    if (command == "service")
        return CmdService(rest);
    if (command == "backups")
        return CmdBackups(rest);
    if (command == "revisions")
        return CmdRevisions(rest);
    if (command == "download")
        return CmdDownload(rest);
    if (command == "download-revision")
        return CmdDownloadRevision(rest);
    if (command == "account")
        return CmdAccount(rest);
    if (command == "sqlserver")
        return CmdSqlServer(rest);
    if (command == "restore")
        return CmdRestore(rest);
    if (command == "verify")
        return CmdVerify(rest);
    if (command == "encryption")
        return CmdEncryption(rest);
    return Usage("", "bilinmeyen komut: " + command);
}

} // namespace

int RunCtl(int argc, char** argv) {
    TArgs args(argv + 1, argv + argc);
    int exitCode = 0;
    try {
        // The --service-op form is handled before any folder check.
        if (TryHandleServiceOpCommandLine(args, exitCode))
            return exitCode;
        // Help and version need no configuration folder, so they skip both the check and the
        // logger.
        if (!args.empty() && args[0] != "--help" && args[0] != "-h" && args[0] != "--version") {
            // Never a folder of the user's own in place of the service's: say why and stop. Service
            // control needs no folder (it logs only when the folder can be used).
            std::string problem;
            if (!CheckConfigDirAccess(problem)) {
                // Only service control may go on with an unusable folder, and then without a
                // logger.
                if (args[0] != "service") {
                    std::fprintf(stderr, "Hata: %s\n", problem.c_str());
                    return kExitFailed;
                }
            } else {
                InitLogger(ConfigDir());
            }
        }
        exitCode = Dispatch(args);
    } catch (const std::exception& e) {
        LogException("vaultrixctl hatasi", e);
        std::fprintf(stderr, "Hata: %s\n", e.what());
        exitCode = kExitFailed;
    }
    // Reached on the normal and the exception path; the early returns above leave before
    // InitLogger has run.
    CloseLogger();
    return exitCode;
}

} // namespace vaultrix::ctl
