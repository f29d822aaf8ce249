// vaultrixctl on a real pseudo-terminal: the password prompt leaves the terminal as it found it.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

using namespace vaultrix::test;

namespace {

bool EchoOn(int terminal) {
    termios t{};
    return tcgetattr(terminal, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// vaultrixctl with the pseudo-terminal as its controlling terminal.
pid_t StartOnTerminal(int slave, const std::string& configDir, std::vector<std::string> args) {
    std::string program = ProgramPath("vaultrixctl");
    std::vector<std::string> env = {"VAULTRIX_CONFIG_DIR=" + configDir, "PATH=/usr/bin:/bin"};
    for (const auto& [name, value] : RefusedCloudEnv())
        env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // A terminal's program starts with default signal handling, whatever the test runner inherited
    // (nohup ignores SIGHUP, for one).
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT})
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    std::vector<char*> argv = {program.data()};
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
}

// Waits until the terminal output holds `text` and the echo is off (the prompt is up and its
// input is no longer flushed); what was read is added to `seen`.
bool WaitForQuietPrompt(int master, int slave, const std::string& text, std::string& seen) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        char buffer[256];
        if (poll(&p, 1, 10) > 0) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0)
                seen.append(buffer, static_cast<size_t>(n));
        }
        if (seen.find(text) != std::string::npos && !EchoOn(slave))
            return true;
    }
    return false;
}

// Everything the program writes until it ends (its last output may come just before the end).
std::string ReadUntilExit(int master, pid_t pid, int& status) {
    std::string seen;
    bool ended = false;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        char buffer[256];
        if (poll(&p, 1, 50) > 0) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) {
                seen.append(buffer, static_cast<size_t>(n));
                continue;
            }
        }
        if (ended)
            return seen;
        ended = waitpid(pid, &status, WNOHANG) == pid;
    }
}

} // namespace

TEST(CtlPasswordPrompt, ASignalDuringThePromptGivesTheEchoBack) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        TTempDir config;
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ASSERT_TRUE(EchoOn(slave));
        pid_t pid = StartOnTerminal(slave, config.Path(), {"account", "login", "demo"});
        ASSERT_GT(pid, 0);

        // The prompt is up once the echo is off.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (EchoOn(slave) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(EchoOn(slave)) << "the prompt never switched the echo off";

        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_TRUE(EchoOn(slave));
        close(master);
        close(slave);
    }
}

// The password to hash is asked twice without echo: a typo would lock the customer out, and
// nothing typed may show on the screen.
TEST(CtlPasswordPrompt, HashPasswordAsksTwiceWithoutEcho) {
    const struct {
        const char* Second;
        int Code;
        const char* Shown;
    } cases[] = {{"Gizli-ş1", 0, "pbkdf2-sha256$600000$"}, {"Gizli-s1", 1, "Hata: sifreler ayni degil."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Second);
        TTempDir config;
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        pid_t pid = StartOnTerminal(slave, config.Path(), {"account", "hash-password"});
        ASSERT_GT(pid, 0);
        std::string seen;
        ASSERT_TRUE(WaitForQuietPrompt(master, slave, "Sifre: ", seen)) << seen;
        ASSERT_EQ(write(master, "Gizli-ş1\n", strlen("Gizli-ş1\n")),
                  static_cast<ssize_t>(strlen("Gizli-ş1\n")));
        ASSERT_TRUE(WaitForQuietPrompt(master, slave, "Sifre (tekrar): ", seen)) << seen;
        const std::string second = std::string(c.Second) + "\n";
        ASSERT_EQ(write(master, second.data(), second.size()), static_cast<ssize_t>(second.size()));
        int status = 0;
        seen += ReadUntilExit(master, pid, status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.Code) << status << seen;
        EXPECT_NE(seen.find(c.Shown), std::string::npos) << seen;
        EXPECT_EQ(seen.find("Gizli"), std::string::npos) << seen;
        EXPECT_TRUE(EchoOn(slave));
        close(master);
        close(slave);
    }
}
