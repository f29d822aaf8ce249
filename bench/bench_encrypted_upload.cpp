// Uploads one file through the Drive client's resumable path, in clear or encrypted with a fresh
// key, prints the time and the size Drive holds, and deletes the file again.
//   VAULTRIX_GOOGLE_API_URL=... VAULTRIX_BENCH_TOKEN=... bench_encrypted_upload FILE clear|encrypted
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "foundation/uContentCipher.h"
#include "platform/uDateTime.h"
#include "platform/uPlatform.h"
#include "uBenchAuth.h"

using namespace vaultrix;

int main(int argc, char** argv) {
    const char* token = std::getenv("VAULTRIX_BENCH_TOKEN");
    const std::string mode = argc == 3 ? argv[2] : "";
    if (!token || (mode != "clear" && mode != "encrypted")) {
        std::fprintf(stderr, "usage: VAULTRIX_BENCH_TOKEN=... bench_encrypted_upload FILE clear|encrypted\n");
        return 2;
    }
    const auto auth = BenchAuth(token);
    TGoogleDrive drive(*auth);
    if (mode == "encrypted")
        drive.SetContentKey(TContentKey::Generate(), true);
    const auto start = std::chrono::steady_clock::now();
    const TDriveFileInfo info = drive.UploadFileResumable(argv[1], "");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    const int64_t expected = mode == "encrypted" ? EncryptedSize(FileSize(argv[1])) : FileSize(argv[1]);
    std::printf("upload_seconds=%.3f\n", seconds);
    std::printf("peak_rss_kib=%ld\n", ru.ru_maxrss);
    std::printf("cpu_seconds=%.3f\n", static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                                          (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6);
    std::printf("drive_size=%lld expected_size=%lld\n", static_cast<long long>(info.Size),
                static_cast<long long>(expected));
    if (info.FileID.empty())
        std::fprintf(stderr, "upload failed: %s\n", drive.LastError().Message.c_str());
    else
        drive.DeleteFile(info.FileID); // the next round needs the room
    return info.FileID.empty() || info.Size != expected ? 1 : 0;
}
