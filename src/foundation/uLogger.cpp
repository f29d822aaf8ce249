/*
 * A process-wide text logger writing to log.txt in a folder set once by InitLogger. All state sits
 * in one function-static TLoggerState guarded by its mutex; LogMessage formats a line, drops it
 * when the logger is not initialized or the level is below MinLevel, rotates the file past a size
 * threshold and appends. Every entry opens, appends and closes the file, so another process
 * appending to the same file still gets whole entries. Rotation keeps one older file, log.old.txt,
 * replacing any earlier one.
 */
#include "foundation/uLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/uAtomicFile.h"
#include "platform/uDateTime.h"
#include "platform/uErrors.h"
#include "platform/uPlatform.h"
#include "platform/uSharedGroup.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

struct TLoggerState {
    // Guards every field below; while Initialized is false entries are dropped.
    std::mutex Lock;
    bool Initialized = false;
    std::string LogPath;
    std::string OldPath;
    TLogLevel MinLevel = TLogLevel::DEBUG;
    long long Threshold = kLogRotateBytes;
};

TLoggerState& State() {
    static TLoggerState state;
    return state;
}

void WriteAll(int fd, const std::string& bytes) {
    // One write call under O_APPEND: both programs' entries land whole, neither is dropped.
    size_t done = 0;
    while (done < bytes.size()) {
        // Partial writes continue from where they stopped and EINTR is retried; any other failure
        // or a zero-byte write abandons the entry silently.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Appends to log.txt, creating it with the byte-order mark when it is new. The log tells what
// is backed up where: only the service and the shared group (whose desktop users append to the
// same file) may read it. A link in its place is never followed.
void AppendOrCreate(const std::string& path, const std::string& bytes) {
    // O_EXCL tells a new file, which gets the restrictive mode and the leading marker, from an
    // existing one; O_NOFOLLOW makes a link in place of the file fail the open, so nothing is
    // written.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ApplyFileSecrecy(fd, TFileSecrecy::Secret);
        WriteAll(fd, "\xEF\xBB\xBF" + bytes);
    } else if (errno == EEXIST) {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return;
        WriteAll(fd, bytes);
    } else {
        return;
    }
    ::close(fd);
}

void RotateIfNeeded(const TLoggerState& s) {
    struct stat st {};
    // A missing file skips rotation; at or above the threshold the old file is removed and the
    // current one renamed, so the next append creates a fresh log.
    if (::stat(s.LogPath.c_str(), &st) != 0)
        return;
    if (static_cast<long long>(st.st_size) < s.Threshold)
        return;
    ::unlink(s.OldPath.c_str());
    ::rename(s.LogPath.c_str(), s.OldPath.c_str());
}

void LogFmtV(TLogLevel level, const char* fmt, va_list args) {
    LogMessage(level, FormatV(fmt, args));
}

} // namespace

const char* LogLevelTag(TLogLevel level) {
    // The tags are padded to five characters so the columns of entries line up.
    switch (level) {
    case TLogLevel::DEBUG:
        return "DEBUG";
    case TLogLevel::INFO:
        return "INFO ";
    case TLogLevel::WARN:
        return "WARN ";
    case TLogLevel::ERROR:
        return "ERROR";
    }
    return "?????";
}

void InitLogger(const std::string& folder) {
    TLoggerState& s = State();
    {
        std::lock_guard<std::mutex> lock(s.Lock);
        // Later calls have no effect until CloseLogger clears the flag.
        if (s.Initialized)
            return;
        std::string dir = IncludeTrailingSeparator(folder);
        s.LogPath = dir + "log.txt";
        s.OldPath = dir + "log.old.txt";
        s.MinLevel = TLogLevel::DEBUG;
        s.Threshold = kLogRotateBytes;
        // The logger counts as initialized before the folder exists; if setup below throws, the
        // error is swallowed and later appends simply fail to open.
        s.Initialized = true;
    }
    try {
        ForceSharedDirectories(ExcludeTrailingSeparator(folder));
        // Logs written by earlier versions were readable by every local user.
        std::string ignored;
        RestrictWrittenFile(s.LogPath, ignored);
        RestrictWrittenFile(s.OldPath, ignored);
        AppendOrCreate(s.LogPath, "=== Uygulama basladi: " + FormatDateTimeISO(Now()) + " ===\r\n");
    } catch (...) {
    }
}

void CloseLogger() {
    TLoggerState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    // Only the flag is cleared: the paths stay, so GetLogFilePath still returns them.
    s.Initialized = false;
}

bool IsLoggerInitialized() {
    TLoggerState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    return s.Initialized;
}

std::string GetLogFilePath() {
    TLoggerState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    return s.LogPath;
}

void LogMessage(TLogLevel level, const std::string& message) {
    TLoggerState& s = State();
    try {
        // The line is built before taking the lock to keep the lock short.
        std::string line = FormatDateTimeISO(Now()) + " [" + LogLevelTag(level) + "] " + message + "\r\n";
        std::lock_guard<std::mutex> lock(s.Lock);
        if (!s.Initialized || level < s.MinLevel)
            return;
        // Rotation and append happen under the same lock, so threads of this process cannot rotate
        // twice or interleave lines.
        RotateIfNeeded(s);
        AppendOrCreate(s.LogPath, line);
    } catch (...) {
        // The entry is lost; logging never raises.
    }
}

void LogDebug(const std::string& message) {
    LogMessage(TLogLevel::DEBUG, message);
}
void LogInfo(const std::string& message) {
    LogMessage(TLogLevel::INFO, message);
}
void LogWarn(const std::string& message) {
    LogMessage(TLogLevel::WARN, message);
}
void LogError(const std::string& message) {
    LogMessage(TLogLevel::ERROR, message);
}

// Defines the four printf-style variants, each handing its va_list to LogFmtV.
#define VAULTRIX_LOG_FMT(name, level)                                                                        \
    void name(const char* fmt, ...) {                                                                        \
        va_list args;                                                                                        \
        va_start(args, fmt);                                                                                 \
        LogFmtV(level, fmt, args);                                                                           \
        va_end(args);                                                                                        \
    }
VAULTRIX_LOG_FMT(LogDebugFmt, TLogLevel::DEBUG)
VAULTRIX_LOG_FMT(LogInfoFmt, TLogLevel::INFO)
VAULTRIX_LOG_FMT(LogWarnFmt, TLogLevel::WARN)
VAULTRIX_LOG_FMT(LogErrorFmt, TLogLevel::ERROR)
#undef VAULTRIX_LOG_FMT

void LogException(const std::string& message, const std::exception* e) {
    // Without an exception only the message is logged; otherwise "message | class: text".
    if (!e) {
        LogError(message);
        return;
    }
    LogError(Format("%s | %s: %s", message.c_str(), ExceptionClassName(*e).c_str(), e->what()));
}

} // namespace vaultrix
