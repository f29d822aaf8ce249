// Draws each window of the desktop program into a PNG file of the folder given, offscreen, on
// the configuration folder and cloud the environment names (scripts/screenshots.sh sets them up
// with the emulator and the demo account). Each window adds one function to kWindows.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QThread>
#include <QTreeWidget>
#include <cstdio>
#include <functional>
#include <vector>

#include "desktop/frmAccountLogin.h"
#include "desktop/frmMain.h"
#include "desktop/frmPlanMonitor.h"
#include "desktop/frmSQLTaskEdit.h"
#include "desktop/frmSettings.h"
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

// The plan editor, once for each backup type, filled as an operator would fill it.
void ShootPlanEditor(TShotFolder& shots) {
    TBackupPlan sql;
    sql.Name = "Gece SQL yedegi";
    sql.BackupType = "sql";
    sql.DatabaseName = "Stok2025;Stok2026;Muhasebe;Personel";
    sql.TempDirectory = "/srv/yedek/sql";
    sql.DriveSubFolder = "Merkez";
    sql.Enabled = sql.AutoRun = sql.UseCompression = sql.EnableDifferential = true;
    sql.UseRarEncryption = true;
    sql.RarPassword = "ornek";
    sql.RarSplitVolumeMB = 1024;
    sql.UploadRetryCount = 2;
    sql.LocalBackupRetentionDays = 7;
    sql.FailedFileRetentionHours = 24;
    sql.FullBackupIntervalMinutes = 10080;
    sql.ScheduleType = "weekly";
    sql.ScheduleTime = "02:00";
    sql.WeeklyDays = "2,4,6";
    TBackupPlan folder = sql;
    folder.Name = "Belgeler";
    folder.BackupType = "folder";
    folder.SourceFolder = "/srv/belgeler";
    folder.ScheduleType = "periodic";
    folder.IntervalMinutes = 120;
    TBackupPlan firebird = sql;
    firebird.Name = "Muhasebe Firebird";
    firebird.BackupType = "firebird";
    firebird.DatabaseName = "/var/lib/firebird/data/muhasebe.fdb";
    firebird.TempDirectory = "/srv/yedek/fbk";
    firebird.ScheduleType = "daily";
    firebird.ScheduleTime = "23:30";
    const struct {
        const TBackupPlan* Plan;
        const char* File;
    } shots_[] = {
        {&sql, "editor-sql.png"}, {&folder, "editor-folder.png"}, {&firebird, "editor-firebird.png"}};
    for (const auto& shot : shots_) {
        TSQLTaskEditForm form;
        form.LoadPlan(*shot.Plan);
        form.resize(1150, 1200); // tall enough to show the whole scrolling area at once
        form.show();
        shots.Save(&form, shot.File);
    }
}

// Every page of the settings window, as it opens on the demo configuration.
void ShootSettings(TShotFolder& shots) {
    TSettingsForm form;
    form.show();
    WaitUntil([&] { return !form.IsBusy(); });
    auto* pages = form.findChild<QTabWidget*>(QStringLiteral("PageControl"));
    const char* const files[] = {"settings-cloud.png", "settings-sql.png", "settings-firebird.png",
                                 "settings-plans.png", "settings-service.png"};
    for (int i = 0; pages && i < pages->count() && i < 5; ++i) {
        pages->setCurrentIndex(i);
        if (i == 3) // the plan page with its first plan shown
            if (auto* list = form.findChild<QListWidget*>(QStringLiteral("lbPlans")); list && list->count())
                list->setCurrentRow(0);
        shots.Save(&form, files[i]);
    }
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

// The plan monitor on the demo plans, the first one selected, once its reads have answered.
void ShootPlanMonitor(TShotFolder& shots) {
    TPlanMonitorForm form;
    form.show();
    if (!WaitUntil([&] { return form.DataRefreshCount() > 0 && form.ServiceRefreshCount() > 0; })) {
        std::fprintf(stderr, "Monitor penceresi dolmadi.\n");
        shots.Ok = false;
    }
    shots.Save(&form, "monitor.png");
}

const std::vector<std::function<void(TShotFolder&)>> kWindows = {
    ShootSignIn,
    ShootMainWindow,
    ShootPlanEditor,
    ShootSettings,
    ShootPlanMonitor,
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
