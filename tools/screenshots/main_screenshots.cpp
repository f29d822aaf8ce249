// Draws each window of the desktop program into a PNG file of the folder given, offscreen, on
// the configuration folder and cloud the environment names (scripts/screenshots.sh sets them up
// with the emulator and the demo account). Each window adds one function to kWindows.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTreeWidget>
#include <cstdio>
#include <functional>
#include <vector>

#include "desktop/frmAccountLogin.h"
#include "desktop/frmMain.h"
#include "desktop/uDesktopDialogs.h"
#include "desktop/uDesktopWorker.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"

namespace vaultrix {
namespace {

// Where the pictures go; each function writes its files there and names them on standard output.
struct TShotFolder {
    QDir Dir;
    bool Ok = true;

    void Save(QWidget* window, const char* fileName) {
        QApplication::processEvents();
        const QString path = Dir.filePath(QString::fromLatin1(fileName));
        if (window->grab().save(path, "PNG")) {
            std::printf("%s\n", qPrintable(path));
        } else {
            std::fprintf(stderr, "Yazilamadi: %s\n", qPrintable(path));
            Ok = false;
        }
    }
};

bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

// The sign-in dialog: empty, as it opens for the stored demo login, and after a wrong password.
void ShootSignIn(TShotFolder& shots) {
    {
        TAccountLoginForm form;
        form.show();
        shots.Save(&form, "signin-empty.png");
    }
    TAccountLoginForm form;
    form.Prepare();
    form.show();
    shots.Save(&form, "signin.png");
    auto* password = form.findChild<QLineEdit*>(QStringLiteral("edtPassword"));
    QTest::keyClicks(password, QStringLiteral("yanlis"));
    QTest::keyClick(password, Qt::Key_Return);
    if (!WaitUntil([&] { return !form.IsBusy(); })) {
        std::fprintf(stderr, "Giris cevabi gelmedi.\n");
        shots.Ok = false;
    }
    shots.Save(&form, "signin-failed.png");
}

// The main window with the demo plans, the first one selected, once every card has its answer.
void ShootMainWindow(TShotFolder& shots) {
    TMainFormDeps deps = DefaultMainFormDeps();
    deps.EndProgram = [] {};
    TMainForm form(deps);
    form.showNormal();
    form.resize(1280, 800);
    if (!WaitUntil([&] { return !form.QueriesPending() && RunningWorkerCount() == 0; })) {
        std::fprintf(stderr, "Ana pencerenin kartlari dolmadi.\n");
        shots.Ok = false;
    }
    if (auto* plans = form.findChild<QTreeWidget*>(QStringLiteral("ListViewFiles"));
        plans && plans->topLevelItemCount())
        plans->topLevelItem(0)->setSelected(true);
    shots.Save(&form, "main.png");
}

const std::vector<std::function<void(TShotFolder&)>> kWindows = {
    ShootSignIn,
    ShootMainWindow,
};

} // namespace
} // namespace vaultrix

int main(int argc, char** argv) {
    using namespace vaultrix;
    if (argc != 2) {
        std::fprintf(stderr, "Kullanim: vaultrix-screenshots KLASOR\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TShotFolder shots{QDir(QString::fromLocal8Bit(argv[1]))};
    if (!shots.Dir.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "Klasor olusturulamadi: %s\n", argv[1]);
        return 1;
    }
    InitLogger(TAppConfig::Instance().GetConfigDir());
    // Nobody is there to answer a box: it is answered at once, and what it said is printed.
    SetMessageHandler([](const TMessageRequest& request) {
        std::fprintf(stderr, "[%s] %s\n", qPrintable(request.Caption), qPrintable(request.Text));
        return TMessageAnswer::Ok;
    });
    for (const auto& shoot : kWindows)
        shoot(shots);
    WaitForWorkers();
    CloseLogger();
    return shots.Ok ? 0 : 1;
}
