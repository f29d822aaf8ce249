#include "execution/uAppUpdater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "execution/uServiceManager.h"
#include "foundation/uAppConfig.h"
#include "foundation/uErrors.h"
#include "foundation/uLogger.h"
#include "foundation/uTextUtils.h"
#include "platform/uFileVersion.h"
#include "platform/uHttpClient.h"
#include "platform/uIniFile.h"
#include "platform/uPlatform.h"
#include "platform/uProcess.h"

namespace vaultrix {

namespace {

// Part i of a dotted version as a number; 0 when missing or not a number.
long long VersionPart(const std::vector<std::string>& parts, size_t i) {
    long long n = 0;
    if (i < parts.size() && TryStrToInt64(Trim(parts[i]), n))
        return n;
    return 0;
}

std::string CandidateMember(const TJson& object, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (SameText(Trim(ReplaceAll(it.key(), "\"", "")), name))
                return Trim(JsonValueText(it.value()));
        }
    }
    return {};
}

bool EnabledText(const std::string& text, bool present) {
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

bool HasElfSignature(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    unsigned char head[4] = {};
    size_t n = std::fread(head, 1, sizeof(head), f);
    std::fclose(f);
    return n == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

bool Fail(std::string& errorText, const std::string& message) {
    errorText = message;
    return false;
}

std::string SystemError(int err) {
    return std::strerror(err);
}

// Copies newFile whole beside the program (same folder, so the final rename is atomic), flushed
// and with the program's permissions.
bool StageProgramCopy(const std::string& newFile, const std::string& staged, mode_t mode,
                      std::string& errorText) {
    unlink(staged.c_str());
    int in = open(newFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return Fail(errorText, SystemError(errno));
    int out = open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (out < 0) {
        int err = errno;
        close(in);
        return Fail(errorText, SystemError(err));
    }
    char buf[65536];
    int err = 0;
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            break;
        }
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
    if (err == 0 && fchmod(out, mode) != 0)
        err = errno;
    if (err == 0 && fsync(out) != 0)
        err = errno;
    close(in);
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

bool DownloadUpdateFile(const std::string& address, const std::string& target, std::string& errorText) {
    ForceDirectories(ExtractFileDir(target));
    unlink(target.c_str());
    bool ok = false;
    try {
        THttpClient http;
        http.SetConnectTimeoutMs(kUpdateConnectTimeoutMs);
        http.SetResponseTimeoutMs(kUpdateResponseTimeoutMs);
        http.SetFollowRedirects(true);
        THttpRequest request;
        request.Url = address;
        request.ResponseFile = target;
        THttpResponse response = http.Execute(request);
        long long announced = -1;
        std::string length = response.Header("Content-Length");
        if (!length.empty() && response.Header("Content-Encoding").empty() &&
            !TryStrToInt64(Trim(length), announced))
            announced = -1;
        long long size = FileSize(target);
        if (response.Status != 200)
            Fail(errorText, Format("Indirme basarisiz (HTTP %d): %s", response.Status, address.c_str()));
        else if (size != response.BodyBytes || (announced >= 0 && announced != size))
            Fail(errorText, "Indirme hatasi: dosya eksik indirildi.");
        else if (size < kMinUpdateFileBytes)
            Fail(errorText, "Indirilen dosya cok kucuk, gecerli bir uygulama dosyasi degil.");
        else if (!HasElfSignature(target))
            Fail(errorText, "Indirilen dosya gecerli bir Linux uygulamasi degil.");
        else
            ok = true;
    } catch (const std::exception& e) {
        Fail(errorText, std::string("Indirme hatasi: ") + e.what());
    }
    if (!ok)
        unlink(target.c_str());
    return ok;
}

bool ReplaceProgramFile(const std::string& program, const std::string& newFile, std::string& errorText) {
    if (!FileExists(newFile))
        return Fail(errorText, "Yeni surum dosyasi bulunamadi: " + newFile);

    struct stat st {};
    bool programExists = lstat(program.c_str(), &st) == 0;
    mode_t mode = programExists ? (st.st_mode & 0777) : 0755;
    std::string staged = program + ".update";
    std::string stageError;
    if (!StageProgramCopy(newFile, staged, mode, stageError))
        return Fail(errorText, "Yeni dosya yerine tasinamadi: " + stageError);

    std::string old = program + ".old";
    if (unlink(old.c_str()) != 0 && errno != ENOENT)
        old = program + "." + TimeStampText(Now()) + ".old";
    // A hard link keeps the running file as ".old" while the program path stays in place.
    if (programExists && link(program.c_str(), old.c_str()) != 0 &&
        rename(program.c_str(), old.c_str()) != 0) {
        int err = errno;
        unlink(staged.c_str());
        return Fail(errorText, "Mevcut dosya yedeklenemedi: " + SystemError(err));
    }
    if (rename(staged.c_str(), program.c_str()) != 0) {
        int err = errno;
        unlink(staged.c_str());
        if (programExists && !FileExists(program))
            rename(old.c_str(), program.c_str());
        return Fail(errorText, "Yeni dosya yerine tasinamadi: " + SystemError(err));
    }
    unlink(newFile.c_str());
    return true;
}

bool DownloadAndReplace(const std::string& configDir, const std::string& program, const std::string& address,
                        std::string& errorText) {
    std::string temp =
        JoinPath(JoinPath(configDir, kUpdatesFolderName), ExtractFileName(program) + ".download");
    bool ok = DownloadUpdateFile(address, temp, errorText) && ReplaceProgramFile(program, temp, errorText);
    unlink(temp.c_str());
    return ok;
}

bool DownloadAndReplace(const std::string& program, const std::string& address, std::string& errorText) {
    return DownloadAndReplace(TAppConfig::Instance().GetConfigDir(), program, address, errorText);
}

void CleanupOldProgramFiles(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.size() > 4 && EndsText(".old", name)) {
            std::string path = JoinPath(folder, name);
            if (FileExists(path))
                unlink(path.c_str());
        }
    }
    closedir(dir);
}

bool IsUpdateCheckDue(const std::string& configDir, const std::string& key, TDateTime now) {
    TIniFile ini(UpdateStatePath(configDir), TFileSecrecy::Public);
    return ini.ReadString(kUpdateStateSection, key) != TodayText(now);
}

void MarkUpdateChecked(const std::string& configDir, const std::string& key, TDateTime now) {
    TIniFile ini(UpdateStatePath(configDir), TFileSecrecy::Public);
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
    return c;
}

bool RunServiceUpdateStep(const TServiceUpdateContext& c, const std::function<void()>& announceRestart) {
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

    std::string desktop = JoinPath(c.ProgramDir, kDesktopProgramFileName);
    if (!info.ControlUrl.empty() && FileExists(desktop) && IsNewerVersion(desktop, info)) {
        if (DownloadAndReplace(c.ConfigDir, desktop, info.ControlUrl, error))
            LogInfoFmt("Kontrol uygulamasi %s surumune guncellendi.", info.Version.c_str());
        else
            LogWarnFmt("Kontrol uygulamasi guncellenemedi: %s", error.c_str());
    }

    bool replaced = false;
    if (!info.ServiceUrl.empty() && IsNewerVersion(c.ServiceFile, info)) {
        replaced = DownloadAndReplace(c.ConfigDir, c.ServiceFile, info.ServiceUrl, error);
        if (replaced)
            LogInfoFmt("Servis %s surumune guncellendi, yeniden baslatiliyor.", info.Version.c_str());
        else
            LogWarnFmt("Servis guncellenemedi: %s", error.c_str());
    }
    if (!replaced)
        return false;
    if (announceRestart)
        announceRestart();
    if (!c.Restart(error))
        LogWarnFmt(
            "Servis yeniden baslatma komutu verilemedi: %s. Yeni surum bir sonraki servis baslangicinda "
            "devreye girecek.",
            error.c_str());
    return true;
}

void RunServiceUpdateStep(const std::function<void()>& announceRestart) {
    RunServiceUpdateStep(DefaultServiceUpdateContext(), announceRestart);
}

} // namespace vaultrix
