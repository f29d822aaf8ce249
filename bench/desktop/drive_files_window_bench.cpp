// How soon the cloud files window shows its first rows over a plan folder of many backup files
// (not part of the test suite; goal: first rows within a second, no window-thread stall over
// 100 ms). Runs offscreen against the cloud emulator with the demo account:
//   build/<dir>/bin/drive_files_window_bench [FILES]   (default 10000)
// Prints the engine's listing time alone, then for the window the time to the first row, to the
// whole list, and the longest stall of the window thread.
#include <QApplication>
#include <QElapsedTimer>
#include <QTreeWidget>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "clouddb/uFirebaseAccountAuth.h"
#include "desktop/MainFormFixture.h"
#include "desktop/frmPlanDriveFiles.h"
#include "desktop/uDesktopWorker.h"
#include "engine/uCloudBackup.h"
#include "foundation/uLogger.h"
#include "platform/uTextUtils.h"

using namespace vaultrix;
using namespace vaultrix::test;

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TScopedConfigDir config;
    TTempDir work;
    TEmulatorFixture emu(DesktopAccountSeed());
    // Drive's own page size for listings (1000); the strict default of 10 is for tests of paging.
    emu.SetPolicies({{"maxPageSize", 1000}, {"shortPages", false}});
    InitLogger(config.Path());
    TAppConfig::Instance().SetClientID(kEmulatorClientId);
    TAppConfig::Instance().SetClientSecret(kEmulatorClientSecret);
    if (!SignInAccount("demo", "demo1234").Success) {
        std::fprintf(stderr, "sign-in failed\n");
        return 1;
    }

    // One real run makes the plan's folder; the rest of the files go straight into it.
    std::filesystem::create_directories(work.File("src"));
    WriteAll(work.File("src/DEMO_0.bak"), "0");
    TBackupPlan plan;
    plan.ID = "{B}";
    plan.Name = "Bench";
    plan.BackupType = "folder";
    plan.Enabled = true;
    plan.SourceFolder = work.File("src");
    plan.DriveSubFolder = "Bench";
    {
        TCloudBackupService engine(TAppConfig::Instance().GetMSSQLBackupConfig());
        std::string path, message;
        if (!engine.BackupPlan(plan, path, message)) {
            std::fprintf(stderr, "plan run failed: %s\n", message.c_str());
            return 1;
        }
    }
    std::string folder;
    for (const auto& f : emu.DriveFiles())
        if (f.value("name", "") == "DEMO_0.bak")
            folder = f["parents"][0].get<std::string>();
    std::filesystem::create_directories(work.File("up"));
    std::vector<std::thread> uploaders;
    const int threads = 4;
    for (int t = 0; t < threads; ++t)
        uploaders.emplace_back([&, t] {
            TGoogleAuth auth(kEmulatorClientId, kEmulatorClientSecret, 8080, false);
            auth.LoadTokens(TAppConfig::Instance().GetGoogleTokenCachePath());
            TGoogleDrive drive(auth);
            for (int i = 1 + t; i < count; i += threads) {
                const std::string path = work.File(Format("up/DEMO_%05d.bak", i));
                WriteAll(path, std::to_string(i));
                if (drive.UploadFile(path, folder).FileID.empty())
                    std::fprintf(stderr, "upload %d failed\n", i);
            }
        });
    for (auto& t : uploaders)
        t.join();
    std::printf("files on Drive: %d\n", count);

    // The engine's listing alone, the reference: what the window waits for before its first row.
    qint64 engineMs = 0;
    {
        QElapsedTimer listing;
        listing.start();
        TCloudBackupService engine(TAppConfig::Instance().GetMSSQLBackupConfig());
        std::vector<TDriveFileInfo> files;
        std::string message;
        engine.ListPlanDriveBackups(plan, files, message);
        engineMs = listing.elapsed();
        std::printf("engine listing of %zu files: %lld ms\n", files.size(), static_cast<long long>(engineMs));
    }

    TEventLoopStallProbe probe;
    probe.Start();
    QElapsedTimer clock;
    clock.start();
    QPointer<TPlanDriveFilesForm> form = TPlanDriveFilesForm::OpenForPlan(plan);
    auto* list = form->findChild<QTreeWidget*>(QStringLiteral("FListView"));
    WaitUntil([&] { return list->topLevelItemCount() > 0; }, 600000);
    const qint64 first = clock.elapsed();
    WaitUntil([&] { return !form->Busy() && list->topLevelItemCount() >= count; }, 600000);
    const qint64 all = clock.elapsed();
    probe.Stop();
    std::printf("first rows after %lld ms, all %d rows after %lld ms, longest window-thread stall %lld ms "
                "(as measured %lld ms)\n",
                static_cast<long long>(first), list->topLevelItemCount(), static_cast<long long>(all),
                static_cast<long long>(probe.MaxStallMs()), static_cast<long long>(probe.RawMaxGapMs()));
    std::printf("window to first rows / engine listing alone: %.2f\n",
                static_cast<double>(first) / static_cast<double>(std::max<qint64>(engineMs, 1)));
    form->close();
    WaitForWorkers();
    return 0;
}
