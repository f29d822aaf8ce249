// One folder run against a Drive endpoint: the source folder to the plan folder PLAN_FOLDER_NAME
// below ROOT_ID (created when missing). Prints the wall time, the run's message, the bytes the
// process read (/proc/self/io rchar: files, answers and the hash cache) and its peak RSS.
//   VAULTRIX_GOOGLE_API_URL=... VAULTRIX_BENCH_TOKEN=... folder_sync_bench SRC ROOT_ID PLAN_FOLDER_NAME
// VAULTRIX_BENCH_CONCURRENCY: uploads at once (default 1); VAULTRIX_BENCH_RATE: Drive requests
// per second (default 10); VAULTRIX_BENCH_PLAN_ID: keep the plan's hash cache in
// VAULTRIX_CONFIG_DIR (default: no cache).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <sys/resource.h>

#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "engine/uFolderSync.h"
#include "foundation/uRequestPacer.h"
#include "platform/uDateTime.h"
#include "uBenchAuth.h"

using namespace vaultrix;

namespace {

long long ProcIo(const std::string& key) {
    std::ifstream io("/proc/self/io");
    std::string name;
    long long value = 0;
    while (io >> name >> value)
        if (name == key + ":")
            return value;
    return -1;
}

int EnvInt(const char* name, int def) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : def;
}

} // namespace

int main(int argc, char** argv) {
    const char* token = std::getenv("VAULTRIX_BENCH_TOKEN");
    if (argc != 4 || !token) {
        std::fprintf(stderr,
                     "usage: VAULTRIX_BENCH_TOKEN=... folder_sync_bench SRC ROOT_ID PLAN_FOLDER_NAME\n");
        return 2;
    }
    try {
        const auto auth = BenchAuth(token);
        TGoogleDrive drive(*auth);
        TBackupPlan plan;
        plan.Name = "FolderBench";
        plan.SourceFolder = argv[1];
        const char* planID = std::getenv("VAULTRIX_BENCH_PLAN_ID");
        const char* configDir = std::getenv("VAULTRIX_CONFIG_DIR");
        plan.ID = planID ? planID : "";
        const int rate = EnvInt("VAULTRIX_BENCH_RATE", 10);
        DriveRequestPacer().Reset(rate, rate);
        const long long readBefore = ProcIo("rchar");
        const auto start = std::chrono::steady_clock::now();
        TFolderSyncContext context;
        context.Drive = &drive;
        context.GetPlanDriveFolderID = [&](const TBackupPlan&) {
            return drive.EnsureFolderPath(argv[2], argv[3]);
        };
        context.CheckUploadQuota = [](int64_t, std::string&) { return true; };
        context.Concurrency = EnvInt("VAULTRIX_BENCH_CONCURRENCY", 1);
        if (planID && configDir)
            context.HashCacheDir = configDir;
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
        std::printf("read_bytes=%lld\n", ProcIo("rchar") - readBefore);
        struct rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        std::printf("peak_rss_kib=%ld\n", usage.ru_maxrss);
        std::printf("message=%s\n", message.c_str());
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "folder run failed: %s\n", e.what());
        return 1;
    }
}
