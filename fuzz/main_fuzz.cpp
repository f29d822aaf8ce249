// One libFuzzer program per target of uFuzzTargets, chosen by VAULTRIX_FUZZ_TARGET at build time.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "uFuzzTargets.h"

namespace {

const vaultrix::fuzz::TFuzzTarget* Target = nullptr;
std::string WorkDir;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Target = vaultrix::fuzz::FindFuzzTarget(VAULTRIX_FUZZ_TARGET);
    if (!Target) {
        std::fprintf(stderr, "no fuzz target %s\n", VAULTRIX_FUZZ_TARGET);
        std::exit(2);
    }
    // In memory when the machine allows it: every input is written to a file.
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/vaultrix-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        std::exit(2);
    WorkDir = tmpl;
    // Nothing may reach the real configuration folder or a cloud.
    ::setenv("VAULTRIX_CONFIG_DIR", WorkDir.c_str(), 1);
    ::setenv("VAULTRIX_FIREBASE_DB_URL", "http://192.0.2.1", 1);
    ::setenv("VAULTRIX_FIREBASE_AUTH_URL", "http://192.0.2.1", 1);
    ::setenv("VAULTRIX_GOOGLE_OAUTH_URL", "http://192.0.2.1", 1);
    ::setenv("VAULTRIX_GOOGLE_API_URL", "http://192.0.2.1", 1);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(WorkDir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(WorkDir, ec))
        std::filesystem::remove_all(entry.path(), ec);
    Target->Run(std::string_view(reinterpret_cast<const char*>(data), size), WorkDir);
    return 0;
}
