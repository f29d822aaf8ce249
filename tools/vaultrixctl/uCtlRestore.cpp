// restore and verify: a plan's backups brought back from the active account's Drive, and the
// test restore that proves them. Progress goes to standard error, results to standard output.
#include <cstdio>
#include <memory>

#include "engine/uRestoreCore.h"
#include "platform/uStopSignal.h"
#include "platform/uTextUtils.h"
#include "uCtlCommands.h"

namespace vaultrix::ctl {

namespace {

const char* const kRestoreUsage =
    "Kullanim:\n"
    "  vaultrixctl restore plans\n"
    "      Drive'daki restore bilgisinden planlari listeler (yeni makinede de calisir).\n"
    "  vaultrixctl restore list PLAN_ID\n"
    "      Planin yedeklerini ve her birinin geri yukleme noktalarini (en yenisi ustte) listeler.\n"
    "  vaultrixctl restore PLAN_ID --target HEDEF [SECENEKLER]\n"
    "      Firebird: HEDEF yeni veritabani dosyasi. Klasor plani: HEDEF klasor; var olan\n"
    "      dosyalarin ustune yazilmaz, ayni adli dosya numarali adla konur.\n"
    "  vaultrixctl restore PLAN_ID --database AD [SECENEKLER]\n"
    "      SQL Server: yedek sunucuda AD veritabani olarak geri yuklenir (dosyalar sunucunun\n"
    "      veri klasorune tasinir).\n"
    "Secenekler:\n"
    "  --backup AD            plandaki yedeklerden biri (restore list'teki AD); tek yedek varsa gerekmez\n"
    "  --as-of \"yyyy-mm-dd hh:nn:ss\"\n"
    "                         bu zamandan yeni olmayan en yeni yedek (varsayilan: en yenisi)\n"
    "  --sub-folder YOL       klasor planinda yalnizca bu alt klasor\n"
    "  --replace              var olan veritabanini degistir (Firebird: eski dosya kenara alinir)\n"
    "  --rar-password-stdin   RAR sifresi standart girdinin ilk satirindan (yoksa terminalden sorulur)\n"
    "Ilerleme standart hataya yazilir; Ctrl-C iptal eder. Cikis kodu: 0 basarili, 1 hatali.\n";

const char* const kVerifyUsage =
    "Kullanim: vaultrixctl verify PLAN_ID [--rar-password-stdin]\n"
    "  Test restore: planin her veritabaninin en yeni yedegini Drive'dan indirir, MD5'ini dogrular\n"
    "  ve gecici bir veritabanina geri yukleyip sorgular (Firebird: gbak -c ve sorgu; SQL Server:\n"
    "  gecici veritabani, DBCC CHECKDB, silme). Sonuc planin olaylarina ve log'a yazilir.\n"
    "  Cikis kodu: 0 yedekler geri yuklenebiliyor, 1 degil.\n";

// An AsOf of 0 means no time limit, that is, the newest backup. The empty strings mean the option
// was not given.
struct TRestoreOptions {
    std::string PlanID;
    std::string Target;
    std::string Database;
    std::string Backup;
    std::string SubFolder;
    TDateTime AsOf = 0;
    bool Replace = false;
    bool PasswordStdin = false;
};

// Prints the problem and then the whole usage text to standard error, and returns exit code 2.
int UsageError(const char* usage, const std::string& problem) {
    std::fprintf(stderr, "Hata: %s\n%s", problem.c_str(), usage);
    return kExitUsage;
}

// Help is found anywhere in the arguments, so "restore 42 --help" prints usage instead of
// restoring.
bool WantsHelp(const TArgs& args) {
    for (const auto& a : args)
        if (a == "--help" || a == "-h")
            return true;
    return false;
}

// Parses PLAN_ID and the options; false with the exit code on a wrong command line.
bool ParseOptions(const TArgs& args, const char* usage, bool restore, TRestoreOptions& o, int& rc) {
    // With `restore` false (verify), only "--rar-password-stdin" and PLAN_ID are accepted. Then
    // "--target" falls through to "bilinmeyen secenek".
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Consumes the following word as the value and advances `i`, so the loop does not see that
        // word again. A flag at the end of the line sets `rc` to the usage exit code.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                rc = UsageError(usage, a + " bir deger ister");
                return false;
            }
            out = args[++i];
            return true;
        };
        if (a == "--rar-password-stdin") {
            o.PasswordStdin = true;
        } else if (restore && a == "--replace") {
            o.Replace = true;
        } else if (restore && (a == "--target" || a == "--database" || a == "--backup" ||
                               a == "--sub-folder" || a == "--as-of")) {
            std::string v;
            if (!value(v))
                return false;
            if (a == "--target")
                o.Target = v;
            else if (a == "--database")
                o.Database = v;
            else if (a == "--backup")
                o.Backup = v;
            else if (a == "--sub-folder")
                o.SubFolder = v;
            else if (!TryParsePlanDateTime(v, o.AsOf)) {
                rc = UsageError(usage, "gecersiz zaman: " + v);
                return false;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            rc = UsageError(usage, "bilinmeyen secenek: " + a);
            return false;
        } else if (o.PlanID.empty()) {
            o.PlanID = a;
        } else {
            rc = UsageError(usage, "fazla parametre: " + a);
            return false;
        }
    }
    if (o.PlanID.empty()) {
        rc = UsageError(usage, "PLAN_ID verilmedi");
        return false;
    }
    return true;
}

