#pragma once
// The one process runner: an argument vector started without a shell, standard streams to
// /dev/null or captured through pipes, and a wait that honours stop requests and time limits.
// A child gets no descriptor of ours above 2 and a short environment (the locale, time zone,
// PATH, HOME, TMPDIR and the like, the names listed in VAULTRIX_CHILD_ENV, then ExtraEnv).
// It runs in a process group of its own and is killed when the thread that started it dies;
// when it ends, whatever is left in its group is killed too.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vaultrix {

// Comma-separated names of further variables children may have (a trailing * for a prefix),
// e.g. for a tool that needs its own settings. Names beginning with VAULTRIX are never passed.
inline constexpr const char* kChildEnvVariable = "VAULTRIX_CHILD_ENV";

struct TProcessOptions {
    // Args[0] is the program: a path, or a bare name looked up on the search path.
    std::vector<std::string> Args;
    std::string WorkingDir;                                    // empty: the caller's folder
    std::vector<std::pair<std::string, std::string>> ExtraEnv; // added to (or replacing in) the short list
    // Written to the child's standard input through a pipe, which is then closed (the way to
    // hand a child a secret: unlike its arguments, no other user can read it); otherwise the
    // child reads /dev/null. A child that stops reading early is no error.
    std::optional<std::string> StdInText;
    bool CaptureStdOut = false; // otherwise /dev/null
    bool CaptureStdErr = false; // otherwise /dev/null
    // Called with each chunk as it arrives (captured streams only), on the waiting thread.
    std::function<void(std::string_view chunk, bool isStdErr)> OnOutput;
    // Polled about every 100 ms while the child runs; true stops the child.
    std::function<bool()> ShouldStop;
    bool HonourStopRequest = true;             // the process-wide stop request also stops the child
    long long TimeLimitMs = 0;                 // 0: no limit
    long long KillGraceMs = 3000;              // SIGTERM first, SIGKILL after this grace
    size_t MaxCaptureBytes = 16 * 1024 * 1024; // per stream; the rest is dropped
};

struct TProcessResult {
    bool Started = false;
    std::string StartError; // the system's reason when the program could not be started
    int ExitCode = -1;      // valid when it exited by itself
    int Signal = 0;         // the signal that ended it, 0 when it exited
    bool Stopped = false;   // ended by us on a stop request
    bool TimedOut = false;  // ended by us when the time limit passed
    std::string StdOut;
    std::string StdErr;

    bool Exited() const { return Started && Signal == 0 && !Stopped && !TimedOut; }
    bool Succeeded() const { return Exited() && ExitCode == 0; }
    // A short Turkish description of how the process ended, for messages and the log.
    std::string Describe() const;
};

// Runs the program and waits for it; never raises for the child's own failures.
TProcessResult RunProcess(const TProcessOptions& options);

// Starts the program in a new session with its streams on /dev/null and the same short
// environment, and does not wait for it (a helper thread reaps it); it outlives us. False with the system's
// reason when it could not be started.
bool StartDetached(const std::vector<std::string>& args, std::string& errorText);

} // namespace vaultrix
