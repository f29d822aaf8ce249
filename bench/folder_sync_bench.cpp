// One folder run against a Drive endpoint: the source folder to the plan folder PLAN_FOLDER_NAME
// below ROOT_ID (created when missing). Prints the wall time and the run's message.
//   VAULTRIX_GOOGLE_API_URL=... VAULTRIX_BENCH_TOKEN=... folder_sync_bench SRC ROOT_ID PLAN_FOLDER_NAME
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "engine/uFolderSync.h"
#include "platform/uDateTime.h"

using namespace vaultrix;

int main(int argc, char** argv) {
    const char* token = std::getenv("VAULTRIX_BENCH_TOKEN");
    if (argc != 4 || !token) {
        std::fprintf(stderr,
                     "usage: VAULTRIX_BENCH_TOKEN=... folder_sync_bench SRC ROOT_ID PLAN_FOLDER_NAME\n");
        return 2;
    }
    try {
        TGoogleAuth auth("bench", "bench", 8080, false);
        TTokenData t;
        t.AccessToken = token;
        t.ExpiresAt = IncSecond(Now(), 3600);
        auth.SetTokenData(t);
        TGoogleDrive drive(auth);
        TBackupPlan plan;
        plan.Name = "FolderBench";
        plan.SourceFolder = argv[1];
        const auto start = std::chrono::steady_clock::now();
        TFolderSyncContext context;
        context.Drive = &drive;
        context.GetPlanDriveFolderID = [&](const TBackupPlan&) {
            return drive.EnsureFolderPath(argv[2], argv[3]);
        };
        context.CheckUploadQuota = [](int64_t, std::string&) { return true; };
        int reports = 0;
        context.Report = [&](const TBackupPlan&, const std::string&, const std::string&, bool,
                             const std::string&) { ++reports; };
        TFolderSync sync(context);
        std::string path, message;
        const bool ok = sync.SyncFolderToDrive(plan, path, message);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("run_seconds=%.3f\n", seconds);
        std::printf("stage_reports=%d\n", reports);
        std::printf("message=%s\n", message.c_str());
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "folder run failed: %s\n", e.what());
        return 1;
    }
}