// Phase changes and whole percents on standard error; Ctrl-C (the stop request) cancels.
TRestoreProgress ProgressPrinter() {
    // The state sits behind a shared_ptr so every copy of the returned callback updates the same
    // phase and percent.
    struct TState {
        std::string Phase;
        int Percent = -1;
    };
    auto state = std::make_shared<TState>();
    return [state](const std::string& phase, int64_t done, int64_t total) {
        if (phase != state->Phase) {
            state->Phase = phase;
            // Resetting the percent on a phase change makes the new phase print its first percent,
            // even when it equals the last percent of the previous phase.
            state->Percent = -1;
            std::fprintf(stderr, "%s...\n", CtlTerminalText(phase).c_str());
        }
        // When the total is unknown (0), only the phase line prints.
        if (total > 0) {
            const int percent = static_cast<int>(done * 100 / total);
            if (percent != state->Percent) {
                state->Percent = percent;
                std::fprintf(stderr, "  %%%d (%lld / %lld)\n", percent, static_cast<long long>(done),
                             static_cast<long long>(total));
            }
        }
        return !IsStopRequested();
    };
}

// The message prints even when it is empty (a blank line). Success goes to standard output and
// failure to standard error.
int Finish(const TRestoreResult& result) {
    std::fprintf(result.Success ? stdout : stderr, "%s\n", CtlTerminalText(result.Message).c_str());
    return result.Success ? kExitOk : kExitFailed;
}

int Failed(const std::string& message) {
    std::fprintf(stderr, "Hata: %s\n", CtlTerminalText(message).c_str());
    return kExitFailed;
}

// Plans come from the restore core, not the local plan store. The header row prints even when
// there are no plans.
int ListPlans() {
    TRestoreSession ctl;
    std::vector<TRestorePlan> plans;
    std::string message;
    if (!ctl.Core().LoadPlans(plans, message))
        return Failed(message);
    if (!message.empty())
        std::fprintf(stderr, "%s\n", CtlTerminalText(message).c_str());
    std::vector<std::vector<std::string>> rows = {{"ID", "AD", "TUR", "KAYNAK"}};
    for (const auto& p : plans)
        rows.push_back({p.Plan.ID, p.Plan.Name, p.Plan.BackupType,
                        IsFolderPlan(p.Plan) ? p.Plan.SourceFolder : p.Plan.DatabaseName});
    PrintCtlTable(rows);
    return kExitOk;
}

