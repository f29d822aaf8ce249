/*
 * Packs backup files into RAR archives by running the external rar tool through the given process
 * runner. The public entry points check that every input exists, sum the input sizes to decide
 * whether to split into volumes, and hand over to RunRar. RunRar removes any earlier archive and
 * volumes of the same name, builds the arguments, sends the password on the tool's standard input,
 * and checks how the process ended. It then finds the produced files on disk, either the single
 * archive or the volumes listed by ListRarVolumes in part order, and restricts each one.
 */
#include "engine/uRarArchive.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "foundation/uLogger.h"
#include "platform/uAtomicFile.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace fs = std::filesystem;

// The cast to int64_t comes before the multiplication, so a large MB value cannot overflow int.
// For example, 50 gives 52,428,800 bytes.
int64_t RarVolumeBytes(const TBackupPlan& plan) {
    return plan.RarSplitVolumeMB > 0 ? static_cast<int64_t>(plan.RarSplitVolumeMB) * 1024 * 1024 : 0;
}

// With 50 MB volumes, an input of exactly 52,428,800 bytes stays one archive, and one more byte
// turns splitting on.
bool RarSplitNeeded(const TBackupPlan& plan, int64_t inputBytes) {
    return plan.RarSplitVolumeMB > 0 && inputBytes > RarVolumeBytes(plan);
}

// "Db.Part12.rar" gives 12, and "x.part.rar" gives 0. Only the first ".part" counts.
int GetRarPartNumber(const std::string& fileName) {
    const std::string lower = AsciiLower(fileName);
    size_t pos = lower.find(".part");
    if (pos == std::string::npos)
        return 0;
    int number = 0;
    for (size_t i = pos + 5; i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i])); ++i) {
        // Once the number passes 100,000,000, it stops growing. The largest value reachable is
        // 1,000,000,009, which is still below INT_MAX, so a long run of digits cannot overflow.
        if (number > 100000000)
            break;
        number = number * 10 + (lower[i] - '0');
    }
    return number;
}

namespace {

// Only a trailing ".rar" is cut, so "out/db.rar" gives "db". A name without that ending is used as
// it is.
std::string ArchiveBaseName(const std::string& archivePath) {
    std::string name = ExtractFileName(archivePath);
    return EndsText(".rar", name) ? name.substr(0, name.size() - 4) : name;
}

// <base>.part<digits>.rar and nothing else.
bool IsVolumeOf(const std::string& base, const std::string& name) {
    // The base must match case for case. Only the remainder after the base is lower-cased.
    if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0)
        return false;
    std::string rest = AsciiLower(name.substr(base.size()));
    // The shortest valid remainder is ".part" plus one digit plus ".rar", which is 10 characters.
    if (rest.size() < 10 || rest.compare(0, 5, ".part") != 0 || !EndsText(".rar", rest))
        return false;
    // For ".part03.rar" this takes "03". For ".part2.failed.rar" it takes "2.failed", which fails
    // the all-digits test.
    std::string digits = rest.substr(5, rest.size() - 9);
    return !digits.empty() &&
           std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A bare file name gets ".", so directory listing reads the current folder.
std::string ArchiveFolder(const std::string& archivePath) {
    std::string dir = ExtractFileDir(archivePath);
    return dir.empty() ? "." : dir;
}

// Removes an old archive and old volumes of the same name, so no earlier run's part is mixed in.
void RemoveOldArchive(const std::string& archivePath) {
    // Errors are ignored, so a missing archive or volume does not stop the run.
    std::error_code ec;
    fs::remove(archivePath, ec);
    for (const std::string& volume : ListRarVolumes(archivePath))
        fs::remove(volume, ec);
}

// Success stays false and Files stays empty, so callers only read ErrorText.
TRarArchiveResult Fail(const std::string& text) {
    TRarArchiveResult result;
    result.ErrorText = text;
    return result;
}

TRarArchiveResult RunRar(const TProcessRunner& runner, const TBackupPlan& plan, bool split,
                         const std::string& archivePath, const std::vector<std::string>& files) {
    // The password is the untrimmed plan password, sent only when its trimmed form is non-empty.
    std::optional<std::string> password = RarPasswordInput(plan);
    // The tool reads its password as one line.
    if (password && plan.RarPassword.find_first_of("\r\n") != std::string::npos)
        return Fail("RAR sifresi satir sonu karakteri iceremez.");
    // Old output is removed only after the password is accepted. Without this step, a leftover
    // volume from a larger earlier run would be listed as part of this archive.
    RemoveOldArchive(archivePath);
    TProcessOptions options;
    options.Args = BuildRarArguments(FindRarExecutable(), plan, split, archivePath, files);
    options.StdInText = std::move(password);
    options.HonourStopRequest = true; // no time limit, but a stop request ends the tool
    LogDebugFmt("RAR komutu: %s", DescribeRarCommandLine(options.Args).c_str());
    TProcessResult process = runner(options);
    if (!process.Started)
        return Fail(
            "RAR baslatilamadi. WinRAR/RAR kurulu olmali veya rar.exe uygulama klasorunde bulunmali. " +
            process.StartError);
    // An abnormal end is checked before the exit code. This means the exit code is only read for a
    // process that finished by itself.
    std::string abnormal = DescribeAbnormalEnd("RAR arsivleme", process);
    if (!abnormal.empty())
        return Fail(abnormal);
    if (process.ExitCode != 0)
        return Fail(Format("RAR arsivi olusturulamadi. Cikis kodu: %d", process.ExitCode));

    TRarArchiveResult result;
    // The volumes are found on disk, not reported by the tool. A split run that leaves no volumes
    // fails even when the tool exited with 0.
    if (split) {
        result.Files = ListRarVolumes(archivePath);
        if (result.Files.empty())
            return Fail("RAR bolme etkin ancak parca dosyalari olusmadi: " + archivePath);
    } else {
        if (!FileExists(archivePath))
            return Fail(Format("RAR arsivi olusturulamadi (dosya bulunamadi): %s", archivePath.c_str()));
        result.Files = {archivePath};
    }
    // rar writes under its own umask; the archive holds the backup.
    for (const std::string& file : result.Files) {
        std::string error;
        // A failure here is only a warning, and the archive is still returned as a success.
        if (!RestrictWrittenFile(file, error))
            LogWarnFmt("RAR arsivi diger kullanicilara kapatilamadi: %s (%s)", file.c_str(), error.c_str());
    }
    result.Success = true;
    return result;
}

} // namespace

