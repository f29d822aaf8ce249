/*
 * Reads an update descriptor from a cloud node, downloads signed program files, swaps them into
 * place and restarts the service. The detached signature is fetched first. The program goes into a
 * fresh file in the private updates folder, reached only through its descriptor. Its mapped bytes
 * are checked against the compiled key and the promised version before that same descriptor is
 * copied beside the program and renamed over it. RunServiceUpdateStep runs this at most once per
 * local day: the desktop program first, then the service file, restarting only when the service
 * file was replaced.
 */
#include "execution/uAppUpdater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "execution/uServiceManager.h"
#include "execution/uUpdateSignature.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "platform/uErrors.h"
#include "platform/uFileVersion.h"
#include "platform/uHttpClient.h"
#include "platform/uIniFile.h"
#include "platform/uPlatform.h"
#include "platform/uProcess.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// Part i of a dotted version as a number; 0 when missing or not a number.
long long VersionPart(const std::vector<std::string>& parts, size_t i) {
    // A missing or non-numeric part counts as 0, so "1.2", "1.2.0" and "1.2.x" all compare equal.
    long long n = 0;
    if (i < parts.size() && TryStrToInt64(Trim(parts[i]), n))
        return n;
    return 0;
}

std::string CandidateMember(const TJson& object, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        // Names are tried in the order given, and the first name that matches any key wins. Keys
        // are compared ignoring case, quote characters and surrounding spaces, so "Version" beats
        // "Surum" when both are present.
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (SameText(Trim(ReplaceAll(it.key(), "\"", "")), name))
                return Trim(JsonValueText(it.value()));
        }
    }
    return {};
}

bool EnabledText(const std::string& text, bool present) {
    // An absent or empty flag means enabled. Otherwise only the listed words or "1" enable, so
    // "false" or "0" disable.
    if (!present || text.empty())
        return true;
    return SameText(text, "true") || SameText(text, "aktif") || SameText(text, "evet") || text == "1";
}

bool HasCandidate(const TJson& object, std::initializer_list<const char*> names) {
    for (auto it = object.begin(); it != object.end(); ++it)
        for (const char* name : names)
            if (SameText(Trim(ReplaceAll(it.key(), "\"", "")), name))
                return true;
    return false;
}

bool Fail(std::string& errorText, const std::string& message) {
    errorText = message;
    return false;
}

std::string SystemError(int err) {
    return std::strerror(err);
}

bool HasElfSignature(int fd) {
    unsigned char head[4] = {};
    // pread at offset 0 reads the first four bytes without moving the descriptor's file position.
    return pread(fd, head, sizeof(head), 0) == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' &&
           head[3] == 'F';
}

