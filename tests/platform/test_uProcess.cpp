#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "platform/uProcess.h"
#include "platform/uStopSignal.h"
#include "support/TestSupport.h"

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
    std::thread t([&] {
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
    auto t0 = Clock::now();
    ASSERT_TRUE(StartDetached({"/bin/sh", "-c", "sleep 0.2; echo done > '" + dir.File("out") + "'"}, err))
        << err;
    EXPECT_LT(ElapsedMs(t0), 150);
    for (int i = 0; i < 50 && test::ReadAll(dir.File("out")).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(test::ReadAll(dir.File("out")), "done\n");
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
