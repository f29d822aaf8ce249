/*
 * Opens files read-only and streams their bytes in blocks into an MD5 or a keyed content digest.
 * Every hash or size call first builds a TSharedReadFile, whose constructor opens the file, asks
 * the process-wide held-open probe and checks for a regular file, so a failure raises before any
 * byte is read. The probe is one std::function guarded by one mutex, which SetFileHeldProbe swaps.
 */
#include "engine/uFileHasher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "foundation/uContentCipher.h"
#include "platform/uCrypto.h"
#include "platform/uErrors.h"

namespace vaultrix {

namespace {

std::mutex gProbeLock;
TFileHeldProbe gHeldProbe;

// The lock is held while the probe runs, so SetFileHeldProbe cannot replace it mid-call; an empty
// probe yields false.
bool IsHeldByAnotherProgram(const std::string& path) {
    std::lock_guard<std::mutex> guard(gProbeLock);
    return gHeldProbe && gHeldProbe(path);
}

// Read-only descriptor; other programs may keep reading and writing the file meanwhile.
class TSharedReadFile {
public:
    // With an expected identity the open is left to OpenListedFile; without one the path is opened
    // directly, and ENOENT or ENOTDIR become the not-found message.
    explicit TSharedReadFile(const std::string& path, const TFileIdentity* expected) : FPath(path) {
        if (expected) {
            FFd = OpenListedFile(path, *expected);
            FinishOpen(path);
            return;
        }
        FFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (FFd < 0) {
            const int err = errno;
            if (err == ENOENT || err == ENOTDIR)
                throw EVaultrixError("Dosya bulunamadı: " + path);
            throw EVaultrixError("Dosya acilamadi: " + path + ": " + std::strerror(err));
        }
        FinishOpen(path);
    }
    ~TSharedReadFile() {
        if (FFd >= 0)
            ::close(FFd);
    }
    TSharedReadFile(const TSharedReadFile&) = delete;
    TSharedReadFile& operator=(const TSharedReadFile&) = delete;

    int64_t Size() const { return FSize; }
    // Bytes read into buffer, 0 at the end; raises on a read error.
    size_t Read(char* buffer, size_t len) {
        for (;;) {
            // A read interrupted by a signal (EINTR) is retried; any other error raises with the
            // path.
            ssize_t n = ::read(FFd, buffer, len);
            if (n >= 0)
                return static_cast<size_t>(n);
            if (errno != EINTR)
                throw EVaultrixError("Dosya okunamadi: " + FPath + ": " + std::strerror(errno));
        }
    }
    void AdviseSequential() const { ::posix_fadvise(FFd, 0, 0, POSIX_FADV_SEQUENTIAL); }

private:
    // The held-open probe and the kind and size of what was opened.
    void FinishOpen(const std::string& path) {
        // A throwing constructor runs no destructor, so the descriptor is closed here before each
        // throw.
        if (IsHeldByAnotherProgram(path)) {
            ::close(FFd);
            FFd = -1;
            throw EVaultrixError("Dosya acilamadi: " + path +
                                 ": The process cannot access the file because it is being used by "
                                 "another process.");
        }
        struct stat st {};
        if (::fstat(FFd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(FFd);
            FFd = -1;
            throw EVaultrixError("Dosya acilamadi: " + path + ": normal bir dosya degil");
        }
        FSize = st.st_size;
    }

    std::string FPath;
    int FFd = -1;
    int64_t FSize = 0;
};

} // namespace

TFileHeldProbe SetFileHeldProbe(TFileHeldProbe probe) {
    std::lock_guard<std::mutex> guard(gProbeLock);
    // After the swap the argument holds the old probe, which is returned so the caller can put it
    // back later.
    std::swap(gHeldProbe, probe);
    return probe;
}

namespace {

// Feeds the whole file to `update` in blocks.
template <typename F> void ReadWholeFile(const std::string& path, const TFileIdentity* expected, F update) {
    TSharedReadFile file(path, expected);
    file.AdviseSequential();
    // Small files need no large buffer; big ones are read in fixed blocks, whatever their size.
    const size_t block = static_cast<size_t>(std::max<int64_t>(
        4096, std::min<int64_t>(file.Size() + 1, static_cast<int64_t>(kFileHashBlockSize))));
    std::unique_ptr<char[]> buffer(new char[block]);
    for (;;) {
        const size_t n = file.Read(buffer.get(), block);
        // Reading stops at the first zero-byte read, not at the size fstat gave.
        if (n == 0)
            break;
        update(buffer.get(), n);
    }
}

} // namespace

std::string HashFileMD5(const std::string& path, const TFileIdentity* expected) {
    TMd5 md5;
    ReadWholeFile(path, expected, [&md5](const char* data, size_t n) { md5.Update(data, n); });
    return md5.FinalHex();
}

std::string HashFileContentDigest(const std::string& path, const TContentKey& key,
                                  const TFileIdentity* expected) {
    TContentDigest digest(key);
    ReadWholeFile(path, expected, [&digest](const char* data, size_t n) { digest.Update(data, n); });
    return digest.FinalHex();
}

int64_t ReadableFileSize(const std::string& path, const TFileIdentity* expected) {
    // The file is opened only for its checks and its fstat size; the temporary closes the
    // descriptor at the end of the statement.
    return TSharedReadFile(path, expected).Size();
}

} // namespace vaultrix
