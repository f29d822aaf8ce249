#include "platform/uFileVersion.h"

#include <cctype>
#include <vector>

#include "platform/uAtomicFile.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

#ifndef VAULTRIX_VERSION_TEXT
#define VAULTRIX_VERSION_TEXT "0.0.0.0"
#endif

// The marker proper: the prefix, the dotted version, then ";". The core's link options keep it
// in every program that links the core, whether or not the program asks for its version. The
// scanner's own copy of the prefix is followed by a NUL byte, not by a version, so it never
// matches.
extern "C" __attribute__((used)) const char vaultrix_file_version_marker[] =
    "VAULTRIX-FILE-VERSION:" VAULTRIX_VERSION_TEXT ";";

namespace vaultrix {

namespace {

constexpr const char kMarkerPrefix[] = "VAULTRIX-FILE-VERSION:";

// Four dotted decimal parts; missing parts are 0. Empty when the text is not a version.
std::string NormalizeVersion(const std::string& text) {
    std::vector<std::string> parts = SplitString(text, '.');
    if (parts.empty() || parts.size() > 4)
        return {};
    std::string result;
    for (size_t i = 0; i < 4; ++i) {
        int value = 0;
        if (i < parts.size() && (!TryStrToInt(parts[i], value) || value < 0))
            return {};
        result += (i ? "." : "") + std::to_string(value);
    }
    return result;
}

} // namespace

std::string GetBuildVersion() {
    std::string marker = vaultrix_file_version_marker;
    return NormalizeVersion(marker.substr(sizeof(kMarkerPrefix) - 1, marker.size() - sizeof(kMarkerPrefix)));
}

std::string FindFileVersionText(std::string_view bytes) {
    const std::string_view prefix = kMarkerPrefix;
    for (size_t pos = bytes.find(prefix); pos != std::string_view::npos; pos = bytes.find(prefix, pos + 1)) {
        size_t start = pos + prefix.size(), end = start;
        while (end < bytes.size() && end - start < 64 &&
               (std::isdigit(static_cast<unsigned char>(bytes[end])) || bytes[end] == '.'))
            ++end;
        if (end < bytes.size() && bytes[end] == ';' && end > start) {
            std::string version = NormalizeVersion(std::string(bytes.substr(start, end - start)));
            if (!version.empty())
                return version;
        }
    }
    return {};
}

std::string GetFileVersionText(const std::string& path) {
    std::string bytes;
    if (!ReadFileBytes(path, bytes))
        return {};
    return FindFileVersionText(bytes);
}

std::string GetOwnVersion() {
    std::string version = GetFileVersionText(GetProgramPath());
    return version.empty() ? "0.0.0.0" : version;
}

} // namespace vaultrix
