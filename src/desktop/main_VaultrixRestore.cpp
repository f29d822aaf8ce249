// The restore program: sign-in and the restore wizard, started by the main window's restore button.
#include "desktop/uRestoreStart.h"

int main(int argc, char** argv) {
    return vaultrix::RunRestoreProgram(argc, argv);
}
