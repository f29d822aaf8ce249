/*
 * Finds the Firebird command-line tools, restores a gbak backup into a temporary file beside the
 * target, and counts the user tables of a database with isql. FindFirebirdTools fills the
 * TFirebirdTools that both other functions take, including the ISC_USER and ISC_PASSWORD
 * environment. Each tool runs through the injected process runner with the restore step's stop
 * check, and a cancelled step raises ERestoreCancelled once the runner returns.
 */
#include "engine/uFirebirdRestore.h"

#include <unistd.h>

#include "foundation/uLogger.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

bool IsProgram(const std::string& path) {
    return !path.empty() && FileExists(path) && access(path.c_str(), X_OK) == 0;
}

// PATH entries are tried in order and the first executable match wins; empty entries are skipped,
// and no match gives an empty string.
std::string OnSearchPath(const std::string& name) {
    for (const auto& dir : SplitString(GetEnv("PATH"), ':'))
        if (!dir.empty() && IsProgram(JoinPath(dir, name)))
            return JoinPath(dir, name);
    return {};
}

// Combines stderr and stdout, trimmed and cut to 1000 bytes for messages; with no output it falls
// back to the result's own description.
std::string ToolText(const TProcessResult& r) {
    std::string text = Trim(r.StdErr + " " + r.StdOut);
    if (text.size() > 1000)
        text.resize(1000);
    return text.empty() ? r.Describe() : text;
}

} // namespace

TFirebirdTools FindFirebirdTools(const TFirebirdBackupConfig& config) {
    TFirebirdTools tools;
    const std::string configured = Trim(config.GBackPath);
    if (IsProgram(configured))
        tools.Gbak = configured;
    // Fallbacks are tried only while no gbak is chosen: bare names through PATH, absolute paths
    // only when executable.
    for (const char* candidate : {"gbak", "/usr/bin/gbak", "/opt/firebird/bin/gbak"})
        if (tools.Gbak.empty())
            tools.Gbak =
                candidate[0] == '/' ? (IsProgram(candidate) ? candidate : "") : OnSearchPath(candidate);
    if (tools.Gbak.empty())
        throw EVaultrixError("gbak bulunamadi. Firebird araclari (firebird3.0-utils) kurulu olmali.");
    const std::string dir = ExtractFileDir(tools.Gbak);
    // isql-fb is preferred to isql, each looked for beside gbak and then on PATH; Isql may stay
    // empty, which only CountFirebirdTables rejects.
    for (const char* name : {"isql-fb", "isql"}) {
        if (!tools.Isql.empty())
            break;
        tools.Isql = IsProgram(JoinPath(dir, name)) ? JoinPath(dir, name) : OnSearchPath(name);
    }
    const std::string user = Trim(config.UserName);
    // An empty user name falls back to SYSDBA; the password is passed as configured.
    tools.Env = {{"ISC_USER", user.empty() ? "SYSDBA" : user}, {"ISC_PASSWORD", config.Password}};
    return tools;
}

std::vector<std::string> BuildGbakRestoreArguments(const std::string& gbak, const std::string& backupFile,
                                                   const std::string& databaseFile) {
    return {gbak, "-c", backupFile, databaseFile};
}

void RestoreFirebirdFile(const TProcessRunner& runner, const TFirebirdTools& tools,
                         const std::string& backupFile, const std::string& targetPath, bool replace,
                         TDateTime now, TRestoreStep& step, std::string& movedAside) {
    movedAside.clear();
    // Checked before anything else, so a refused replace creates no folder and runs no gbak.
    const bool exists = FileExists(targetPath) || DirectoryExists(targetPath);
    if (exists && !replace)
        throw EVaultrixError("Hedef veritabani dosyasi zaten var, ustune yazilmadi: " + targetPath);
    const std::string dir = ExtractFileDir(targetPath);
    if (!dir.empty() && !ForceDirectories(dir))
        throw EVaultrixError("Klasor olusturulamadi: " + dir);
    const std::string temp = RestoreTempPathBeside(targetPath);
    step.Phase("Firebird veritabani olusturuluyor (gbak -c)");
    TProcessOptions o;
    o.Args = BuildGbakRestoreArguments(tools.Gbak, backupFile, temp);
    o.ExtraEnv = tools.Env;
    o.CaptureStdOut = o.CaptureStdErr = true;
    o.MaxCaptureBytes = 256 * 1024;
    o.ShouldStop = [&step] { return step.ShouldStop(); };
    const TProcessResult r = runner(o);
    // Every failure below, cancellation included, removes the temporary file before rethrowing.
    try {
        if (step.Cancelled())
            throw ERestoreCancelled();
        if (!r.Started)
            throw EVaultrixError("gbak calistirilamadi: " + r.StartError);
        if (!r.Succeeded() || !FileExists(temp))
            throw EVaultrixError("gbak geri yukleme basarisiz: " + ToolText(r));
        // The old database goes aside only now that the new one is whole.
        if (FileExists(targetPath) || DirectoryExists(targetPath)) {
            // A target that appeared while gbak ran is refused again when replace is off.
            if (!replace)
                throw EVaultrixError("Hedef veritabani dosyasi zaten var, ustune yazilmadi: " + targetPath);
            movedAside = MoveAside(targetPath, now);
        }
        RenameNoReplace(temp, targetPath);
    } catch (...) {
        RemovePathQuietly(temp);
        throw;
    }
    LogInfoFmt("Firebird veritabani geri yuklendi: %s -> %s", ExtractFileName(backupFile).c_str(),
               targetPath.c_str());
}

int CountFirebirdTables(const TProcessRunner& runner, const TFirebirdTools& tools, const std::string& dbPath,
                        TRestoreStep& step) {
    if (tools.Isql.empty())
        throw EVaultrixError("isql-fb bulunamadi; geri yuklenen veritabani sorgulanamadi.");
    step.Phase("Geri yuklenen veritabani sorgulaniyor");
    TProcessOptions o;
    // The query goes in on stdin; SET LIST ON makes isql print the count on a line that starts
    // with TABLO_SAYISI, which the loop below looks for.
    o.Args = {tools.Isql, "-q", "-b", "-ch", "UTF8", dbPath};
    o.StdInText = "SET LIST ON;\nSELECT COUNT(*) AS TABLO_SAYISI FROM RDB$RELATIONS "
                  "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0;\n";
    o.ExtraEnv = tools.Env;
    o.CaptureStdOut = o.CaptureStdErr = true;
    o.ShouldStop = [&step] { return step.ShouldStop(); };
    const TProcessResult r = runner(o);
    if (step.Cancelled())
        throw ERestoreCancelled();
    // A successful exit alone is not enough: stderr is also searched for Statement failed.
    if (!r.Succeeded() || r.StdErr.find("Statement failed") != std::string::npos)
        throw EVaultrixError("Veritabani sorgusu basarisiz: " + ToolText(r));
    for (const auto& line : SplitString(r.StdOut, '\n')) {
        const std::string t = Trim(line);
        // For the line "TABLO_SAYISI   12", substr(12) skips the twelve-character label, Trim
        // leaves "12" and atoi gives 12.
        if (t.rfind("TABLO_SAYISI", 0) == 0)
            return std::atoi(Trim(t.substr(12)).c_str());
    }
    throw EVaultrixError("Veritabani sorgusu sonuc vermedi: " + ToolText(r));
}

} // namespace vaultrix
