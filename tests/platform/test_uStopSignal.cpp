/*
 * Checks the process-wide stop request, which is shared by the whole test program. A wait with no
 * request runs to its timeout. A request from another thread, or from a SIGTERM, SIGINT or SIGHUP
 * handler, ends a wait early and stays set until a reset clears it. The fixture resets before and
 * after each test so a request cannot leak into the next test.
 */
#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

#include "platform/uStopSignal.h"
#include "support/uParamName.h"

using namespace vaultrix;
using Clock = std::chrono::steady_clock;

namespace {
struct StopSignalTest : ::testing::Test {
    void SetUp() override { ResetStopRequest(); }
    void TearDown() override { ResetStopRequest(); }
};
long long ElapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}
} // namespace

TEST_F(StopSignalTest, WaitRunsToItsTimeoutWithoutAStop) {
    auto t0 = Clock::now();
    EXPECT_FALSE(WaitForStopOrTimeout(150));
    // The bound is 140 ms rather than 150, so a wait that ends a few milliseconds short of its
    // timeout still passes.
    EXPECT_GE(ElapsedMs(t0), 140);
    EXPECT_FALSE(IsStopRequested());
}

TEST_F(StopSignalTest, RequestFromAnotherThreadEndsALongWaitAtOnce) {
    auto t0 = Clock::now();
    std::jthread t([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        RequestStop();
    });
    EXPECT_TRUE(WaitForStopOrTimeout(30000));
    t.join();
    EXPECT_LT(ElapsedMs(t0), 2000);
    EXPECT_TRUE(WaitForStopOrTimeout(30000)) << "a stop stays requested";
}

TEST_F(StopSignalTest, SigtermThroughTheHandlerRequestsStop) {
    InstallStopSignalHandlers();
    raise(SIGTERM);
    EXPECT_TRUE(IsStopRequested());
    ResetStopRequest();
    EXPECT_FALSE(IsStopRequested());
    EXPECT_FALSE(WaitForStopOrTimeout(10)) << "reset drains the wake-up";
    // The handlers stay installed after the test, so the default actions are put back by hand;
    // otherwise a later SIGTERM or SIGINT would only set the stop request instead of ending the
    // test program.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
}

// A closed terminal or SSH session (SIGHUP) stops a run as cleanly as SIGTERM and Ctrl-C.
class StopSignalKinds : public StopSignalTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalKinds, EachStopSignalRequestsStop) {
    InstallStopSignalHandlers();
    raise(GetParam());
    EXPECT_TRUE(IsStopRequested());
    ResetStopRequest();
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        signal(s, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalKinds, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) {
                             return vaultrix::test::ParamName(sigabbrev_np(info.param));
                         });