long long DescriptorSize(int fd) {
    struct stat st {};
    // -1 when fstat fails; callers treat that as a size that matches nothing and maps nothing.
    return fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// A file made new in a folder held open and used only through its descriptor afterwards: a link
// planted at its path, or a folder swapped in under it, never redirects what the service writes
// or reads as root. Removed again by Remove.
class TNewFile {
public:
    TNewFile() = default;
    TNewFile(const TNewFile&) = delete;
    TNewFile& operator=(const TNewFile&) = delete;
    ~TNewFile() {
        if (FFd >= 0)
            close(FFd);
        if (FDirFd >= 0)
            close(FDirFd);
    }
    // privateFolder: the folder is also made 0700 when it is ours.
    bool Create(const std::string& path, bool privateFolder, std::string& errorText) {
        std::string dir = ExtractFileDir(path);
        FName = ExtractFileName(path);
        // O_NOFOLLOW refuses a symbolic link as the folder itself. All later steps work relative
        // to FDirFd, so a later swap of the folder path has no effect on them.
        FDirFd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (FDirFd < 0)
            return Fail(errorText, "Indirme klasoru acilamadi: " + dir + " (" + SystemError(errno) + ")");
        struct stat st {};
        // The folder is made 0700 only when the effective user owns it.
        if (privateFolder && fstat(FDirFd, &st) == 0 && st.st_uid == geteuid())
            fchmod(FDirFd, 0700);
        // Any old entry is removed first so the O_EXCL create can succeed. O_EXCL with O_NOFOLLOW
        // then fails instead of opening anything that is already at the name.
        unlinkat(FDirFd, FName.c_str(), 0);
        FFd = openat(FDirFd, FName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (FFd < 0)
            return Fail(errorText,
                        "Indirme dosyasi olusturulamadi: " + path + " (" + SystemError(errno) + ")");
        // Remove checks FCreated, so after a failed Create it unlinks nothing.
        FCreated = true;
        return true;
    }
    int Fd() const { return FFd; }
    // Unlinks by name inside the folder opened in Create. Both descriptors stay open until the
    // destructor.
    void Remove() {
        if (FCreated)
            unlinkat(FDirFd, FName.c_str(), 0);
        FCreated = false;
    }

private:
    int FDirFd = -1;
    int FFd = -1;
    std::string FName;
    bool FCreated = false;
};

// The whole file of a descriptor in memory, read-only, for as long as the object lives.
class TMappedFile {
public:
    explicit TMappedFile(int fd) {
        long long size = DescriptorSize(fd);
        // An empty file, or one whose size cannot be read, leaves the object invalid without
        // calling mmap.
        if (size <= 0)
            return;
        void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED)
            FData = static_cast<const char*>(p), FSize = static_cast<size_t>(size);
    }
    TMappedFile(const TMappedFile&) = delete;
    TMappedFile& operator=(const TMappedFile&) = delete;
    ~TMappedFile() {
        if (FData)
            munmap(const_cast<char*>(FData), FSize);
    }
    bool Valid() const { return FData != nullptr; }
    std::string_view Bytes() const { return {FData, FSize}; }

private:
    const char* FData = nullptr;
    size_t FSize = 0;
};

// Update downloads: bounded waits, redirects followed (release hosts redirect to storage).
std::unique_ptr<THttpClient> MakeUpdateClient() {
    auto http = std::make_unique<THttpClient>();
    http->SetConnectTimeoutMs(kUpdateConnectTimeoutMs);
    http->SetResponseTimeoutMs(kUpdateResponseTimeoutMs);
    http->SetFollowRedirects(true);
    return http;
}

THttpRequest UpdateRequest(const std::string& url, long long maxBytes) {
    THttpRequest request;
    request.Kind = THttpRequestKind::UpdateFile;
    request.Url = url;
    request.MaxResponseBytes = maxBytes;
    return request;
}

// Streams the answer into fd and checks that it is a whole Linux program of a sensible size.
bool DownloadInto(const std::string& address, int fd, long long maxBytes, std::string& errorText) {
    try {
        THttpRequest request = UpdateRequest(address, maxBytes);
        // The body is streamed into the descriptor rather than kept in memory; BodyBytes counts
        // what was written.
        request.ResponseFd = fd;
        THttpResponse response = MakeUpdateClient()->Execute(request);
        long long announced = -1;
        std::string length = response.Header("Content-Length");
        // Content-Length is used only when there is no Content-Encoding, because with an encoding
        // it counts the encoded bytes. An unparsable value counts as not announced.
        if (!length.empty() && response.Header("Content-Encoding").empty() &&
            !TryStrToInt64(Trim(length), announced))
            announced = -1;
        long long size = DescriptorSize(fd);
        if (response.Status != 200)
            return Fail(errorText,
                        Format("Indirme basarisiz (HTTP %d): %s", response.Status, address.c_str()));
        // The file size must equal the bytes received and, when announced, the header. This
        // catches a body that stopped short.
        if (size != response.BodyBytes || (announced >= 0 && announced != size))
            return Fail(errorText, "Indirme hatasi: dosya eksik indirildi.");
        if (size < kMinUpdateFileBytes)
            return Fail(errorText, "Indirilen dosya cok kucuk, gecerli bir uygulama dosyasi degil.");
        if (!HasElfSignature(fd))
            return Fail(errorText, "Indirilen dosya gecerli bir Linux uygulamasi degil.");
        return true;
    } catch (const EHttpError& e) {
        // The client reports a body over maxBytes as too large; that is turned into a message
        // naming the limit.
        if (e.IsTooLarge())
            return Fail(errorText,
                        Format("Indirilen dosya cok buyuk: en fazla %lld bayt kabul edilir.", maxBytes));
        return Fail(errorText, std::string("Indirme hatasi: ") + e.what());
    } catch (const std::exception& e) {
        return Fail(errorText, std::string("Indirme hatasi: ") + e.what());
    }
}

// Copies the open file whole beside the program (same folder, so the final rename is atomic),
// flushed, mode 0755 and, when we are root, owned by root: never the mode or owner of whatever
// the program path held before.
bool StageProgramCopy(int in, const std::string& staged, std::string& errorText) {
    // A leftover staged file is removed so the O_EXCL create can succeed. The copy stays 0700
    // until it is complete and flushed.
    unlink(staged.c_str());
    int out = open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (out < 0)
        return Fail(errorText, SystemError(errno));
    char buf[65536];
    int err = 0;
    // pread with its own offset copies from the start, whatever the descriptor's current position
    // after the download.
    for (off_t offset = 0;;) {
        ssize_t n = pread(in, buf, sizeof(buf), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            break;
        }
        offset += n;
        // The inner loop repeats short writes and EINTR; a write of zero bytes is reported as EIO.
        for (ssize_t done = 0; done < n && err == 0;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                err = w < 0 ? errno : EIO;
            else
                done += w;
        }
        if (err != 0)
            break;
    }
    // The steps chown, chmod, fsync and close run in that order and keep the first error. Any
    // error removes the staged file.
    if (err == 0 && geteuid() == 0 && fchown(out, 0, 0) != 0)
        err = errno;
    if (err == 0 && fchmod(out, 0755) != 0)
        err = errno;
    if (err == 0 && fsync(out) != 0)
        err = errno;
    if (close(out) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        unlink(staged.c_str());
        return Fail(errorText, SystemError(err));
    }
    return true;
}

std::string TimeStampText(TDateTime value) {
    TDateTimeParts p = DecodeDateTime(value);
    return Format("%04d%02d%02d%02d%02d%02d", p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second);
}

std::string TodayText(TDateTime now) {
    TDateTimeParts p = DecodeDateTime(now);
    return Format("%04d-%02d-%02d", p.Year, p.Month, p.Day);
}

std::string UpdateStatePath(const std::string& configDir) {
    return JoinPath(configDir, kUpdateStateFileName);
}

} // namespace

