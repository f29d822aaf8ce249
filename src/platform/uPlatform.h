#pragma once
// Operating-system facts the rest of the system asks for: folders, environment, host name.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/uErrors.h"

namespace vaultrix {

// Folder of the running executable, without trailing separator.
std::string GetProgramDir();
// Full path of the running executable.
std::string GetProgramPath();

// Environment variable; empty when unset.
std::string GetEnv(const char* name);
std::optional<std::string> GetEnvOpt(const char* name);

// $TMPDIR when set, else /tmp; without trailing separator.
std::string GetTempDir();
std::string GetHostName();

bool FileExists(const std::string& path); // a regular file (or link to one)
bool DirectoryExists(const std::string& path);
// Creates the folder with all missing parents; true when it exists afterwards.
bool ForceDirectories(const std::string& path, unsigned mode = 0755);
long long FileSize(const std::string& path); // -1 when missing

// The configuration folder rules: VAULTRIX_CONFIG_DIR, then <program folder>/config, then the
// machine-wide folder, then the per-user folder. The folder is created when missing (see
// ForceSharedDirectories). The program folder's and the machine-wide folder are the service's,
// shared with the desktop users of the shared group: one that exists but that this user may not
// use, or that a member of the group finds not made yet, is still the answer, with the reason in
// Problem; the user is never silently given a folder of their own.
struct TConfigDirCandidates {
    std::string OverrideDir; // VAULTRIX_CONFIG_DIR
    std::string ProgramDir;  // folder of the executable
    std::string MachineDir;  // /var/lib/Vaultrix
    std::string PerUserDir;  // $XDG_CONFIG_HOME/Vaultrix or ~/.config/Vaultrix
};
struct TConfigDirChoice {
    std::string Dir;     // without trailing separator
    std::string Problem; // for the user, when this process cannot use Dir; empty when it can
};
TConfigDirCandidates DefaultConfigDirCandidates();
TConfigDirChoice ChooseConfigDir(const TConfigDirCandidates& candidates);
std::string ResolveConfigDir(const TConfigDirCandidates& candidates);
// For the programs' start, before anything else touches the folder: false with the message for
// the user (which folder, why, what to do) when the configuration folder cannot be used.
bool CheckConfigDirAccess(std::string& message);
// The per-user folder that stands in for the legacy application-data folder.
std::string PerUserConfigDir();

// Which file a path named when it was listed: a file opened later through the same path must be
// this one, not whatever a link or a rename put there since.
struct TFileIdentity {
    uint64_t Device = 0;
    uint64_t Inode = 0;
};
inline bool SameFile(const TFileIdentity& a, const TFileIdentity& b) {
    return a.Device == b.Device && a.Inode == b.Inode;
}

// The path no longer leads to the file that was listed (a link or another file put in its place).
class EFileChanged : public EVaultrixError {
public:
    using EVaultrixError::EVaultrixError;
};
// Opens `path` for reading without following a final link and checks it is the regular file
// `expected` names; returns the descriptor (the caller closes it) or raises EFileChanged.
int OpenListedFile(const std::string& path, const TFileIdentity& expected);

// Keeps the process's memory (decrypted secrets) out of core files and away from other processes
// of the same user: no core file (also for the programs it starts), no ptrace, /proc entries owned
// by root. Called first in main. False when either part could not be set.
bool DisableCoreDumps();

// A program the service may start (often as root): the file (links resolved) and the folders
// holding it and the link must belong to root, or to the running user when that is not root,
// and be writable by nobody else. Otherwise false with the reason in `error`.
bool IsTrustedExecutable(const std::string& path, std::string& error);

} // namespace vaultrix
