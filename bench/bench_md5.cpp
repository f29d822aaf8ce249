// MD5 of a file read in 8 MiB blocks, the way an upload hashes its chunks; prints time and digest.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/uCrypto.h"

using namespace vaultrix;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_md5 FILE\n");
        return 2;
    }
    int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    std::vector<char> buffer(8388608);
    const auto start = std::chrono::steady_clock::now();
    TMd5 md5;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0)
            return 1;
        if (n == 0)
            break;
        md5.Update(buffer.data(), static_cast<size_t>(n));
    }
    const std::string hex = md5.FinalHex();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    std::printf("md5_seconds=%.3f\n", seconds);
    std::printf("md5=%s\n", hex.c_str());
    return 0;
}
