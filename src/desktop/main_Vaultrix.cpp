// The desktop program: a service operation from the command line, or the sign-in and the main window.
#include "desktop/uDesktopStart.h"

int main(int argc, char** argv) {
    return vaultrix::RunDesktopProgram(argc, argv);
}
