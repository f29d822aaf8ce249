#pragma once
// What the desktop program's update check works on. The defaults are the running program's own;
// tests point them at a copy of a program file and a key of their own.
#include <functional>
#include <string>

#include "execution/uAppUpdater.h"

namespace vaultrix {

struct TDesktopUpdateContext {
    TCloudNodeReader ReadNode;
    std::string ConfigDir;
    std::string ProgramFile; // the running desktop program
    std::function<TDateTime()> Clock;
    std::string UpdatePublicKey; // the key updates must be signed with (the compiled-in one)
    long long MaxDownloadBytes = kMaxUpdateFileBytes;
};

TDesktopUpdateContext DefaultDesktopUpdateContext();

// The version of the program file, "0.0.0.0" when it cannot be read.
std::string ProgramFileVersion(const std::string& programFile);

} // namespace vaultrix
