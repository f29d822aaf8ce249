#include <QObject>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>

#include "desktop/uDesktopWorker.h"
#include "support/desktop/uDesktopTestSupport.h"

namespace vaultrix {
namespace {

TEST(DesktopWorker, ResultReachesTheWindowThreadAndIsDroppedWhenTheWindowIsGone) {
    auto window = std::make_unique<QObject>();
    int delivered = 0;
    RunInBackground<int>(
        window.get(), [] { return 42; }, [&](int value) { delivered = value; });
    ASSERT_TRUE(test::WaitUntil([&] { return delivered == 42; }));

    // The window closes while its work still runs: the result must not reach it.
    bool late = false;
    std::atomic<bool> release{false};
    RunInBackground<int>(
        window.get(),
        [&] {
            while (!release)
                std::this_thread::yield();
            return 1;
        },
        [&](int) { late = true; });
    window.reset();
    release = true;
    WaitForWorkers();
    EXPECT_FALSE(late);
}

} // namespace
} // namespace vaultrix

namespace vaultrix {
namespace {

// The probe must still see a window thread that blocks, while the reference thread ticks on.
TEST(StallProbe, SeesABlockedWindowThread) {
    test::TEventLoopStallProbe probe;
    probe.Start();
    test::WaitUntil([] { return false; }, 50);
    QThread::msleep(1000);
    test::WaitUntil([] { return false; }, 50);
    probe.Stop();
    // Well past the 100 ms the windows are held to, even when the reference thread was held up
    // for a while on a loaded machine and part of the gap is excused.
    EXPECT_GT(probe.MaxGapMs(), 300);
    EXPECT_GT(probe.MaxStallMs(), 300);
    EXPECT_GE(probe.RawMaxGapMs(), 1000);
}

} // namespace
} // namespace vaultrix
