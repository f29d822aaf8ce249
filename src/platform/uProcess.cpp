#include "platform/uProcess.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/uSharedGroup.h"
#include "platform/uStopSignal.h"
#include "platform/uTextUtils.h"

extern char** environ;

namespace vaultrix {

std::string TProcessResult::Describe() const {
    if (!Started)
        return "Program baslatilamadi: " + StartError;
    if (Stopped)
        return "Islem durdurma istegi ile sonlandirildi.";
    if (TimedOut)
        return "Islem zaman asimina ugradi ve sonlandirildi.";
    if (Signal != 0)
        return Format("Islem %d sinyali ile sonlandi.", Signal);
    return Format("Islem %d cikis kodu ile sonlandi.", ExitCode);
}

namespace {

using Clock = std::chrono::steady_clock;

// Variables a child gets from ours: the locale, time zone and the usual places, nothing else.
// The service identity's password and other secrets stay with us.
bool IsPassedVariable(const std::string& name, const std::vector<std::string>& extraNames) {
    static const char* const kNames[] = {
        "PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "TZ", "TMPDIR", "TERM", "SHELL", "FIREBIRD",
        "FIREBIRD_TMP", "FIREBIRD_LOCK", "FIREBIRD_MSG",
        // the mail script's and sqlcmd's own settings, no secrets
        "SSL_CERT_FILE", "SSL_CERT_DIR", "ODBCSYSINI", "ODBCINI", kChildEnvVariable,
        // a program of ours started by another shares its view of the group
        kSharedGroupEnvVariable};
    for (const char* n : kNames)
        if (name == n)
            return true;
    if (name.rfind("LC_", 0) == 0)
        return true;
    // Ours hold the service identity and the cloud settings: only ever passed explicitly.
    if (name.rfind("VAULTRIX", 0) == 0)
        return false;
    for (const std::string& extra : extraNames) {
        if (!extra.empty() && extra.back() == '*') {
            if (name.rfind(extra.substr(0, extra.size() - 1), 0) == 0)
                return true;
        } else if (name == extra) {
            return true;
        }
    }
    return false;
}

// The administrator's additions: names, a trailing * for a prefix.
std::vector<std::string> ExtraPassedNames() {
    std::vector<std::string> names;
    const char* list = std::getenv(kChildEnvVariable);
    if (!list)
        return names;
    for (std::string name : SplitString(list, ',')) {
        name = Trim(name);
        if (!name.empty())
            names.push_back(name);
    }
    return names;
}

std::vector<std::string> BuildEnvironment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> env;
    std::map<std::string, std::string> overrides(extra.begin(), extra.end());
    const std::vector<std::string> extraNames = ExtraPassedNames();
    for (char** e = environ; e && *e; ++e) {
        std::string item = *e;
        std::string name = item.substr(0, item.find('='));
        if (!overrides.count(name) && IsPassedVariable(name, extraNames))
            env.push_back(item);
    }
    // A name given twice: the later value wins.
    for (size_t i = 0; i < extra.size(); ++i) {
        bool later = false;
        for (size_t j = i + 1; j < extra.size() && !later; ++j)
            later = extra[j].first == extra[i].first;
        if (!later)
            env.push_back(extra[i].first + "=" + extra[i].second);
    }
    return env;
}

std::vector<char*> PointerArray(std::vector<std::string>& items) {
    std::vector<char*> ptrs;
    for (auto& s : items)
        ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    return ptrs;
}

struct TPipe {
    int Read = -1, Write = -1;
    ~TPipe() {
        if (Read >= 0)
            close(Read);
        if (Write >= 0)
            close(Write);
    }
    bool Open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        Read = fds[0];
        Write = fds[1];
        return true;
    }
};

