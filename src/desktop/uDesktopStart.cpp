#include "desktop/uDesktopStart.h"

#include <QApplication>
#include <QMessageBox>
#include <string>
#include <vector>

#include "desktop/uDesktopWorker.h"
#include "execution/uServiceManager.h"

namespace vaultrix {

int RunDesktopProgram(int argc, char** argv) {
    int exitCode = 0;
    std::string shown;
    if (TryHandleServiceOpCommandLine(std::vector<std::string>(argv + 1, argv + argc), exitCode, shown))
        return exitCode;
    QApplication app(argc, argv);
    // The sign-in dialog and the main window come here.
    WaitForWorkers();
    return 0;
}

} // namespace vaultrix
