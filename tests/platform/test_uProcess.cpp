#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/uPlatform.h"
#include "platform/uProcess.h"
#include "platform/uSharedGroup.h"
#include "platform/uStopSignal.h"
#include "support/TestSupport.h"
#include "support/uParamName.h"
#include "support/uScopedSettings.h"

using namespace vaultrix;
using Clock = std::chrono::steady_clock;

namespace {
TProcessOptions Sh(const std::string& script) {
    TProcessOptions o;
    o.Args = {"/bin/sh", "-c", script};
    o.CaptureStdOut = true;
    o.CaptureStdErr = true;
    return o;
}
long long ElapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}
} // namespace

TEST(Process, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    TProcessOptions o;
    o.Args = {"printf", "%s|", "a b", "$HOME", "; echo hacked", "'q'"};
    o.CaptureStdOut = true;
    auto r = RunProcess(o);
    ASSERT_TRUE(r.Succeeded()) << r.Describe();
    EXPECT_EQ(r.StdOut, "a b|$HOME|; echo hacked|'q'|");
}

TEST(Process, ExitCodeBothStreamsWorkingFolderAndEnvironment) {
    test::TTempDir dir;
    auto o = Sh("pwd; echo \"$VX_A-$VX_B\"; echo oops >&2; exit 7");
    o.WorkingDir = dir.Path();
    o.ExtraEnv = {{"VX_A", "one"}, {"VX_B", "two"}};
    auto r = RunProcess(o);
    EXPECT_TRUE(r.Started);
    EXPECT_TRUE(r.Exited());
    EXPECT_FALSE(r.Succeeded());
    EXPECT_EQ(r.ExitCode, 7);
    EXPECT_EQ(r.StdOut, dir.Path() + "\none-two\n");
    EXPECT_EQ(r.StdErr, "oops\n");
    EXPECT_NE(r.Describe().find("7"), std::string::npos);
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Far more than a pipe buffer on each stream, written interleaved.
    auto o = Sh("i=0; while [ $i -lt 4000 ]; do echo 0123456789012345678901234567890123456789; "
                "echo 9876543210987654321098765432109876543210 >&2; i=$((i+1)); done");
    auto r = RunProcess(o);
    ASSERT_TRUE(r.Succeeded()) << r.Describe();
    EXPECT_EQ(r.StdOut.size(), 4000u * 41);
    EXPECT_EQ(r.StdErr.size(), 4000u * 41);
}

TEST(Process, MissingProgramReportsNotStartedWithTheReason) {
    TProcessOptions o;
    o.Args = {"/nonexistent/vaultrix-no-such-tool"};
    auto r = RunProcess(o);
    EXPECT_FALSE(r.Started);
    EXPECT_FALSE(r.StartError.empty());
    EXPECT_NE(r.Describe().find("baslatilamadi"), std::string::npos);
    EXPECT_FALSE(RunProcess(TProcessOptions{}).Started);
}

