/*
 * Brings a chosen restore point onto this machine and places the finished result.
 * FetchRestorePoint sums the sizes of the full and diff pieces, then FetchSet downloads each piece
 * into its own folder through DownloadCheckedPiece, which checks it against Drive's MD5, and
 * unpacks RAR sets with ExtractRarArchive. TRestoreStep carries the phase, the byte counts and the
 * cancel answer through all of them: Phase and Advance raise ERestoreCancelled, while ShouldStop
 * and Update only report it to running tools and transfers. RestoreTempPathBeside, RenameNoReplace
 * and MoveAside give a built file its final name without overwriting anything.
 */
#include "engine/uRestoreFetch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "engine/uBackupRetrieval.h"
#include "engine/uFileHasher.h"
#include "foundation/uContentCipher.h"
#include "foundation/uLogger.h"
#include "platform/uCrypto.h"
#include "platform/uHttpClient.h"
#include "platform/uPlatform.h"
#include "platform/uStopSignal.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

// Once cancelled, the step stays cancelled and neither the stop signal nor the progress callback
// is asked again.
bool TRestoreStep::Ask() {
    if (FCancelled)
        return false;
    // The global stop request is checked first, so the callback is not called when a stop is
    // already pending.
    if (IsStopRequested() || (FProgress && !FProgress(FPhase, FDone, FTotal)))
        FCancelled = true;
    return !FCancelled;
}

// A new phase restarts the count at zero, and the caller sees the new text before any work starts.
void TRestoreStep::Phase(const std::string& text, int64_t total) {
    FPhase = text;
    FDone = 0;
    FTotal = total;
    CheckCancel();
}

void TRestoreStep::Advance(int64_t done) {
    FDone = done;
    CheckCancel();
}

void TRestoreStep::CheckCancel() {
    if (!Ask())
        throw ERestoreCancelled();
}

bool TRestoreStep::ShouldStop() {
    return !Ask();
}

// Unlike Advance, this never raises, because it runs inside the transfer callback. It returns
// false so the transfer can stop itself.
bool TRestoreStep::Update(int64_t done) {
    FDone = done;
    return Ask();
}

void DownloadCheckedPiece(IRestoreDrive& drive, const TRestorePiece& piece, const std::string& destPath,
                          TRestoreStep& step, int64_t doneBefore) {
    std::string message;
    bool ok = false;
    {
        // A large backup takes long: the user may stop it halfway, and sees it come.
        // The small size look-up before the file counts too: the numbers only ever grow.
        int64_t shown = doneBefore;
        // The watch lives only inside this block, so it is gone before the cancel check and the
        // file checks below. The max keeps the shown count from going back when the count of
        // received bytes starts again.
        const TScopedTransferWatch watch([&step, &shown, doneBefore](long long received) {
            shown = std::max(shown, doneBefore + static_cast<int64_t>(received));
            return step.Update(shown);
        });
        ok = drive.DownloadRevision(piece.File.FileID, piece.Revision.RevisionID, destPath, message);
    }
    // After a cancel, a partial file is removed and the download's own success flag is ignored.
    if (step.Cancelled()) {
        RemovePathQuietly(destPath);
        throw ERestoreCancelled();
    }
    if (!ok)
        throw EVaultrixError(message.empty() ? "Drive surumu indirilemedi: " + piece.File.Name : message);
    const std::string expected = AsciiLower(Trim(piece.Revision.MD5));
    const std::string actual = HashFileMD5(destPath);
    // Drive's MD5 is of the encrypted form; the client decrypted it and checked every segment's
    // tag, which proves more than an MD5. Only an encrypted upload shrinks by exactly that much.
    const int64_t localSize = FileSize(destPath);
    // A piece counts as decrypted only when Drive reported an MD5 and a positive size, the local
    // file exists and differs in size from it, and PlainSizeOf maps Drive's size exactly onto the
    // local one. Only then is the MD5 comparison skipped.
    const bool decrypted = !expected.empty() && piece.Revision.Size > 0 && localSize >= 0 &&
                           localSize != piece.Revision.Size && PlainSizeOf(piece.Revision.Size) == localSize;
    // Without Drive's checksum nothing proves the bytes are the ones that went up.
    if (!decrypted && (expected.empty() || expected != actual)) {
        RemovePathQuietly(destPath);
        const std::string text = expected.empty()
                                     ? "Drive bu surum icin MD5 bildirmedi: " + piece.File.Name
                                     : "MD5 uyusmuyor, indirilen dosya bozuk: " + piece.File.Name +
                                           " (Drive " + expected + ", indirilen " + actual + ")";
        LogError(text);
        throw EVaultrixError(text);
    }
}

