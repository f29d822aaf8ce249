/*
 * Fills the update context with the running program's own node reader, folder, path, clock and
 * compiled key, and reads a program file's version text with a fallback.
 */
#include "desktop/uDesktopUpdate.h"

#include "execution/uUpdateSignature.h"
#include "foundation/uAppConfig.h"
#include "platform/uFileVersion.h"
#include "platform/uPlatform.h"

namespace vaultrix {

TDesktopUpdateContext DefaultDesktopUpdateContext() {
    TDesktopUpdateContext c;
    c.ReadNode = ServiceCloudNodeReader();
    c.ConfigDir = TAppConfig::Instance().GetConfigDir();
    c.ProgramFile = GetProgramPath();
    // The clock is a function rather than a fixed time, so each call reads the current moment.
    c.Clock = [] { return Now(); };
    c.UpdatePublicKey = CompiledUpdatePublicKey();
    return c;
}

std::string ProgramFileVersion(const std::string& programFile) {
    const std::string version = GetFileVersionText(programFile);
    return version.empty() ? "0.0.0.0" : version;
}

} // namespace vaultrix
