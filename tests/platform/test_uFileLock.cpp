#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/uFileLock.h"
#include "support/TestSupport.h"

using namespace vaultrix;

TEST(FileLock, SecondHolderIsBusyUntilTheFirstLetsGo) {
    test::TTempDir dir;
    const std::string path = dir.File("locks/plan.lock"); // folder created on demand
    TFileLock first, second;
    ASSERT_EQ(first.TryLock(path), TLockResult::Acquired);
    EXPECT_EQ(second.TryLock(path), TLockResult::Busy);
    EXPECT_EQ(second.Lock(path, 100), TLockResult::Busy);
    first.Unlock();
    EXPECT_EQ(second.TryLock(path), TLockResult::Acquired);
}

TEST(FileLock, BlockingLockWaitsForTheHolderAndMovesWithItsObject) {
    test::TTempDir dir;
    const std::string path = dir.File("a.lock");
    TFileLock holder;
    ASSERT_EQ(holder.TryLock(path), TLockResult::Acquired);
    TFileLock moved = std::move(holder);
    EXPECT_FALSE(holder.IsLocked());
    EXPECT_TRUE(moved.IsLocked());
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        moved.Unlock();
    });
    TFileLock waiter;
    EXPECT_EQ(waiter.Lock(path), TLockResult::Acquired);
    releaser.join();
}

TEST(FileLock, HeldAcrossProcessesAndFreedWhenTheHolderDies) {
    test::TTempDir dir;
    const std::string path = dir.File("x.lock");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        TFileLock lock;
        char c = lock.TryLock(path) == TLockResult::Acquired ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        pause(); // killed below, lock still held
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    TFileLock mine;
    EXPECT_EQ(mine.TryLock(path), TLockResult::Busy);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(mine.Lock(path, 2000), TLockResult::Acquired);
    close(ready[0]);
    close(ready[1]);
}

TEST(FileLock, UncreatableLockFileFailsWithTheReason) {
    test::TTempDir dir;
    test::WriteAll(dir.File("file"), "x");
    TFileLock lock;
    EXPECT_EQ(lock.TryLock(dir.File("file/sub.lock")), TLockResult::Failed);
    EXPECT_FALSE(lock.ErrorText().empty());
}
