#pragma once
// Self-update of both programs from the AppUpdate descriptor in the cloud database: version
// comparison, the daily gate in update_state.ini, the verified download and the replacement of
// a program file through ".old", and the service's once-a-day update step.
#include <functional>
#include <string>

#include "execution/uCloudNodeReader.h"
#include "platform/uDateTime.h"
#include "platform/uJson.h"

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
// Far above any build of ours; a larger answer is stopped, never written whole to disk.
inline constexpr long long kMaxUpdateFileBytes = 512LL * 1024 * 1024;
inline constexpr long kUpdateConnectTimeoutMs = 30000;
inline constexpr long kUpdateResponseTimeoutMs = 600000;

// What a downloaded program file must prove before it is installed.
struct TUpdateRequirements {
    std::string PublicKey; // the trusted key's text form; empty: nothing is installed
    std::string Version;   // the descriptor's Version, which the file's own version must equal
    long long MaxBytes = kMaxUpdateFileBytes;
};

// Negative, zero or positive as a is older, equal or newer than b.
int CompareVersions(const std::string& a, const std::string& b);

// The descriptor from the node's object; false with the message when it has no version.
bool UpdateInfoFromJSON(const TJson& object, TUpdateInfo& info, std::string& errorText);
bool FetchUpdateInfo(const TCloudNodeReader& readNode, TUpdateInfo& info, std::string& errorText);
bool FetchUpdateInfo(TUpdateInfo& info, std::string& errorText);

bool IsNewerVersion(const std::string& programPath, const TUpdateInfo& info);

// Streams the file into a new target (never through a link left at that path) and keeps it only
// when it is whole: HTTP 200, as long as the server announced, at least 64 KiB, at most maxBytes
// (the transfer stops there), and an ELF executable. Any failure deletes target.
bool DownloadUpdateFile(const std::string& address, const std::string& target, std::string& errorText,
                        long long maxBytes = kMaxUpdateFileBytes);
// The detached signature served at address + ".sig": exactly the 64 raw signature bytes.
bool DownloadUpdateSignature(const std::string& address, std::string& signature, std::string& errorText);
// Puts newFile in place of program, keeping the current file as program + ".old" (or a
// time-stamped ".old" when a stale one cannot be deleted). The program path is never left empty
// or half-written: the new file is first copied whole beside it and then renamed over it. The new
// file gets mode 0755 (owner root when run by root), and a link at the program path is replaced
// itself, never followed.
bool ReplaceProgramFile(const std::string& program, const std::string& newFile, std::string& errorText);
// Downloads the file and its signature into the updates folder of configDir, and installs the
// file only when the signature verifies under the required key and the file carries the required
// version; the bytes verified are the bytes installed. The download never survives.
bool DownloadAndReplace(const std::string& configDir, const std::string& program, const std::string& address,
                        const TUpdateRequirements& requirements, std::string& errorText);
bool DownloadAndReplace(const std::string& program, const std::string& address,
                        const TUpdateRequirements& requirements, std::string& errorText);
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
    std::string UpdatePublicKey; // the key updates must be signed with (the compiled-in one)
    long long MaxDownloadBytes = kMaxUpdateFileBytes;
};
TServiceUpdateContext DefaultServiceUpdateContext();

// The service's step on every tick: at most one check a day. announceRestart is called just
// before a restart after the service's own file was replaced. True when that file was replaced.
bool RunServiceUpdateStep(const TServiceUpdateContext& context, const std::function<void()>& announceRestart);
void RunServiceUpdateStep(const std::function<void()>& announceRestart);

} // namespace vaultrix