int ListBackups(const std::string& planID) {
    TRestoreSession ctl;
    TRestorePlan plan;
    std::string message;
    if (!ctl.Core().FindPlan(planID, plan, message))
        return Failed(message);
    std::vector<TRestoreBackup> backups;
    if (!ctl.Core().ListBackups(plan, backups, message))
        return Failed(message);
    // An empty backup list is treated as a failure, using whatever message ListBackups left.
    if (backups.empty())
        return Failed(message);
    std::vector<std::vector<std::string>> rows = {{"AD", "TUR", "DOSYA", "GERI YUKLEME NOKTASI"}};
    std::vector<std::string> notes;
    for (const auto& b : backups) {
        std::vector<TRestorePoint> points;
        // Folder backups have no restore points to list; they get one row and can be restored at
        // any time through "--as-of".
        if (b.Kind == "folder") {
            rows.push_back(
                {b.Label, b.Kind, std::to_string(b.Files.size()), "--as-of ile herhangi bir zaman"});
            continue;
        }
        if (!ctl.Core().ListRestorePoints(b, points, message))
            return Failed(message);
        // The file count adds the differential files. For example, 1 full and 3 diff files in an
        // encrypted RAR show as "4 rar, sifreli".
        const std::string files = std::to_string(b.Files.size() + b.DiffFiles.size()) +
                                  (b.IsRar ? (b.RarEncrypted ? " rar, sifreli" : " rar") : "");
        if (!message.empty())
            notes.push_back(b.Label + ": " + message);
        // A backup with no restore points still gets one row, with "-" as its point.
        if (points.empty())
            rows.push_back({b.Label, b.Kind, files, "-"});
        // Only the first point row repeats the backup's name, kind and file count; the later rows
        // carry just the point, newest first as listed.
        for (size_t i = 0; i < points.size(); ++i)
            rows.push_back(
                {i == 0 ? b.Label : "", i == 0 ? b.Kind : "", i == 0 ? files : "", points[i].Label});
    }
    PrintCtlTable(rows);
    // Notes from the restore point listing go to standard error after the table, so they do not
    // break its columns.
    for (const auto& note : notes)
        std::fprintf(stderr, "%s\n", CtlTerminalText(note).c_str());
    return kExitOk;
}

// Compares with SameText against the label, the database name, or the label with a trailing "_".
// For example, "STOK" matches label "STOK_". The first match in list order wins.
bool ChooseBackup(const std::vector<TRestoreBackup>& backups, const std::string& wanted,
                  TRestoreBackup& chosen) {
    std::string labels;
    for (const auto& b : backups) {
        if (!wanted.empty() && (SameText(b.Label, wanted) || SameText(b.DatabaseName, wanted) ||
                                SameText(b.Label, wanted + "_"))) {
            chosen = b;
            return true;
        }
        labels += (labels.empty() ? "" : ", ") + b.Label;
    }
    // With no "--backup" given, a plan with exactly one backup uses it. Any other count is an
    // error that lists the labels.
    if (wanted.empty() && backups.size() == 1) {
        chosen = backups.front();
        return true;
    }
    Failed(wanted.empty() ? "planda birden fazla yedek var, --backup ile secin: " + labels
                          : "yedek bulunamadi: " + wanted + " (yedekler: " + labels + ")");
    return false;
}

