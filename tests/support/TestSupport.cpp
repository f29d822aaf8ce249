#include "support/TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "platform/uPlatform.h"

namespace vaultrix::test {

TTempDir::TTempDir() {
    std::string tmpl = GetTempDir() + "/vaultrix-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    FPath = buf.data();
}

TTempDir::~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
}

TScopedConfigDir::TScopedConfigDir() {
    if (const char* old = std::getenv("VAULTRIX_CONFIG_DIR")) {
        FHadOld = true;
        FOld = old;
    }
    setenv("VAULTRIX_CONFIG_DIR", FDir.Path().c_str(), 1);
    CloseLogger();
    TAppConfig::ResetInstance();
}

TScopedConfigDir::~TScopedConfigDir() {
    CloseLogger();
    TAppConfig::ResetInstance();
    if (FHadOld)
        setenv("VAULTRIX_CONFIG_DIR", FOld.c_str(), 1);
    else
        unsetenv("VAULTRIX_CONFIG_DIR");
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ProgramPath(const std::string& name) {
    return std::string(VAULTRIX_BIN_DIR) + "/" + name;
}
std::string SourcePath(const std::string& relative) {
    return std::string(VAULTRIX_SOURCE_DIR) + "/" + relative;
}

} // namespace vaultrix::test