TEST(Process, ShouldStopEndsTheChildAndItsHelpers) {
    test::TTempDir dir;
    // The grandchild would write the marker if it outlived the stop.
    auto o = Sh("(sleep 2; echo late > '" + dir.File("marker") + "') & sleep 30");
    auto t0 = Clock::now();
    std::atomic<bool> stop{false};
    o.ShouldStop = [&] { return stop.load(); };
    std::jthread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    auto r = RunProcess(o);
    t.join();
    EXPECT_TRUE(r.Stopped);
    EXPECT_FALSE(r.Succeeded());
    EXPECT_LT(ElapsedMs(t0), 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(std::ifstream(dir.File("marker")).good());
}

TEST(Process, TimeLimitAndSigkillAfterTheGrace) {
    auto o = Sh("trap '' TERM; sleep 30");
    o.TimeLimitMs = 200;
    o.KillGraceMs = 300;
    auto t0 = Clock::now();
    auto r = RunProcess(o);
    EXPECT_TRUE(r.TimedOut);
    EXPECT_EQ(r.Signal, 9);
    EXPECT_LT(ElapsedMs(t0), 5000);
}

TEST(Process, ProcessWideStopRequestIsHonouredUnlessSwitchedOff) {
    ResetStopRequest();
    RequestStop();
    auto r = RunProcess(Sh("sleep 30"));
    EXPECT_TRUE(r.Stopped);
    auto o = Sh("echo ok");
    o.HonourStopRequest = false;
    auto r2 = RunProcess(o);
    ResetStopRequest();
    EXPECT_TRUE(r2.Succeeded());
    EXPECT_EQ(r2.StdOut, "ok\n");
}

TEST(Process, StartDetachedDoesNotWait) {
    test::TTempDir dir;
    std::string err;
    // The child goes on only once the parent has the call back; a call that waited for the child
    // would see it give up after ten seconds instead.
    const std::string go = dir.File("go"), out = dir.File("out");
    ASSERT_TRUE(StartDetached({"/bin/sh", "-c",
                               "i=0; while [ ! -e '" + go +
                                   "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); "
                                   "done; if [ -e '" +
                                   go + "' ]; then echo done; else echo waited; fi > '" + out + "'"},
                              err))
        << err;
    test::WriteAll(go, "");
    for (int i = 0; i < 300 && test::ReadAll(out).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(test::ReadAll(out), "done\n");
    EXPECT_FALSE(StartDetached({"/nonexistent/tool"}, err));
    EXPECT_FALSE(err.empty());
}

TEST(Process, StandardInputTextReachesTheChildWhole) {
    // More than a pipe holds, so the text goes in while the child reads it.
    std::string text;
    for (int i = 0; text.size() < (1u << 20); ++i)
        text += std::to_string(i) + " gizli\n";
    TProcessOptions o;
    o.Args = {"python3", "-c", "import sys; sys.stdout.buffer.write(sys.stdin.buffer.read())"};
    o.CaptureStdOut = true;
    o.StdInText = text;
    auto r = RunProcess(o);
    ASSERT_TRUE(r.Succeeded()) << r.Describe();
    EXPECT_EQ(r.StdOut, text);

    // Without text the child's input is empty.
    auto quiet = RunProcess(Sh("cat; echo end"));
    EXPECT_EQ(quiet.StdOut, "end\n");
}

TEST(Process, AChildThatNeverReadsItsInputIsNoError) {
    // With SIGPIPE at its default action a broken pipe would end the test program itself.
    auto previous = std::signal(SIGPIPE, SIG_DFL);
    auto o = Sh("exit 3");
    o.StdInText = std::string(1 << 20, 'x');
    auto r = RunProcess(o);
    auto closed = Sh("exec 0<&-; sleep 0.2; exit 4");
    closed.StdInText = std::string(1 << 20, 'y');
    auto r2 = RunProcess(closed);
    std::signal(SIGPIPE, previous);
    EXPECT_TRUE(r.Exited());
    EXPECT_EQ(r.ExitCode, 3);
    EXPECT_EQ(r2.ExitCode, 4);
}

namespace {

bool ProcessGone(pid_t pid) {
    // Gone, or a zombie nobody reaps yet: either way it runs no more.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty())
        return true;
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool WaitGone(pid_t pid, int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (ProcessGone(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ProcessGone(pid);
}

pid_t ReadPid(const std::string& path, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 50) {
        const std::string text = test::ReadAll(path);
        if (!text.empty() && text.back() == '\n')
            return static_cast<pid_t>(std::stol(text));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// A child that starts a helper which ignores SIGTERM, writes the helper's pid and then ends
// as `how` says.
TProcessOptions HelperStarter(const std::string& pidFile, const std::string& how) {
    return Sh("(trap '' TERM; sleep 300) & echo $! > " + pidFile + "; " + how);
}

} // namespace

// An attacker's view of a child: a socket and a file the parent has open without close-on-exec,
// and the service's secrets in the parent's environment, must not reach it.
TEST(Process, ChildGetsNoDescriptorOfOursAndOnlyAShortEnvironment) {
    test::TTempDir dir;
    const int sock = socket(AF_INET, SOCK_STREAM, 0); // no SOCK_CLOEXEC, as a careless library would
    const int file = open(dir.File("marker").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(sock, 0);
    ASSERT_GE(file, 0);
    test::TScopedEnv password("VAULTRIX_FIREBASE_PASSWORD", "servis-parolasi");
    test::TScopedEnv iscPassword("ISC_PASSWORD", "masterkey");
    test::TScopedEnv extra("STANDIN_EXTRA_NAME", "passed");
    test::TScopedEnv lcTime("LC_TIME", "C");
    TProcessOptions o;
    o.Args = {"python3", "-c",
              "import os\n"
              "for fd in sorted(os.listdir('/proc/self/fd')):\n"
              "    try: print('fd', fd, os.readlink('/proc/self/fd/' + fd))\n"
              "    except OSError: pass\n"
              "for k in sorted(os.environ): print('env', k + '=' + os.environ[k])\n"};
    o.ExtraEnv = {{"EXPLICIT_ONE", "yes"}, {"VAULTRIX_MAIL_TIMEOUT_SECONDS", "5"}};
    o.CaptureStdOut = o.CaptureStdErr = true;
    TProcessResult r = RunProcess(o);
    close(sock);
    close(file);
    ASSERT_TRUE(r.Succeeded()) << r.Describe() << r.StdErr;
    struct TCase {
        std::string Text;
        bool Present;
    };
    const std::string marker = dir.File("marker");
    const TCase cases[] = {
        {"socket:", false},
        {marker, false},
        {"fd 0 ", true},
        {"servis-parolasi", false},
        {"ISC_PASSWORD", false},
        {"env PATH=", true},
        {"env LC_TIME=C", true},
        {"env EXPLICIT_ONE=yes", true},
        {"env VAULTRIX_MAIL_TIMEOUT_SECONDS=5", true},
        {"env STANDIN_EXTRA_NAME=passed", true}, // named in the pass-through list of the tests
        // a program of ours sees the group its parent sees (the tests name one the machine lacks)
        {"env " + std::string(kSharedGroupEnvVariable) + "=" + std::getenv(kSharedGroupEnvVariable), true},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(r.StdOut.find(c.Text) != std::string::npos, c.Present) << c.Text << "\n" << r.StdOut;
    // Only 0-2 and the folder listing itself.
    int descriptors = 0;
    for (size_t at = r.StdOut.find("fd "); at != std::string::npos; at = r.StdOut.find("\nfd ", at + 1))
        ++descriptors;
    EXPECT_LE(descriptors, 4) << r.StdOut;
}

TEST(Process, AVaultrixNameInThePassThroughListIsStillNotPassed) {
    test::TScopedEnv list(kChildEnvVariable, "VAULTRIX_*,V*");
    test::TScopedEnv password("VAULTRIX_FIREBASE_PASSWORD", "servis-parolasi");
    TProcessResult r = RunProcess(Sh("env"));
    EXPECT_EQ(r.StdOut.find("servis-parolasi"), std::string::npos) << r.StdOut;
}

// However the child ends, a helper it left in its group (one that ignores SIGTERM too) goes.
class ProcessHelpers : public ::testing::TestWithParam<const char*> {};

TEST_P(ProcessHelpers, AHelperTheChildStartedDoesNotOutliveIt) {
    test::TTempDir dir;
    TProcessOptions o = HelperStarter(dir.File("pid"), GetParam());
    o.TimeLimitMs = 1500;
    o.KillGraceMs = 300;
    TProcessResult r = RunProcess(o);
    ASSERT_TRUE(r.Started);
    const pid_t helper = ReadPid(dir.File("pid"), 100);
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(WaitGone(helper, 2000)) << "helper " << helper << " still runs";
}

INSTANTIATE_TEST_SUITE_P(Ends, ProcessHelpers,
                         ::testing::Values("exit 0",                  // ends by itself, helper in background
                                           "trap '' TERM; sleep 300", // time limit, SIGTERM ignored
                                           "sleep 300"),              // time limit, SIGTERM obeyed
                         [](const auto& info) { return vaultrix::test::ParamName(info.param); });

// The program that started the child is killed outright (SIGKILL: no clean-up of its own runs):
// the child goes with it.
TEST(Process, AChildDiesWithItsParentEvenWhenTheParentIsKilled) {
    test::TTempDir dir;
    const pid_t runner = fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
        TProcessOptions o;
        o.Args = {"/bin/sh", "-c", "echo $$ > " + dir.File("pid") + "; trap '' TERM; sleep 300"};
        RunProcess(o);
        _exit(0);
    }
    const pid_t child = ReadPid(dir.File("pid"));
    ASSERT_GT(child, 0);
    kill(runner, SIGKILL);
    int status = 0;
    waitpid(runner, &status, 0);
    EXPECT_TRUE(WaitGone(child)) << "child " << child << " still runs";
}

// Started from a shell or cron (umask 022): what a tool writes, a backup or an archive, is not
// open to other local users while it is being written.
TEST(Process, WhatAChildWritesIsPrivateWhateverOurUmask) {
    test::TTempDir dir;
    test::TScopedUmask shell(022);
    auto r = RunProcess(Sh("echo yedek > '" + dir.Path() + "/out.bak'; mkdir '" + dir.Path() + "/sub'"));
    ASSERT_TRUE(r.Succeeded()) << r.StdErr;
    EXPECT_EQ(test::FileMode(dir.Path() + "/out.bak"), 0600u);
    EXPECT_EQ(test::FileMode(dir.Path() + "/sub"), 0700u);
}