int Restore(const TRestoreOptions& o) {
    // Stop handlers go in before any Drive request, so Ctrl-C can cancel during listing as well as
    // during the restore.
    InstallStopSignalHandlers();
    TRestoreSession ctl;
    TRestorePlan plan;
    std::string message;
    if (!ctl.Core().FindPlan(o.PlanID, plan, message))
        return Failed(message);
    // Folder plans skip backup and restore point selection. "--backup", "--database" and
    // "--replace" are not passed into their request.
    if (IsFolderPlan(plan.Plan)) {
        if (o.Target.empty())
            return UsageError(kRestoreUsage, "klasor plani icin --target KLASOR gerekir");
        TFolderRestoreRequest request;
        request.Plan = plan;
        request.SubFolder = o.SubFolder;
        request.AsOf = o.AsOf;
        request.TargetFolder = o.Target;
        return Finish(ctl.Core().RestoreFolder(request, ProgressPrinter()));
    }
    std::vector<TRestoreBackup> backups;
    if (!ctl.Core().ListBackups(plan, backups, message))
        return Failed(message);
    if (backups.empty())
        return Failed(message);
    TDatabaseRestoreRequest request;
    request.Plan = plan;
    if (!ChooseBackup(backups, o.Backup, request.Backup))
        return kExitFailed;
    // SQL Server backups need "--database" and every other kind needs "--target". This is checked
    // after the backup is chosen because the kind decides which one applies.
    if (request.Backup.Kind == "sql" ? o.Database.empty() : o.Target.empty())
        return UsageError(kRestoreUsage, request.Backup.Kind == "sql"
                                             ? "SQL Server yedegi icin --database AD gerekir"
                                             : "--target DOSYA gerekir");
    std::vector<TRestorePoint> points;
    if (!ctl.Core().ListRestorePoints(request.Backup, points, message))
        return Failed(message);
    // Picks the point for AsOf; a negative result means no point qualifies. With AsOf set, the
    // error names the time and adds any core message.
    const int chosen = ChooseRestorePoint(points, o.AsOf);
    if (chosen < 0)
        return Failed(o.AsOf > 0 ? "bu zamandan eski bir yedek yok: " + FormatDateTimeISO(o.AsOf) +
                                       (message.empty() ? "" : " (" + message + ")")
                                 : (message.empty() ? "geri yukleme noktasi yok" : message));
    // A message that comes with usable points is a note on standard error, not a failure.
    if (!message.empty())
        std::fprintf(stderr, "%s\n", CtlTerminalText(message).c_str());
    request.Point = points[chosen];
    request.TargetPath = o.Target;
    request.TargetDatabase = o.Database;
    request.ReplaceExisting = o.Replace;
    // A password is read only for RAR backups, and only when the backup is marked encrypted or
    // standard input was requested. Without "--rar-password-stdin", ReadCtlPassword asks on the
    // terminal.
    if (request.Backup.IsRar && (request.Backup.RarEncrypted || o.PasswordStdin) &&
        !ReadCtlPassword(o.PasswordStdin, request.RarPassword))
        return kExitFailed;
    std::fprintf(stderr, "Geri yukleniyor: %s, %s\n", CtlTerminalText(request.Backup.Label).c_str(),
                 request.Point.Label.c_str());
    return Finish(ctl.Core().RestoreDatabase(request, ProgressPrinter()));
}

} // namespace

int CmdRestore(const TArgs& args) {
    if (args.empty())
        return UsageError(kRestoreUsage, "parametre verilmedi");
    if (WantsHelp(args)) {
        std::fputs(kRestoreUsage, stdout);
        return kExitOk;
    }
    // "plans" and "list" are checked before option parsing. A plan whose id is literally one of
    // these words cannot be restored through this form.
    if (args[0] == "plans") {
        if (args.size() != 1)
            return UsageError(kRestoreUsage, "fazla parametre");
        return ListPlans();
    }
    if (args[0] == "list") {
        if (args.size() != 2)
            return UsageError(kRestoreUsage, "restore list PLAN_ID bekler");
        return ListBackups(args[1]);
    }
    TRestoreOptions o;
    int rc = kExitOk;
    // A false return from ParseOptions has already printed the problem and set `rc` to the usage
    // exit code.
    if (!ParseOptions(args, kRestoreUsage, true, o, rc))
        return rc;
    return Restore(o);
}

int CmdVerify(const TArgs& args) {
    if (WantsHelp(args)) {
        std::fputs(kVerifyUsage, stdout);
        return kExitOk;
    }
    TRestoreOptions o;
    int rc = kExitOk;
    // With no arguments, ParseOptions reports "PLAN_ID verilmedi" and exits 2.
    if (!ParseOptions(args, kVerifyUsage, false, o, rc))
        return rc;
    InstallStopSignalHandlers();
    TRestoreSession ctl;
    TRestorePlan plan;
    std::string message;
    if (!ctl.Core().FindPlan(o.PlanID, plan, message))
        return Failed(message);
    // Without "--rar-password-stdin" the password stays empty and no terminal prompt is made,
    // unlike restore. It is read only after the plan is found.
    std::string password;
    if (o.PasswordStdin && !ReadCtlPassword(true, password))
        return kExitFailed;
    std::fprintf(stderr, "Test restore: %s\n", CtlTerminalText(plan.Plan.Name).c_str());
    return Finish(ctl.Core().VerifyPlan(plan, password, ProgressPrinter()));
}

} // namespace vaultrix::ctl
