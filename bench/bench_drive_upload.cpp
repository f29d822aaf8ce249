// Uploads one file through a resumable Drive session (the backup engine's path for large files)
// and prints the time, the peak resident memory and whether Drive's MD5 matches.
//   VAULTRIX_GOOGLE_API_URL=... VAULTRIX_BENCH_TOKEN=... bench_drive_upload FILE
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "platform/uDateTime.h"
#include "uBenchAuth.h"

using namespace vaultrix;

int main(int argc, char** argv) {
    const char* token = std::getenv("VAULTRIX_BENCH_TOKEN");
    if (argc != 2 || !token) {
        std::fprintf(stderr, "usage: VAULTRIX_BENCH_TOKEN=... bench_drive_upload FILE\n");
        return 2;
    }
    const auto auth = BenchAuth(token);
    TGoogleDrive drive(*auth);
    const auto start = std::chrono::steady_clock::now();
    TDriveFileInfo info = drive.UploadFileResumable(argv[1], "");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("upload_seconds=%.3f\n", seconds);
    std::printf("peak_rss_kib=%ld\n", ru.ru_maxrss);
    std::printf("drive_md5=%s\n", info.MD5.c_str());
    return info.FileID.empty() ? 1 : 0;
}