// The program file, found the way execvp would on our search path, resolved before fork so the
// child only calls what is safe there.
std::string ResolveProgram(const std::string& program, int& err) {
    err = 0;
    if (program.find('/') != std::string::npos)
        return program;
    const char* path = std::getenv("PATH");
    err = ENOENT;
    for (const std::string& dir : SplitString(path && *path ? path : "/usr/local/bin:/usr/bin:/bin", ':')) {
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        struct stat st {};
        if (stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (access(candidate.c_str(), X_OK) == 0) {
            err = 0;
            return candidate;
        }
        err = EACCES;
    }
    return {};
}

// Everything the child needs, prepared in the parent: after fork only async-signal-safe calls.
struct TChildSetup {
    std::string Program;
    std::vector<std::string> Args;
    std::vector<std::string> Env;
    std::string WorkingDir;
    int StdIn = -1, StdOut = -1, StdErr = -1; // -1: /dev/null
    bool Detached = false;                    // own session, outlives us
};

void WriteErrno(int fd, int err) {
    ssize_t n = write(fd, &err, sizeof err);
    (void)n;
}

void CloseFrom(int first, int last) {
    if (first > last)
        return;
    if (syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) == 0)
        return;
    // Kernels before close_range: every possible descriptor.
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    for (long fd = first; fd <= last && fd < max; ++fd)
        close(static_cast<int>(fd));
}

[[noreturn]] void ChildMain(const TChildSetup& s, char* const* argv, char* const* envp, int errFd,
                            pid_t parent) {
    // No handler of ours may run here, and the child starts with the usual dispositions.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &dfl, nullptr);
    if (s.Detached) {
        setsid();
    } else {
        // Own group, so a stop reaches the helpers the child starts; killed when we die, even
        // by SIGKILL. A parent that died before the request took effect is checked for too.
        setpgid(0, 0);
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            WriteErrno(errFd, ESRCH);
            _exit(127);
        }
    }
    const int wanted[3] = {s.StdIn, s.StdOut, s.StdErr};
    for (int target = 0; target < 3; ++target) {
        int fd = wanted[target];
        if (fd < 0) {
            fd = open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
            if (fd < 0) {
                WriteErrno(errFd, errno);
                _exit(127);
            }
        }
        // Pipe ends are above 2 (0-2 are always open in our programs), so dup2 never clobbers one
        // still to be placed; dup2 also clears close-on-exec on the copy.
        if (fd != target && dup2(fd, target) < 0) {
            WriteErrno(errFd, errno);
            _exit(127);
        }
        if (fd == target)
            fcntl(fd, F_SETFD, 0);
    }
    // Nothing else of ours reaches the program: libcurl's sockets, lock files, other pipes.
    CloseFrom(3, errFd - 1);
    CloseFrom(errFd + 1, INT_MAX);
    // What a tool writes (a backup, an archive) is private while it writes it, whatever umask the
    // program was started with; files to be shared with the group are widened afterwards.
    umask(077);
    if (!s.WorkingDir.empty() && chdir(s.WorkingDir.c_str()) != 0) {
        WriteErrno(errFd, errno);
        _exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(s.Program.c_str(), argv, envp);
    WriteErrno(errFd, errno);
    _exit(127);
}

