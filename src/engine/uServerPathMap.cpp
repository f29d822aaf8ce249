/*
 * Turns a path named by the server into this machine's view. It splits the server folder and the
 * path into components and checks that the folder's components are a prefix of the path's. The
 * remaining components are then appended below the local folder. The Windows test on the server
 * folder alone decides which separators split both strings and whether components compare ignoring
 * case.
 */
#include "engine/uServerPathMap.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

bool IsWindowsPath(const std::string& path) {
    const bool drive =
        path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
    return drive || path.find('\\') != std::string::npos;
}

bool IsSeparator(char c, bool windows) {
    return c == '/' || (windows && c == '\\');
}

// The components of a path, the first one standing for its root: "/" (Linux), "//" (a Windows
// share) or "" (a drive-letter or relative path).
std::vector<std::string> Components(const std::string& path, bool windows) {
    size_t leading = 0;
    while (leading < path.size() && IsSeparator(path[leading], windows))
        ++leading;
    // The root component takes at most two leading separators on Windows and one otherwise. So
    // "\\srv\x" starts with "//", "/x" with "/", and "C:\x" with "", followed by "C:" as an
    // ordinary component.
    std::vector<std::string> parts = {std::string(std::min<size_t>(leading, windows ? 2 : 1), '/')};
    std::string part;
    for (size_t i = leading; i <= path.size(); ++i) {
        if (i == path.size() || IsSeparator(path[i], windows)) {
            // Empty components from doubled separators and "." components are dropped, so
            // "/a//./b" and "/a/b" compare alike.
            if (!part.empty() && part != ".")
                parts.push_back(part);
            part.clear();
        } else {
            part += path[i];
        }
    }
    return parts;
}

bool SameComponent(const std::string& a, const std::string& b, bool windows) {
    return windows ? SameText(a, b) : a == b;
}

} // namespace

std::string MapServerPath(const std::string& path, const std::string& serverDir,
                          const std::string& localDir) {
    const std::string server = Trim(serverDir), local = Trim(localDir);
    if (server.empty() || local.empty())
        return path;
    const bool windows = IsWindowsPath(server);
    const std::vector<std::string> prefix = Components(server, windows);
    const std::vector<std::string> parts = Components(path, windows);
    // A path with fewer components than the folder cannot lie inside it, and the loop below must
    // not read past its end.
    if (parts.size() < prefix.size())
        return path;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (!SameComponent(prefix[i], parts[i], windows))
            return path;
    std::string mapped = ExcludeTrailingSeparator(local);
    for (size_t i = prefix.size(); i < parts.size(); ++i) {
        if (parts[i] == "..")
            return path;
        // A separator is added only when the text so far does not already end in '/', so a local
        // folder ending in '/' does not produce "//".
        if (mapped.empty() || mapped.back() != '/')
            mapped += '/';
        mapped += parts[i];
    }
    return mapped;
}

} // namespace vaultrix