int CompareVersions(const std::string& a, const std::string& b) {
    std::vector<std::string> pa = SplitString(Trim(a), '.');
    std::vector<std::string> pb = SplitString(Trim(b), '.');
    size_t count = std::max(pa.size(), pb.size());
    for (size_t i = 0; i < count; ++i) {
        // Parts compare as numbers, so "1.10" is newer than "1.9", and the shorter version is
        // padded with zeros.
        long long x = VersionPart(pa, i), y = VersionPart(pb, i);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

bool UpdateInfoFromJSON(const TJson& object, TUpdateInfo& info, std::string& errorText) {
    info = TUpdateInfo();
    info.Version = CandidateMember(object, {"Version", "Surum", "Versiyon"});
    info.ControlUrl = CandidateMember(object, {"ControlUrl", "KontrolUrl", "PanelUrl", "AppUrl"});
    info.ServiceUrl = CandidateMember(object, {"ServiceUrl", "ServisUrl"});
    info.Notes = CandidateMember(object, {"Notes", "Notlar", "Aciklama"});
    info.Enabled = EnabledText(CandidateMember(object, {"Enabled", "Aktif"}),
                               HasCandidate(object, {"Enabled", "Aktif"}));
    if (info.Version.empty())
        return Fail(errorText, "Guncelleme dugumunde surum bilgisi (Version) yok.");
    return true;
}

bool FetchUpdateInfo(const TCloudNodeReader& readNode, TUpdateInfo& info, std::string& errorText) {
    info = TUpdateInfo();
    std::string answer, signInError;
    try {
        if (!readNode(kUpdateNodePath, answer, signInError))
            return Fail(errorText, signInError);
    } catch (const std::exception& e) {
        return Fail(errorText, std::string("Guncelleme bilgisi okunamadi: ") + e.what());
    }
    std::string trimmed = Trim(answer);
    // An absent node reads as empty text or the JSON literal null; both are reported as a missing
    // descriptor.
    if (trimmed.empty() || SameText(trimmed, "null"))
        return Fail(errorText, "Firebase'de AppUpdate dugumu bulunamadi.");
    auto json = TryParseJson(trimmed);
    if (!json || !json->is_object())
        return Fail(errorText, "Guncelleme bilgisi beklenen formatta degil.");
    return UpdateInfoFromJSON(*json, info, errorText);
}

bool FetchUpdateInfo(TUpdateInfo& info, std::string& errorText) {
    return FetchUpdateInfo(ServiceCloudNodeReader(), info, errorText);
}

bool IsNewerVersion(const std::string& programPath, const TUpdateInfo& info) {
    if (Trim(info.Version).empty())
        return false;
    std::string current = GetFileVersionText(programPath);
    if (current.empty())
        current = "0.0.0.0";
    return CompareVersions(info.Version, current) > 0;
}

bool DownloadUpdateFile(const std::string& address, const std::string& target, std::string& errorText,
                        long long maxBytes) {
    // The download is written through TNewFile; a failed download removes the partial file, while
    // a successful one stays at target.
    ForceDirectories(ExtractFileDir(target));
    TNewFile file;
    if (!file.Create(target, false, errorText))
        return false;
    bool ok = DownloadInto(address, file.Fd(), maxBytes, errorText);
    if (!ok)
        file.Remove();
    return ok;
}

bool DownloadUpdateSignature(const std::string& address, std::string& signature, std::string& errorText) {
    signature.clear();
    const std::string url = address + kUpdateSignatureSuffix;
    try {
        // The response is capped at 4096 bytes and must be exactly kUpdateSignatureBytes long; a
        // response over the cap gets the same "invalid signature" message.
        THttpResponse response = MakeUpdateClient()->Execute(UpdateRequest(url, 4096));
        if (response.Status != 200)
            return Fail(errorText,
                        Format("Guncelleme imzasi indirilemedi (HTTP %d): %s", response.Status, url.c_str()));
        if (response.Body.size() != kUpdateSignatureBytes)
            return Fail(errorText, "Guncelleme imzasi gecersiz: 64 baytlik Ed25519 imzasi bekleniyordu.");
        signature = response.Body;
        return true;
    } catch (const EHttpError& e) {
        if (e.IsTooLarge())
            return Fail(errorText, "Guncelleme imzasi gecersiz: 64 baytlik Ed25519 imzasi bekleniyordu.");
        return Fail(errorText, std::string("Guncelleme imzasi indirilemedi: ") + e.what());
    }
}

namespace {

// Puts the content of the open file in place of program (see ReplaceProgramFile).
bool PlaceProgramFile(const std::string& program, int newFd, std::string& errorText) {
    struct stat st {};
    // lstat, so a symbolic link at the program path counts as an existing program even when its
    // target is gone.
    bool programExists = lstat(program.c_str(), &st) == 0;
    std::string staged = program + ".update";
    std::string stageError;
    if (!StageProgramCopy(newFd, staged, stageError))
        return Fail(errorText, "Yeni dosya yerine tasinamadi: " + stageError);

    std::string old = program + ".old";
    // When the old ".old" cannot be removed, a stamped name "program.YYYYMMDDhhmmss.old" is used
    // instead.
    if (unlink(old.c_str()) != 0 && errno != ENOENT)
        old = program + "." + TimeStampText(Now()) + ".old";
    // A hard link keeps the running file as ".old" while the program path stays in place; a
    // link at the program path is kept as the link itself, and the rename below replaces it.
    if (programExists && linkat(AT_FDCWD, program.c_str(), AT_FDCWD, old.c_str(), 0) != 0 &&
        rename(program.c_str(), old.c_str()) != 0) {
        int err = errno;
        unlink(staged.c_str());
        return Fail(errorText, "Mevcut dosya yedeklenemedi: " + SystemError(err));
    }
    // Staged copy and program share a folder, so this rename replaces the program in one step.
    if (rename(staged.c_str(), program.c_str()) != 0) {
        int err = errno;
        unlink(staged.c_str());
        // When the program path is now empty because the fallback rename moved it, ".old" is moved
        // back.
        if (programExists && lstat(program.c_str(), &st) != 0)
            rename(old.c_str(), program.c_str());
        return Fail(errorText, "Yeni dosya yerine tasinamadi: " + SystemError(err));
    }
    return true;
}

// Installs the downloaded file only when its bytes carry a valid signature under the key and
// the version the descriptor promised; those same bytes are what gets copied into place.
bool InstallVerifiedUpdate(const std::string& program, int fd, const std::string& rawKey,
                           const std::string& signature, const std::string& version, std::string& errorText) {
    {
        // The block scope unmaps the image before placing. Verification and the copy both read the
        // same descriptor, so the bytes that were checked are the bytes installed.
        TMappedFile image(fd);
        if (!image.Valid())
            return Fail(errorText, "Indirilen dosya okunamadi: " + SystemError(errno));
        if (!VerifyUpdateSignature(rawKey, image.Bytes(), signature))
            return Fail(errorText, "Guncelleme imzasi dogrulanamadi; dosya kurulmadi.");
        std::string own = FindFileVersionText(image.Bytes());
        // The version embedded in the image must equal the descriptor's under CompareVersions, so
        // "2.1" matches "2.1.0", and an image without version text is refused.
        if (own.empty() || CompareVersions(own, version) != 0)
            return Fail(errorText,
                        Format("Indirilen dosyanin surumu (%s) guncelleme surumu (%s) ile ayni degil.",
                               own.empty() ? "yok" : own.c_str(), version.c_str()));
    }
    return PlaceProgramFile(program, fd, errorText);
}

} // namespace

bool ReplaceProgramFile(const std::string& program, const std::string& newFile, std::string& errorText) {
    if (!FileExists(newFile))
        return Fail(errorText, "Yeni surum dosyasi bulunamadi: " + newFile);
    int fd = open(newFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Fail(errorText, "Yeni dosya yerine tasinamadi: " + SystemError(errno));
    bool ok = PlaceProgramFile(program, fd, errorText);
    close(fd);
    // The source file is removed only after it has been placed.
    if (ok)
        unlink(newFile.c_str());
    return ok;
}

bool DownloadAndReplace(const std::string& configDir, const std::string& program, const std::string& address,
                        const TUpdateRequirements& requirements, std::string& errorText) {
    // Without a compiled public key, nothing is downloaded or installed.
    if (Trim(requirements.PublicKey).empty())
        return Fail(errorText,
                    "Bu surume guncelleme imza anahtari derlenmemis; imzasiz guncelleme kurulmaz.");
    std::optional<std::string> key = ParseUpdatePublicKey(requirements.PublicKey);
    if (!key)
        return Fail(errorText, "Derlenmis guncelleme imza anahtari gecersiz; guncelleme kurulmadi.");

    std::string folder = JoinPath(configDir, kUpdatesFolderName);
    ForceDirectories(folder, 0700);
    TNewFile file;
    std::string signature;
    // The short signature comes first, so a missing signature stops the work before the large
    // download. Each step sets errorText, and the && chain stops at the first failure.
    bool ok = DownloadUpdateSignature(address, signature, errorText) &&
              file.Create(JoinPath(folder, ExtractFileName(program) + ".download"), true, errorText) &&
              DownloadInto(address, file.Fd(), requirements.MaxBytes, errorText) &&
              InstallVerifiedUpdate(program, file.Fd(), *key, signature, requirements.Version, errorText);
    // The download file is removed in every case. On success its content was copied into place,
    // not moved.
    file.Remove();
    return ok;
}

bool DownloadAndReplace(const std::string& program, const std::string& address,
                        const TUpdateRequirements& requirements, std::string& errorText) {
    return DownloadAndReplace(TAppConfig::Instance().GetConfigDir(), program, address, requirements,
                              errorText);
}

void CleanupOldProgramFiles(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        // The length check skips a name that is only ".old".
        if (name.size() > 4 && EndsText(".old", name)) {
            // lstat: an old link is removed too, whether or not it still points anywhere.
            std::string path = JoinPath(folder, name);
            struct stat st {};
            // Directories are skipped; files and links, dangling or not, are unlinked.
            if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
                unlink(path.c_str());
        }
    }
    closedir(dir);
}

bool IsUpdateCheckDue(const std::string& configDir, const std::string& key, TDateTime now) {
    TIniFile ini(UpdateStatePath(configDir), TFileSecrecy::Secret);
    // Due whenever the stored text is not today's local date. After MarkUpdateChecked, further
    // calls that day return false until the date changes.
    return ini.ReadString(kUpdateStateSection, key) != TodayText(now);
}

void MarkUpdateChecked(const std::string& configDir, const std::string& key, TDateTime now) {
    TIniFile ini(UpdateStatePath(configDir), TFileSecrecy::Secret);
    ini.WriteString(kUpdateStateSection, key, TodayText(now));
}

bool IsUpdateCheckDue(const std::string& key) {
    return IsUpdateCheckDue(TAppConfig::Instance().GetConfigDir(), key, Now());
}

void MarkUpdateChecked(const std::string& key) {
    MarkUpdateChecked(TAppConfig::Instance().GetConfigDir(), key, Now());
}

bool RestartServiceDetached(std::string& errorText) {
    // systemd stops the service (waiting for it) and starts it again from the replaced file;
    // --no-block hands the job to systemd, so it survives the stop of this process.
    return StartDetached(
        {DefaultServiceControlOptions().SystemctlPath, "--no-block", "restart", kServiceUnitName}, errorText);
}

TServiceUpdateContext DefaultServiceUpdateContext() {
    TServiceUpdateContext c;
    c.ReadNode = ServiceCloudNodeReader();
    c.ConfigDir = TAppConfig::Instance().GetConfigDir();
    c.ProgramDir = GetProgramDir();
    c.ServiceFile = GetProgramPath();
    c.Clock = [] { return Now(); };
    c.Restart = RestartServiceDetached;
    c.UpdatePublicKey = CompiledUpdatePublicKey();
    return c;
}

bool RunServiceUpdateStep(const TServiceUpdateContext& c, const std::function<void()>& announceRestart) {
    // The time comes from the context clock, so the due test and the mark use the same instant.
    TDateTime now = c.Clock();
    if (!IsUpdateCheckDue(c.ConfigDir, kUpdateKeyService, now))
        return false;
    // Marked before the check, so a failing check is not repeated on every tick of the day.
    MarkUpdateChecked(c.ConfigDir, kUpdateKeyService, now);

    TUpdateInfo info;
    std::string error;
    if (!FetchUpdateInfo(c.ReadNode, info, error)) {
        LogWarnFmt("Guncelleme kontrolu yapilamadi: %s", error.c_str());
        return false;
    }
    if (!info.Enabled) {
        LogInfo("Uzaktan guncelleme devre disi (Enabled=false).");
        return false;
    }

    // The desktop and service downloads share the same key, version and size limit.
    const TUpdateRequirements requirements{c.UpdatePublicKey, info.Version, c.MaxDownloadBytes};
    std::string desktop = JoinPath(c.ProgramDir, kDesktopProgramFileName);
    // The desktop program is updated only when it exists and is older. A failure there is only
    // logged and does not stop the service update.
    if (!info.ControlUrl.empty() && FileExists(desktop) && IsNewerVersion(desktop, info)) {
        if (DownloadAndReplace(c.ConfigDir, desktop, info.ControlUrl, requirements, error))
            LogInfoFmt("Kontrol uygulamasi %s surumune guncellendi.", info.Version.c_str());
        else
            LogWarnFmt("Kontrol uygulamasi guncellenemedi: %s", error.c_str());
    }

    bool replaced = false;
    if (!info.ServiceUrl.empty() && IsNewerVersion(c.ServiceFile, info)) {
        replaced = DownloadAndReplace(c.ConfigDir, c.ServiceFile, info.ServiceUrl, requirements, error);
        if (replaced)
            LogInfoFmt("Servis %s surumune guncellendi, yeniden baslatiliyor.", info.Version.c_str());
        else
            LogWarnFmt("Servis guncellenemedi: %s", error.c_str());
    }
    // True is returned only when the service file was replaced, even if the desktop program was
    // updated.
    if (!replaced)
        return false;
    // Called before the restart command is issued, since the restart stops this process.
    if (announceRestart)
        announceRestart();
    // A failed restart is only logged; the step still returns true because the new file is already
    // in place.
    if (!c.Restart(error))
        LogWarnFmt(
            "Servis yeniden baslatma komutu verilemedi: %s. Yeni surum bir sonraki servis baslangicinda "
            "devreye girecek.",
            error.c_str());
    return true;
}

void RunServiceUpdateStep(const std::function<void()>& announceRestart) {
    // The result is dropped; this overload only runs the step with the default context.
    RunServiceUpdateStep(DefaultServiceUpdateContext(), announceRestart);
}

} // namespace vaultrix