// Forks and executes; the pid, or -1 with errno's value in `err`.
pid_t StartChild(TChildSetup& s, int& err) {
    s.Program = ResolveProgram(s.Args[0], err);
    if (err != 0)
        return -1;
    auto argv = PointerArray(s.Args);
    auto envp = PointerArray(s.Env);
    TPipe report;
    if (!report.Open()) {
        err = errno;
        return -1;
    }
    // Our handlers must not run in the child between fork and the reset of dispositions.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(report.Read);
        ChildMain(s, argv.data(), envp.data(), report.Write, parent);
    }
    const int forkErr = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        err = forkErr;
        return -1;
    }
    close(std::exchange(report.Write, -1));
    int childErr = 0;
    ssize_t n;
    while ((n = read(report.Read, &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        err = childErr;
        return -1;
    }
    err = 0;
    return pid;
}

class TChildWaiter {
public:
    TChildWaiter(const TProcessOptions& options, TProcessResult& result, pid_t pid)
        : FOptions(options), FResult(result), FPid(pid) {}

    void AddStream(int fd, bool isStdErr) { FStreams.push_back({fd, isStdErr, false}); }
    // Feeds text to the child through fd (non-blocking, closed by the waiter when done).
    void SetStdIn(int fd, const std::string* text) { FStdInFd = fd, FStdInText = text; }
    ~TChildWaiter() { CloseStdIn(); }
    void Run();

private:
    struct TStream {
        int Fd;
        bool IsStdErr;
        bool Eof;
    };
    void ReadAvailable(int waitMs);
    void WriteStdIn();
    void CloseStdIn();
    bool ReapNoHang();
    void Terminate();
    bool StopWanted() const;

    const TProcessOptions& FOptions;
    TProcessResult& FResult;
    pid_t FPid;
    std::vector<TStream> FStreams;
    int FStdInFd = -1;
    const std::string* FStdInText = nullptr;
    size_t FStdInDone = 0;
    bool FReaped = false;
};

void TChildWaiter::CloseStdIn() {
    if (FStdInFd >= 0)
        close(std::exchange(FStdInFd, -1));
}

// Writes what the pipe takes now. SIGPIPE (the child closed its end) is held back for this
// thread and taken off again, so a child that does not read never ends our process.
void TChildWaiter::WriteStdIn() {
    sigset_t pipeOnly, old, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    bool broken = false;
    while (FStdInDone < FStdInText->size()) {
        ssize_t n = write(FStdInFd, FStdInText->data() + FStdInDone, FStdInText->size() - FStdInDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        if (n <= 0) {
            broken = true;
            break;
        }
        FStdInDone += static_cast<size_t>(n);
    }
    if (broken && !wasPending) {
        const timespec now{0, 0};
        sigtimedwait(&pipeOnly, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (broken || FStdInDone == FStdInText->size())
        CloseStdIn();
}

bool TChildWaiter::StopWanted() const {
    if (FOptions.HonourStopRequest && IsStopRequested())
        return true;
    return FOptions.ShouldStop && FOptions.ShouldStop();
}

void TChildWaiter::ReadAvailable(int waitMs) {
    std::vector<pollfd> fds;
    std::vector<TStream*> owners;
    for (auto& s : FStreams)
        if (!s.Eof) {
            fds.push_back({s.Fd, POLLIN, 0});
            owners.push_back(&s);
        }
    const size_t readers = fds.size();
    if (FStdInFd >= 0)
        fds.push_back({FStdInFd, POLLOUT, 0});
    if (fds.empty()) {
        if (waitMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        return;
    }
    if (poll(fds.data(), fds.size(), waitMs) <= 0)
        return;
    if (fds.size() > readers && (fds[readers].revents & (POLLOUT | POLLERR | POLLHUP)))
        WriteStdIn();
    char buf[65536];
    for (size_t i = 0; i < readers; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            owners[i]->Eof = true;
            continue;
        }
        std::string& target = owners[i]->IsStdErr ? FResult.StdErr : FResult.StdOut;
        size_t room = FOptions.MaxCaptureBytes > target.size() ? FOptions.MaxCaptureBytes - target.size() : 0;
        target.append(buf, std::min(room, static_cast<size_t>(n)));
        if (FOptions.OnOutput)
            FOptions.OnOutput(std::string_view(buf, n), owners[i]->IsStdErr);
    }
}

// Sends the signal to the child's whole process group, so helpers it started go too.
void SignalGroup(pid_t pid, int sig) {
    if (kill(-pid, sig) != 0)
        kill(pid, sig);
}

bool TChildWaiter::ReapNoHang() {
    // Seen without reaping: while the child is a zombie its pid, and so its group id, cannot be
    // taken by another process, so the kill below reaches only what it left behind.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(FPid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != FPid)
        return false;
    kill(-FPid, SIGKILL); // a helper the child started must not outlive it
    int status = 0;
    while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    FReaped = true;
    if (WIFEXITED(status))
        FResult.ExitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        FResult.Signal = WTERMSIG(status);
    return true;
}

void TChildWaiter::Terminate() {
    SignalGroup(FPid, SIGTERM);
    const auto killAt = Clock::now() + std::chrono::milliseconds(FOptions.KillGraceMs);
    bool killed = false;
    while (!ReapNoHang()) {
        if (!killed && Clock::now() >= killAt) {
            SignalGroup(FPid, SIGKILL);
            killed = true;
        }
        ReadAvailable(killed ? 10 : 50);
    }
}

void TChildWaiter::Run() {
    const bool limited = FOptions.TimeLimitMs > 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? FOptions.TimeLimitMs : 0);
    while (!ReapNoHang()) {
        if (StopWanted()) {
            FResult.Stopped = true;
            Terminate();
            break;
        }
        if (limited && Clock::now() >= deadline) {
            FResult.TimedOut = true;
            Terminate();
            break;
        }
        ReadAvailable(100);
    }
    CloseStdIn();
    // The child is gone; take what is left in the pipes without waiting on helpers it may have
    // left behind holding them open.
    for (int round = 0; round < 50; ++round) {
        bool open = false;
        for (auto& s : FStreams)
            open = open || !s.Eof;
        if (!open)
            break;
        ReadAvailable(round == 0 ? 100 : 20);
    }
}

} // namespace

TProcessResult RunProcess(const TProcessOptions& options) {
    TProcessResult result;
    if (options.Args.empty() || options.Args[0].empty()) {
        result.StartError = "Calistirilacak program belirtilmedi.";
        return result;
    }
    TPipe in, out, err;
    if ((options.StdInText && !in.Open()) || (options.CaptureStdOut && !out.Open()) ||
        (options.CaptureStdErr && !err.Open())) {
        result.StartError = std::strerror(errno);
        return result;
    }
    TChildSetup setup;
    setup.Args = options.Args;
    setup.Env = BuildEnvironment(options.ExtraEnv);
    setup.WorkingDir = options.WorkingDir;
    setup.StdIn = in.Read;
    setup.StdOut = out.Write;
    setup.StdErr = err.Write;
    int startErr = 0;
    const pid_t pid = StartChild(setup, startErr);
    if (pid < 0) {
        result.StartError = std::strerror(startErr);
        return result;
    }
    result.Started = true;
    // Our copies of the write ends must go, or the reader never sees the end of the stream.
    if (out.Write >= 0)
        close(std::exchange(out.Write, -1));
    if (err.Write >= 0)
        close(std::exchange(err.Write, -1));
    if (in.Read >= 0)
        close(std::exchange(in.Read, -1));
    TChildWaiter waiter(options, result, pid);
    if (options.StdInText) {
        fcntl(in.Write, F_SETFL, fcntl(in.Write, F_GETFL) | O_NONBLOCK);
        waiter.SetStdIn(std::exchange(in.Write, -1), &*options.StdInText);
    }
    if (out.Read >= 0)
        waiter.AddStream(out.Read, false);
    if (err.Read >= 0)
        waiter.AddStream(err.Read, true);
    waiter.Run();
    return result;
}

bool StartDetached(const std::vector<std::string>& args, std::string& errorText) {
    errorText.clear();
    if (args.empty() || args[0].empty()) {
        errorText = "Calistirilacak program belirtilmedi.";
        return false;
    }
    TChildSetup setup;
    setup.Args = args;
    setup.Env = BuildEnvironment({});
    setup.Detached = true;
    int startErr = 0;
    const pid_t pid = StartChild(setup, startErr);
    if (pid < 0) {
        errorText = std::strerror(startErr);
        return false;
    }
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

} // namespace vaultrix
