// vaultrixctl on a real pseudo-terminal: the password prompt leaves the terminal as it found it.
#include <gtest/gtest.h>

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

// `vaultrixctl account login demo` with the pseudo-terminal as its controlling terminal.
pid_t StartLoginOnTerminal(int slave, const std::string& configDir) {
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
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    execle(program.c_str(), program.c_str(), "account", "login", "demo", static_cast<char*>(nullptr),
           envp.data());
    _exit(127);
}

} // namespace

TEST(CtlPasswordPrompt, ASignalDuringThePromptGivesTheEchoBack) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        TTempDir config;
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ASSERT_TRUE(EchoOn(slave));
        pid_t pid = StartLoginOnTerminal(slave, config.Path());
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
