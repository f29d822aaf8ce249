#pragma once
// The group that lets the service (root) and desktop users share one configuration folder: its
// id, whether this process holds it, and the modes the folders and files of that folder get.
// Without the group everything stays with its owner alone.
#include <sys/types.h>

#include <optional>
#include <string>

namespace vaultrix {

// Name of the group that lets the service and desktop users share the configuration folder.
inline constexpr const char* kSharedGroupName = "vaultrix";
// Names another group in its place, for the processes of a test run: they then never depend on
// whether the machine has the group (the package leaves it behind). Passed on to child processes.
inline constexpr const char* kSharedGroupEnvVariable = "VAULTRIX_SHARED_GROUP";

// The shared group's id, looked up by name here and nowhere else; nullopt when the machine has no
// such group.
std::optional<gid_t> SharedGroupId();
// The process holds the shared group, as its own group or a supplementary one.
bool InSharedGroup();

// A folder of the configuration folder: 02770 with the shared group (new files get the group),
// else 0700.
unsigned SharedFolderMode();

// Gives a folder we own (open as `fd`) the shared group and SharedFolderMode. Without the group an
// own folder is narrowed to 0700 only when `narrowWithoutGroup`. A folder of another owner is left
// as it is. True when the group or mode was changed.
bool ShareOwnFolder(int fd, bool narrowWithoutGroup);

// Creates the folder (missing parents 0755, the folder itself SharedFolderMode) or, when it
// exists and is ours, opens it to the shared group, with the files in it that we kept to
// ourselves before the group existed. A link in the folder's place is followed but never changed.
// True when it is a folder afterwards.
bool ForceSharedDirectories(const std::string& path);

// Test seam: act as if the shared group had the id in `value` (an empty id: as if the machine had
// no such group); nullopt restores the lookup by name. Returns the override it replaces.
struct TSharedGroupOverride {
    std::optional<gid_t> Gid;
};
std::optional<TSharedGroupOverride> SetSharedGroupOverride(std::optional<TSharedGroupOverride> value);

} // namespace vaultrix
