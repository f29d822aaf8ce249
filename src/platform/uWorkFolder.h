#pragma once
// Private work folders under the shared temporary folder, for files that hold secrets or
// backup data while a tool works on them. /tmp is writable by every local user: a folder of
// our name that someone else made, or a link, is never used.
#include <string>

namespace vaultrix {

// <parent>/<name>, created 0700: a real folder owned by us, never a link. When that name is
// taken by someone else, <name>.<uid> takes its place. Raises EVaultrixError when neither will do.
std::string EnsurePrivateFolderIn(const std::string& parent, const std::string& name);
// The same under the temporary folder.
std::string EnsurePrivateWorkFolder(const std::string& workFolderName);

// A folder of one run inside a private work folder, locked (flock) while the object lives and
// removed with its content at the end. The lock tells a later start that its owner is gone
// when a kill left it behind (see SweepStaleRunFolders).
class TPrivateRunFolder {
public:
    TPrivateRunFolder(const std::string& parent, const std::string& name);
    explicit TPrivateRunFolder(const std::string& workFolderName);
    ~TPrivateRunFolder();
    TPrivateRunFolder(const TPrivateRunFolder&) = delete;
    TPrivateRunFolder& operator=(const TPrivateRunFolder&) = delete;

    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
    int FFd = -1;
};

// Removes the run folders of <parent>/<name> (and <name>.<uid>) whose owner has died; folders
// of live runs, in this or another process, stay. Returns how many were removed; never raises.
int SweepStaleRunFolders(const std::string& parent, const std::string& name);
int SweepStaleRunFolders(const std::string& workFolderName);

} // namespace vaultrix
