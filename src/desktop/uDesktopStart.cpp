#include "desktop/uDesktopStart.h"

#include <QApplication>
#include <QScreen>
#include <string>
#include <vector>

#include "desktop/frmAccountLogin.h"
#include "desktop/frmMain.h"
#include "desktop/uDesktopDialogs.h"
#include "desktop/uDesktopWorker.h"
#include "execution/uServiceManager.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "platform/uPlatform.h"

namespace vaultrix {

namespace {

bool IsHeadlessPlatform(const QString& name) {
    return name == QLatin1String("offscreen") || name == QLatin1String("minimal");
}

// The platform plugin named first, without its arguments ("xcb:option;offscreen" -> "xcb").
QString FirstPlatformName(const QString& platforms) {
    return platforms.section(QLatin1Char(';'), 0, 0).section(QLatin1Char(':'), 0, 0).trimmed();
}

// Shows the service operation's message in a box captioned with the service's display name.
void ShowServiceOpMessage(int argc, char** argv, bool ok, const std::string& text) {
    // A display that cannot be opened (a forwarded X session without its key, an ended desktop
    // session) must not turn a finished operation into a crash: the last plugin tried is the
    // headless one, and then there is nobody to show a box to.
    QByteArray platforms = qgetenv("QT_QPA_PLATFORM");
    if (platforms.trimmed().isEmpty())
        platforms = qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ? "xcb" : "wayland;xcb";
    qputenv("QT_QPA_PLATFORM", platforms + ";offscreen");
    QApplication app(argc, argv);
    if (IsHeadlessPlatform(QGuiApplication::platformName()))
        return;
    ShowMessage(nullptr, ok ? TMessageKind::Information : TMessageKind::Error, Q(text),
                QString::fromUtf8(kServiceUnitDisplayName));
}

} // namespace

bool ServiceOpDisplayAvailable() {
    if (IsHeadlessPlatform(FirstPlatformName(qEnvironmentVariable("QT_QPA_PLATFORM"))))
        return false;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

int RunDesktopProgram(int argc, char** argv) {
    // 1. A service operation: no window before it, and no display needed for it.
    int exitCode = 0;
    std::string shown;
    if (TryHandleServiceOpCommandLine(std::vector<std::string>(argv + 1, argv + argc), exitCode, shown)) {
        if (ServiceOpDisplayAvailable())
            ShowServiceOpMessage(argc, argv, exitCode == 0, shown);
        return exitCode;
    }

    QApplication app(argc, argv);

    // 2. A user outside the group that owns the service's folder is told why, instead of silently
    // getting a folder of their own in which none of the service's plans exist.
    std::string folderProblem;
    if (!CheckConfigDirAccess(folderProblem)) {
        ShowError(nullptr, Q(folderProblem));
        return 1;
    }

    // The settings object is made on this thread before any worker asks for it, and the log is
    // opened now so that what the sign-in logs is kept.
    InitLogger(TAppConfig::Instance().GetConfigDir());

    // 3. Nobody reaches the main window without signing in.
    int result = 0;
    if (TAccountLoginForm::Execute()) {
        // 4. The main window, until it closes.
        TMainForm mainForm;
        // Without a window manager nothing maximises the window: start it at the screen's size.
        if (QScreen* screen = mainForm.screen())
            mainForm.resize(screen->availableGeometry().size());
        mainForm.showMaximized();
        result = app.exec();
    }

    // A run started from the window goes on to its end even when the window closed first.
    WaitForWorkers();
    CloseLogger();
    return result;
}

} // namespace vaultrix