// The extension is compared with SameText. Exactly one match is needed; zero or several raise with
// different messages, and `what` names the set in the text.
std::string PickFetchedFile(const std::vector<std::string>& files, const std::string& ext,
                            const std::string& what) {
    std::vector<std::string> matching;
    for (const auto& f : files)
        if (SameText(ExtractFileExt(f), ext))
            matching.push_back(f);
    if (matching.size() == 1)
        return matching.front();
    if (matching.empty())
        throw EVaultrixError("Indirilen yedekte " + ext + " dosyasi bulunamadi (" + what + ").");
    throw EVaultrixError("Arsivde birden fazla " + ext + " dosyasi var (" + what +
                         "); bu arsiv tek tek acilmali.");
}

std::vector<std::string> BuildRarExtractArguments(const std::string& rarPath, bool withPassword,
                                                  const std::string& firstVolume,
                                                  const std::string& destDir) {
    // The flags extract without folder paths, quietly, and never overwrite a file that already
    // exists.
    std::vector<std::string> args = {rarPath, "e", "-idq", "-o-"};
    // A bare -p makes the tool ask; the answer comes on its standard input, never here.
    if (withPassword)
        args.push_back("-p");
    args.push_back(firstVolume);
    args.push_back(destDir + "/");
    return args;
}

std::vector<std::string> ExtractRarArchive(const TProcessRunner& runner, const std::string& firstVolume,
                                           const std::string& rarPassword, const std::string& destDir,
                                           TRestoreStep& step) {
    // The password, when given, travels only as standard-input text. An empty password sends no -p
    // and no input.
    if (!ForceDirectories(destDir, 0700))
        throw EVaultrixError("Klasor olusturulamadi: " + destDir);
    TProcessOptions o;
    const bool withPassword = !rarPassword.empty();
    o.Args = BuildRarExtractArguments(FindRarExecutable(), withPassword, firstVolume, destDir);
    if (withPassword)
        o.StdInText = rarPassword + "\n";
    o.WorkingDir = destDir;
    o.CaptureStdOut = o.CaptureStdErr = true;
    // Captured output is capped at 64 KiB, and the reason shown to the user is cut to 500
    // characters.
    o.MaxCaptureBytes = 64 * 1024;
    o.ShouldStop = [&step] { return step.ShouldStop(); };
    const TProcessResult r = runner(o);
    // The cancel check comes before the start and exit checks, so a tool stopped on request
    // reports Cancelled rather than a RAR error.
    if (step.Cancelled())
        throw ERestoreCancelled();
    if (!r.Started)
        throw EVaultrixError("RAR calistirilamadi: " + r.StartError);
    if (!r.Succeeded()) {
        std::string reason = Trim(r.StdErr + " " + r.StdOut);
        if (reason.size() > 500)
            reason.resize(500);
        throw EVaultrixError(Format("RAR arsivi acilamadi (%s)%s%s", r.Describe().c_str(),
                                    reason.empty() ? "" : ": ", reason.c_str()) +
                             (withPassword ? "" : " Arsiv sifreli ise sifre girilmelidir."));
    }
    std::vector<std::string> files;
    std::error_code ec;
    // Only the top level is listed, and only regular files that are not symlinks count. Sorting
    // makes the order the same on every run.
    for (const auto& entry : std::filesystem::directory_iterator(destDir, ec))
        if (entry.is_regular_file(ec) && !entry.is_symlink(ec))
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    if (files.empty())
        throw EVaultrixError("RAR arsivinden dosya cikmadi: " + ExtractFileName(firstVolume));
    return files;
}

namespace {

// `done` is shared with the caller, so a second set keeps counting from where the first ended.
std::vector<std::string> FetchSet(IRestoreDrive& drive, const std::vector<TRestorePiece>& pieces, bool isRar,
                                  const std::string& rarPassword, const std::string& dir,
                                  const TProcessRunner& runner, TRestoreStep& step, int64_t& done) {
    if (!ForceDirectories(dir, 0700))
        throw EVaultrixError("Klasor olusturulamadi: " + dir);
    std::vector<std::string> local;
    for (const auto& piece : pieces) {
        // Drive names are not ours: one plain name inside our own folder.
        const std::string path = GetUniqueLocalPath(dir, SafeLocalFileName(piece.File.Name));
        step.Advance(done);
        DownloadCheckedPiece(drive, piece, path, step, done);
        // Negative sizes add nothing, the same clamp the total uses, so done never exceeds total.
        done += std::max<int64_t>(0, piece.Revision.Size);
        step.Advance(done);
        local.push_back(path);
    }
    if (!isRar || local.empty())
        return local;
    // The first downloaded piece is passed as the first volume, so the order of `pieces` matters.
    // A RAR set returns the unpacked files, not the volumes.
    return ExtractRarArchive(runner, local.front(), rarPassword, JoinPath(dir, "acilan"), step);
}

} // namespace

