#pragma once
// The shared log.txt of both programs: "yyyy-mm-dd hh:nn:ss [LEVEL] message" lines, rotated to
// log.old.txt at 2 MiB. Logging never raises.
#include <exception>
#include <string>

namespace vaultrix {

enum class TLogLevel { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

inline constexpr long long kLogRotateBytes = 2097152;

// Only the first call has effect (until CloseLogger).
void InitLogger(const std::string& folder);
void CloseLogger();
bool IsLoggerInitialized();
std::string GetLogFilePath();

// Exactly five characters: "DEBUG", "INFO ", "WARN ", "ERROR"; "?????" otherwise.
const char* LogLevelTag(TLogLevel level);

void LogMessage(TLogLevel level, const std::string& message);
void LogDebug(const std::string& message);
void LogInfo(const std::string& message);
void LogWarn(const std::string& message);
void LogError(const std::string& message);
void LogDebugFmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogInfoFmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogWarnFmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogErrorFmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// At ERROR: "message | ClassName: what", or the message alone without an exception.
void LogException(const std::string& message, const std::exception* e);
inline void LogException(const std::string& message, const std::exception& e) {
    LogException(message, &e);
}

} // namespace vaultrix
