#pragma once
// A remote SQL Server writes its backups to a folder on its own disk; this machine reaches the
// same folder under another path (a mounted share). The mapping turns the server's paths into
// this machine's.
#include <string>

namespace vaultrix {

// `path` as the server names it, in this machine's view: a path at or below `serverDir` continues
// below `localDir`. Folders compare by whole components; a Windows server folder (a drive letter,
// a share or a backslash) compares ignoring ASCII case with \ and / alike, and the rest of the path
// gets / separators. A path outside the folder, one that climbs out with "..", or an incomplete
// mapping (either folder empty) comes back unchanged.
std::string MapServerPath(const std::string& path, const std::string& serverDir, const std::string& localDir);

} // namespace vaultrix