TFetchedBackup FetchRestorePoint(IRestoreDrive& drive, const TRestorePoint& point, bool isRar,
                                 const std::string& rarPassword, const std::string& workDir,
                                 const TProcessRunner& runner, TRestoreStep& step) {
    // Example: full pieces of 100 and 50 bytes and one diff piece of 30 give a total of 180, and
    // the diff downloads start counting at 150.
    int64_t total = 0;
    for (const auto* set : {&point.Pieces, &point.DiffPieces})
        for (const auto& p : *set)
            total += std::max<int64_t>(0, p.Revision.Size);
    // A point without full pieces is refused, even when it has diff pieces.
    if (point.Pieces.empty())
        throw EVaultrixError("Geri yuklenecek yedek secilmedi.");
    step.Phase("Drive'dan indiriliyor", total);
    int64_t done = 0;
    TFetchedBackup fetched;
    fetched.FullFiles =
        FetchSet(drive, point.Pieces, isRar, rarPassword, JoinPath(workDir, "tam"), runner, step, done);
    if (!point.DiffPieces.empty())
        fetched.DiffFiles = FetchSet(drive, point.DiffPieces, isRar, rarPassword, JoinPath(workDir, "fark"),
                                     runner, step, done);
    return fetched;
}

std::string RestoreTempPathBeside(const std::string& finalPath) {
    const std::string dir = ExtractFileDir(finalPath);
    // The leading dot hides the name, and the random token keeps two restores of the same target
    // apart.
    const std::string name = "." + ExtractFileName(finalPath) + ".restoring-" + RandomToken11();
    return dir.empty() ? name : JoinPath(dir, name);
}

void RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return;
    const int err = errno;
    if (err == EEXIST)
        throw EVaultrixError("Hedef zaten var, ustune yazilmadi: " + to);
    // Only EINVAL or ENOSYS, which mean the flag is not supported, lead to the fallbacks below;
    // any other error raises.
    if (err != EINVAL && err != ENOSYS)
        throw EVaultrixError("Yerine konamadi: " + to + ": " + std::strerror(err));
    // A file system without the flag: a hard link cannot replace either (files only).
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return;
    }
    if (errno == EEXIST)
        throw EVaultrixError("Hedef zaten var, ustune yazilmadi: " + to);
    // The last fallback covers folders only: it checks that `to` is absent, then renames.
    if (!DirectoryExists(from) || FileExists(to) || DirectoryExists(to) ||
        std::rename(from.c_str(), to.c_str()) != 0)
        throw EVaultrixError("Yerine konamadi: " + to);
}

std::string MoveAside(const std::string& path, TDateTime now) {
    // Dashes and colons are dropped from the ISO time, and its space becomes a dash, giving the
    // yyyymmdd-hhnnss form.
    const std::string stamp =
        ReplaceAll(ReplaceAll(ReplaceAll(FormatDateTimeISO(now), "-", ""), ":", ""), " ", "-");
    const std::string base = path + ".eski-" + stamp;
    // The loop tries the plain name, then _1 up to _999. It moves to the next name only when the
    // failure came from the name being taken; any other failure is raised again at once.
    for (int n = 0; n < 1000; ++n) {
        const std::string aside = n == 0 ? base : Format("%s_%d", base.c_str(), n);
        try {
            RenameNoReplace(path, aside);
            LogInfoFmt("Var olan dosya kenara alindi: %s -> %s", path.c_str(), aside.c_str());
            return aside;
        } catch (const EVaultrixError&) {
            if (!FileExists(aside) && !DirectoryExists(aside))
                throw;
        }
    }
    throw EVaultrixError("Var olan dosya kenara alinamadi: " + path);
}

void RemovePathQuietly(const std::string& path) {
    std::error_code ec;
    // The error_code overload reports failure through `ec`, which is ignored, so this never
    // raises.
    std::filesystem::remove_all(path, ec);
}

} // namespace vaultrix
