#pragma once
// Program start of the desktop program: the --service-op mode (before any window and without a
// display), then the sign-in dialog, then the main window.
namespace vaultrix {

int RunDesktopProgram(int argc, char** argv);

} // namespace vaultrix
