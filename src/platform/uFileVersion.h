#pragma once
// The version text each executable carries: embedded at build time behind a unique marker and
// read back by scanning the program file, so any program file can be asked for its version.
#include <string>
#include <string_view>

namespace vaultrix {

// The version this build was made with ("1.0.0.0").
std::string GetBuildVersion();
// "%d.%d.%d.%d" of the program file, empty when it cannot be read or carries no marker.
std::string GetFileVersionText(const std::string& path);
// The same for the bytes of a program file already in memory.
std::string FindFileVersionText(std::string_view bytes);
// The running program's version; "0.0.0.0" when it cannot be read.
std::string GetOwnVersion();

} // namespace vaultrix
