/*
 * Checks TRequestPacer on a simulated clock: a burst that starts at once, a steady rate after it,
 * halving on each rate-limit answer down to a floor, doubling back after quiet spells, and a stop
 * signal that ends a wait. The last case runs against the Drive emulator to show that 429 and 403
 * rateLimitExceeded answers to any Drive request slow the process-wide DriveRequestPacer, while a
 * 403 with another reason leaves it alone.
 */
#include <gtest/gtest.h>

#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "foundation/uRequestPacer.h"
#include "support/TestSupport.h"
#include "support/uEmulatorFixture.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// A pacer on a clock that moves only when the pacer waits.
struct TPacedClock {
    int64_t NowMs = 0;
    int Waits = 0;
    void Attach(TRequestPacer& pacer) {
        // The wait callback moves the fake clock by exactly the requested time and returns false,
        // meaning not stopped; otherwise the clock never moves.
        pacer.SetClock([this] { return NowMs; },
                       [this](int64_t ms) {
                           NowMs += ms;
                           ++Waits;
                           return false;
                       });
    }
    // The clock time `count` starts take.
    int64_t Starts(TRequestPacer& pacer, int count) {
        const int64_t start = NowMs;
        for (int i = 0; i < count; ++i)
            pacer.Acquire();
        return NowMs - start;
    }
};

} // namespace

TEST(RequestPacer, BurstThenSteadyRateSlowedByRateLimitsAndRecovering) {
    // Both values 10: the numbers below show a burst of 10 starts and 10 starts per second after
    // it.
    TRequestPacer pacer(10, 10);
    TPacedClock clock;
    clock.Attach(pacer);
    EXPECT_EQ(clock.Starts(pacer, 10), 0) << "a burst goes at once";
    // Once the burst is used up, 30 starts at 10 per second take about 3000 ms.
    EXPECT_NEAR(clock.Starts(pacer, 30), 3000, 50);

    pacer.OnRateLimited();
    EXPECT_DOUBLE_EQ(pacer.CurrentRate(), 5);
    // Halved to 5 per second with the burst emptied, 10 starts take about 10 / 5 = 2 s.
    EXPECT_NEAR(clock.Starts(pacer, 10), 2000, 50) << "no burst left after a rate-limit answer";
    for (int i = 0; i < 10; ++i)
        pacer.OnRateLimited();
    // Ten more halvings would go far below the floor, so the rate holds at 10 × kMinFactor.
    EXPECT_DOUBLE_EQ(pacer.CurrentRate(), 10 * TRequestPacer::kMinFactor) << "never to a standstill";

    // Each quiet spell doubles the rate back.
    clock.NowMs += TRequestPacer::kRecoveryMs;
    // One start after a kRecoveryMs gap with no rate-limit answer doubles the rate once.
    clock.Starts(pacer, 1);
    EXPECT_DOUBLE_EQ(pacer.CurrentRate(), 10 * TRequestPacer::kMinFactor * 2);
    // A gap of four recovery spells brings the rate back to the configured 10.
    clock.NowMs += 4 * TRequestPacer::kRecoveryMs;
    clock.Starts(pacer, 1);
    EXPECT_DOUBLE_EQ(pacer.CurrentRate(), 10);
}

TEST(RequestPacer, AStopEndsTheWait) {
    TRequestPacer pacer(1, 1);
    int waits = 0;
    pacer.SetClock([] { return int64_t{0}; },
                   [&waits](int64_t) {
                       ++waits;
                       return true;
                   });
    pacer.Acquire();
    pacer.Acquire(); // the clock never moves: only the stop lets it through
    // One wait call only: its true return ends Acquire's wait at once.
    EXPECT_EQ(waits, 1);
}

// Google's "slow down" (429, or 403 rateLimitExceeded) to any Drive request slows every Drive
// request of the process.
TEST(RequestPacer, DriveRateLimitAnswersSlowTheProcessPacer) {
    TScopedConfigDir config;
    TEmulatorFixture emu;
    TGoogleAuth auth(kEmulatorClientId, kEmulatorClientSecret, 0, false);
    TTokenData token;
    token.RefreshToken = kEmulatorRefreshToken;
    auth.SetTokenData(token);
    TGoogleDrive drive(auth);
    for (const int status : {429, 403}) {
        // Each round resets the process pacer to 8; the single injected fault is answered, the
        // listing still succeeds, and the rate halves to 4.
        TScopedDrivePacerRate rate(8, 8);
        emu.InjectFault({{"kind", "status"}, {"status", status}, {"count", 1}, {"path", "/drive/v3/files"}});
        std::vector<TDriveFileInfo> files;
        EXPECT_TRUE(drive.TryListFiles(emu.RootFolderId(), files));
        EXPECT_DOUBLE_EQ(DriveRequestPacer().CurrentRate(), 4) << status;
    }
    // Other refusals are no reason to slow down.
    TScopedDrivePacerRate rate(8, 8);
    // A 403 with reason "forbidden" is a refusal, not a request to slow down, so the rate stays 8.
    emu.InjectFault({{"kind", "status"}, {"status", 403}, {"reason", "forbidden"}, {"count", 1}});
    std::vector<TDriveFileInfo> files;
    drive.TryListFiles(emu.RootFolderId(), files);
    EXPECT_DOUBLE_EQ(DriveRequestPacer().CurrentRate(), 8);
}
