// The desktop window tests: one application object for the whole run, drawn offscreen.
#include <QApplication>
#include <gtest/gtest.h>

#include "desktop/uDesktopWorker.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    vaultrix::WaitForWorkers();
    return result;
}
