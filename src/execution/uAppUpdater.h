#pragma once
// Self-update of both programs from the AppUpdate descriptor in the cloud database: version
// comparison, the daily gate in update_state.ini, the verified download and the replacement of
// a program file through ".old", and the service's once-a-day update step.
#include <functional>
#include <string>

#include "execution/uCloudNodeReader.h"
#include "foundation/uDateTime.h"
#include "foundation/uJson.h"

namespace vaultrix {

struct TUpdateInfo {
    std::string Version;
    std::string ControlUrl; // the desktop program
    std::string ServiceUrl;
    bool Enabled = false;
    std::string Notes;
};

inline constexpr const char* kUpdateNodePath = "AppUpdate";
inline constexpr const char* kUpdateStateFileName = "update_state.ini";
inline constexpr const char* kUpdateStateSection = "UpdateCheck";
inline constexpr const char* kUpdateKeyControl = "Control";
inline constexpr const char* kUpdateKeyService = "Service";
inline constexpr const char* kUpdatesFolderName = "updates";
inline constexpr const char* kDesktopProgramFileName = "Vaultrix";
inline constexpr long long kMinUpdateFileBytes = 65536;
inline constexpr long kUpdateConnectTimeoutMs = 30000;
inline constexpr long kUpdateResponseTimeoutMs = 600000;

// Negative, zero or positive as a is older, equal or newer than b.
int CompareVersions(const std::string& a, const std::string& b);

// The descriptor from the node's object; false with the message when it has no version.
bool UpdateInfoFromJSON(const TJson& object, TUpdateInfo& info, std::string& errorText);
bool FetchUpdateInfo(const TCloudNodeReader& readNode, TUpdateInfo& info, std::string& errorText);
bool FetchUpdateInfo(TUpdateInfo& info, std::string& errorText);

bool IsNewerVersion(const std::string& programPath, const TUpdateInfo& info);

// Streams the file to target and keeps it only when it is whole: HTTP 200, as long as the
// server announced, at least 64 KiB, and an ELF executable. Any failure deletes target.
bool DownloadUpdateFile(const std::string& address, const std::string& target, std::string& errorText);
// Puts newFile in place of program, keeping the current file as program + ".old" (or a
// time-stamped ".old" when a stale one cannot be deleted). The program path is never left empty
// or half-written: the new file is first copied whole beside it and then renamed over it.
bool ReplaceProgramFile(const std::string& program, const std::string& newFile, std::string& errorText);
// Downloads into the updates folder of configDir, then replaces; the download never survives.
bool DownloadAndReplace(const std::string& program, const std::string& address, std::string& errorText);
bool DownloadAndReplace(const std::string& configDir, const std::string& program, const std::string& address,
                        std::string& errorText);
// Removes the *.old files directly in the folder; errors ignored.
void CleanupOldProgramFiles(const std::string& folder);

// The daily gate of update_state.ini in the configuration folder ("yyyy-mm-dd" per key).
bool IsUpdateCheckDue(const std::string& key);
void MarkUpdateChecked(const std::string& key);
bool IsUpdateCheckDue(const std::string& configDir, const std::string& key, TDateTime now);
void MarkUpdateChecked(const std::string& configDir, const std::string& key, TDateTime now);

// Asks systemd to restart the service, without waiting (the request outlives this process).
bool RestartServiceDetached(std::string& errorText);

// What the service's update step works on; the defaults are the running service's own.
struct TServiceUpdateContext {
    TCloudNodeReader ReadNode;
    std::string ConfigDir;
    std::string ProgramDir;  // where the desktop program lives
    std::string ServiceFile; // the running service's own file
    std::function<TDateTime()> Clock;
    std::function<bool(std::string& errorText)> Restart;
};
TServiceUpdateContext DefaultServiceUpdateContext();

// The service's step on every tick: at most one check a day. announceRestart is called just
// before a restart after the service's own file was replaced. True when that file was replaced.
bool RunServiceUpdateStep(const TServiceUpdateContext& context, const std::function<void()>& announceRestart);
void RunServiceUpdateStep(const std::function<void()>& announceRestart);

} // namespace vaultrix
