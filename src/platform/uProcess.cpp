#include "platform/uProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "foundation/uTextUtils.h"
#include "platform/uStopSignal.h"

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

std::vector<std::string> BuildEnvironment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> env;
    std::map<std::string, std::string> overrides(extra.begin(), extra.end());
    for (char** e = environ; e && *e; ++e) {
        std::string item = *e;
        std::string name = item.substr(0, item.find('='));
        if (!overrides.count(name))
            env.push_back(item);
    }
    for (const auto& [name, value] : extra)
        env.push_back(name + "=" + value);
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

// Spawn attributes shared by both starters: default signal handling and an empty mask in the
// child, whatever the parent set up for itself.
struct TSpawnSetup {
    posix_spawn_file_actions_t Actions;
    posix_spawnattr_t Attr;
    TSpawnSetup() {
        posix_spawn_file_actions_init(&Actions);
        posix_spawnattr_init(&Attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGCHLD, SIGQUIT})
            sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&Attr, &none);
        posix_spawnattr_setsigdefault(&Attr, &defaults);
    }
    ~TSpawnSetup() {
        posix_spawn_file_actions_destroy(&Actions);
        posix_spawnattr_destroy(&Attr);
    }
};

void SetFlags(TSpawnSetup& s, short flags) {
    posix_spawnattr_setflags(&s.Attr, flags);
}

// Sends the signal to the child's whole process group, so helpers it started go too.
void SignalChild(pid_t pid, int sig) {
    if (kill(-pid, sig) != 0)
        kill(pid, sig);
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

bool TChildWaiter::ReapNoHang() {
    int status = 0;
    pid_t r = waitpid(FPid, &status, WNOHANG);
    if (r != FPid)
        return false;
    FReaped = true;
    if (WIFEXITED(status))
        FResult.ExitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        FResult.Signal = WTERMSIG(status);
    return true;
}

void TChildWaiter::Terminate() {
    SignalChild(FPid, SIGTERM);
    const auto killAt = Clock::now() + std::chrono::milliseconds(FOptions.KillGraceMs);
    while (!ReapNoHang()) {
        if (Clock::now() >= killAt) {
            SignalChild(FPid, SIGKILL);
            int status = 0;
            while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
            }
            FReaped = true;
            if (WIFEXITED(status))
                FResult.ExitCode = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                FResult.Signal = WTERMSIG(status);
            return;
        }
        ReadAvailable(50);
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
    TSpawnSetup setup;
    if (options.StdInText)
        posix_spawn_file_actions_adddup2(&setup.Actions, in.Read, 0);
    else
        posix_spawn_file_actions_addopen(&setup.Actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.CaptureStdOut)
        posix_spawn_file_actions_adddup2(&setup.Actions, out.Write, 1);
    else
        posix_spawn_file_actions_addopen(&setup.Actions, 1, "/dev/null", O_WRONLY, 0);
    if (options.CaptureStdErr)
        posix_spawn_file_actions_adddup2(&setup.Actions, err.Write, 2);
    else
        posix_spawn_file_actions_addopen(&setup.Actions, 2, "/dev/null", O_WRONLY, 0);
    if (!options.WorkingDir.empty())
        posix_spawn_file_actions_addchdir_np(&setup.Actions, options.WorkingDir.c_str());
    // Own process group, so a stop reaches the helpers the child starts.
    SetFlags(setup, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&setup.Attr, 0);

    std::vector<std::string> args = options.Args;
    std::vector<std::string> env = BuildEnvironment(options.ExtraEnv);
    auto argv = PointerArray(args);
    auto envp = PointerArray(env);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &setup.Actions, &setup.Attr, argv.data(), envp.data());
    if (rc != 0) {
        result.StartError = std::strerror(rc);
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
    TSpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.Actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.Actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.Actions, 2, "/dev/null", O_WRONLY, 0);
    SetFlags(setup, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    std::vector<std::string> copy = args;
    std::vector<std::string> env = BuildEnvironment({});
    auto argv = PointerArray(copy);
    auto envp = PointerArray(env);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &setup.Actions, &setup.Attr, argv.data(), envp.data());
    if (rc != 0) {
        errorText = std::strerror(rc);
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
