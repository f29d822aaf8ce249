/*
 * Writes, reads and copies local files through POSIX calls and sets their permission modes.
 * WriteFileAtomic writes a mkstemp file in the target's folder, syncs it, renames it over the
 * target and syncs the folder. ApplyFileSecrecy is the shared step that gives a descriptor mode
 * 0644 or a secret mode, using the shared group when SharedGroupId returns one. On failure,
 * functions either raise EVaultrixError with strerror text or return false with a reason.
 */
#include "platform/uAtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/uErrors.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// Reads errno itself, so it must be called before anything else can change errno.
std::string SysError(const std::string& what, const std::string& path) {
    return what + ": " + path + " (" + std::strerror(errno) + ")";
}

// Loops because write may accept fewer bytes than asked. An interrupted call is retried; any other
// error returns false with errno set.
bool WriteAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Makes the rename itself durable; failures are ignored because the file data is already synced.
void SyncFolder(const std::string& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

void ApplyFileSecrecy(int fd, TFileSecrecy secrecy) {
    // A file with a second name may be a file elsewhere that someone linked into a folder they
    // may write (the shared folder): it is left as it is.
    struct stat st {};
    // A failed fstat also leaves the mode unchanged.
    if (::fstat(fd, &st) != 0 || st.st_nlink > 1)
        return;
    if (secrecy == TFileSecrecy::Public) {
        ::fchmod(fd, 0644);
        return;
    }
    // With the shared group present, the service (root) and the desktop users in that group
    // can both read and write the secret files; without it only the owner can.
    if (const std::optional<gid_t> shared = SharedGroupId()) {
        // If the group change fails, control falls through to 0600 rather than granting group
        // access.
        if (::fchown(fd, static_cast<uid_t>(-1), *shared) == 0) {
            ::fchmod(fd, 0660);
            return;
        }
    }
    ::fchmod(fd, 0600);
}

unsigned SecretFileMode() {
    return SharedGroupId() ? 0660 : 0600;
}

void CreateSecretFile(const std::string& path) {
    // O_EXCL with O_NOFOLLOW refuses any existing name, links included. Mode 0600 keeps the file
    // private until ApplyFileSecrecy runs.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw EVaultrixError(SysError("Dosya olusturulamadi", path));
    ApplyFileSecrecy(fd, TFileSecrecy::Secret);
    ::close(fd);
}

bool RestrictWrittenFile(const std::string& path, std::string& error) {
    // O_NONBLOCK: a FIFO planted under the name must not hang the service.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok)
        error = std::strerror(errno);
    else if (!S_ISREG(st.st_mode)) {
        ok = false;
        error = "normal bir dosya degil";
    } else {
        ApplyFileSecrecy(fd, TFileSecrecy::Secret);
        // Re-reads the mode and succeeds only when no bit for others remains. This also catches a
        // file skipped for having several links.
        ok = ::fstat(fd, &st) == 0 && (st.st_mode & 0007) == 0;
        if (!ok)
            error = "izinler daraltilamadi";
    }
    ::close(fd);
    return ok;
}

void WriteFileAtomic(const std::string& path, std::string_view bytes, TFileSecrecy secrecy) {
    std::string dir = ExtractFileDir(path);
    // The temporary file stays in the target's folder so that rename works within one filesystem.
    std::string tmpl = JoinPath(dir.empty() ? "." : dir, "." + ExtractFileName(path) + ".tmp.XXXXXX");
    // mkstemp rewrites the XXXXXX in place, so it needs a writable NUL-terminated copy.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data()); // created 0600 before any byte is written
    if (fd < 0)
        throw EVaultrixError(SysError("Dosya yazilamadi", path));
    std::string tmpPath(name.data());
    ApplyFileSecrecy(fd, secrecy);
    bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
    // Saved before close can change errno, so the message names the write or fsync failure.
    int savedErrno = errno;
    ok = (::close(fd) == 0) && ok;
    // On any failure the temporary file is removed and the target is left untouched. If only the
    // rename failed, its errno is the one reported.
    if (!ok || ::rename(tmpPath.c_str(), path.c_str()) != 0) {
        if (ok)
            savedErrno = errno;
        ::unlink(tmpPath.c_str());
        errno = savedErrno;
        throw EVaultrixError(SysError("Dosya yazilamadi", path));
    }
    SyncFolder(dir);
}

// Reads to end of file in 64 KiB blocks. After a read error bytes may hold a partial prefix while
// false is returned.
bool ReadFileBytes(const std::string& path, std::string& bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bytes.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

void CopyFileNoOverwrite(const std::string& from, const std::string& to, TFileSecrecy secrecy) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw EVaultrixError(SysError("Dosya kopyalanamadi", from));
    // O_EXCL makes the copy fail rather than overwrite an existing target.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        throw EVaultrixError(SysError("Dosya kopyalanamadi", to));
    }
    ApplyFileSecrecy(out, secrecy);
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A read of 0 means end of file and success; a negative read means failure.
            ok = n == 0;
            break;
        }
        if (!WriteAll(out, std::string_view(buf, static_cast<size_t>(n)))) {
            ok = false;
            break;
        }
    }
    ok = (::close(out) == 0) && ok;
    ::close(in);
    // A failed copy is unlinked, so no partial target remains.
    if (!ok) {
        ::unlink(to.c_str());
        throw EVaultrixError(SysError("Dosya kopyalanamadi", to));
    }
}

} // namespace vaultrix