std::vector<std::string> ListRarVolumes(const std::string& archivePath) {
    const std::string base = ArchiveBaseName(archivePath);
    std::vector<std::string> volumes;
    std::error_code ec;
    // Iteration stops at the first error and returns the volumes found so far.
    for (fs::directory_iterator it(ArchiveFolder(archivePath), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!IsVolumeOf(base, name) || !it->is_regular_file(ec))
            continue;
        const std::string dir = ExtractFileDir(archivePath);
        // The returned paths keep the archive path's folder as it was written. A bare archive name
        // gives bare volume names.
        volumes.push_back(dir.empty() ? name : JoinPath(dir, name));
    }
    // Sorting is numeric, so part2 comes before part10, where a text sort would do the opposite.
    // The sort is stable, so equal numbers keep their listing order.
    std::stable_sort(volumes.begin(), volumes.end(), [](const std::string& a, const std::string& b) {
        return GetRarPartNumber(ExtractFileName(a)) < GetRarPartNumber(ExtractFileName(b));
    });
    return volumes;
}

std::vector<std::string> BuildRarArguments(const std::string& rarPath, const TBackupPlan& plan, bool split,
                                           const std::string& archivePath,
                                           const std::vector<std::string>& files) {
    std::vector<std::string> args = {rarPath, "a", "-ep", "-m5", "-idq"};
    // This uses the same trimmed-empty test as RarPasswordInput, so the tool asks for a password
    // exactly when one will be written to its input.
    if (!Trim(plan.RarPassword).empty())
        args.push_back("-hp");
    // For example, 100 MB gives "-v100m".
    if (split)
        args.push_back("-v" + std::to_string(plan.RarSplitVolumeMB) + "m");
    args.push_back(archivePath);
    args.insert(args.end(), files.begin(), files.end());
    return args;
}

std::optional<std::string> RarPasswordInput(const TBackupPlan& plan) {
    if (Trim(plan.RarPassword).empty())
        return std::nullopt;
    // Only the emptiness test trims, so " pw " is sent as " pw \n".
    return plan.RarPassword + "\n";
}

std::string DescribeRarCommandLine(const std::vector<std::string>& args) {
    std::string line;
    // Index 1 is the command word ("a"), which is printed plain even though it has no dash. The
    // first later argument without a dash starts the paths.
    bool inPaths = false; // after the switches every word is a path
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (i > 0)
            line += ' ';
        if (i > 1 && !inPaths && !StartsText("-", arg))
            inPaths = true;
        // For {rar, a, -ep, -hp, out.rar, x.bak}, the tool path and both paths are quoted, and -hp
        // is printed as -hp followed by a quoted "***".
        if (i == 0 || inPaths)
            line += QuoteArgument(arg);
        else if (StartsText("-hp", arg))
            line += "-hp" + QuoteArgument("***");
        else
            line += arg;
    }
    return line;
}

TRarArchiveResult CreateRarArchive(const TProcessRunner& runner, const TBackupPlan& plan,
                                   const std::string& sourceFile) {
    if (!FileExists(sourceFile))
        return Fail("RAR arsivi icin backup dosyasi bulunamadi: " + sourceFile);
    // Splitting depends on this one file's size.
    const bool split = RarSplitNeeded(plan, FileSize(sourceFile));
    // The archive is written beside the source, with the extension swapped: "/b/db.bak" becomes
    // "/b/db.rar".
    return RunRar(runner, plan, split, ChangeFileExt(sourceFile, ".rar"), {sourceFile});
}

TRarArchiveResult CreateCombinedRarArchive(const TProcessRunner& runner, const TBackupPlan& plan,
                                           const std::vector<std::string>& sourceFiles,
                                           const std::string& archiveBaseName,
                                           const std::string& backupDirectory) {
    if (sourceFiles.empty())
        return Fail("Birlestirilecek yedek dosyasi bulunamadi.");
    int64_t total = 0;
    // Every input is checked before anything runs, so one missing file stops the job with nothing
    // removed or written.
    for (const std::string& file : sourceFiles) {
        if (!FileExists(file))
            return Fail("RAR arsivi icin backup dosyasi bulunamadi: " + file);
        total += FileSize(file);
    }
    std::string folder = Trim(backupDirectory);
    if (folder.empty())
        folder = ExtractFileDir(sourceFiles.front());
    if (!folder.empty())
        ForceDirectories(folder);
    // When both the backup folder and the first file's folder are empty, the archive name is
    // relative to the current folder.
    std::string archivePath =
        folder.empty() ? archiveBaseName + ".rar" : JoinPath(folder, archiveBaseName + ".rar");
    return RunRar(runner, plan, RarSplitNeeded(plan, total), archivePath, sourceFiles);
}

} // namespace vaultrix
