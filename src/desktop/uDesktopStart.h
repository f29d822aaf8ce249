#pragma once
// Program start of the desktop program: the --service-op mode (before any window and without a
// display), then the sign-in dialog, then the main window.
namespace vaultrix {

int RunDesktopProgram(int argc, char** argv);

// Whether the --service-op message also goes to a box: a display is named (DISPLAY or
// WAYLAND_DISPLAY) and the platform asked for is not a headless one (offscreen, minimal).
bool ServiceOpDisplayAvailable();

} // namespace vaultrix
