/*
 * Exercises the advisory lock on a file in a locks folder: exclusive holding between objects,
 * threads and processes, timed and blocking waits, and release on Unlock, on a move or when the
 * holding process dies. Later cases check the modes of the lock folder and files it makes,
 * including ones left with wider modes. They also check that the folder above is left unchanged.
 * Run as root, they check that another local user can neither hold a lock nor plant the lock
 * folder.
 */
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/uAtomicFile.h"
#include "platform/uFileLock.h"
#include "platform/uSharedGroup.h"
#include "support/TestSupport.h"
#include "support/uScopedSettings.h"

using namespace vaultrix;

TEST(FileLock, SecondHolderIsBusyUntilTheFirstLetsGo) {
    test::TTempDir dir;
    const std::string path = dir.File("locks/plan.lock"); // folder created on demand
    TFileLock first, second;
    // Two objects in one process exclude each other, so holding is tied to the object, not just
    // the process.
    ASSERT_EQ(first.TryLock(path), TLockResult::Acquired);
    EXPECT_EQ(second.TryLock(path), TLockResult::Busy);
    // Lock with a 100 ms limit gives up with Busy rather than Failed while the holder keeps the
    // lock.
    EXPECT_EQ(second.Lock(path, 100), TLockResult::Busy);
    first.Unlock();
    EXPECT_EQ(second.TryLock(path), TLockResult::Acquired);
}

TEST(FileLock, BlockingLockWaitsForTheHolderAndMovesWithItsObject) {
    test::TTempDir dir;
    const std::string path = dir.File("locks/a.lock");
    TFileLock holder;
    ASSERT_EQ(holder.TryLock(path), TLockResult::Acquired);
    TFileLock moved = std::move(holder);
    EXPECT_FALSE(holder.IsLocked());
    EXPECT_TRUE(moved.IsLocked());
    // Set just before the holder lets go: a waiter that got the lock earlier did not wait.
    std::atomic<bool> releasing{false};
    std::jthread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        releasing = true;
        moved.Unlock();
    });
    TFileLock waiter;
    // With no time limit, Lock blocks until the releaser's Unlock about 150 ms later.
    EXPECT_EQ(waiter.Lock(path), TLockResult::Acquired);
    EXPECT_TRUE(releasing);
    releaser.join();
}

TEST(FileLock, HeldAcrossProcessesAndFreedWhenTheHolderDies) {
    test::TTempDir dir;
    const std::string path = dir.File("locks/x.lock");
    // The pipe lets the child report that it holds the lock before the parent probes it.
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
    // SIGKILL leaves the child no chance to unlock, and waitpid reaps it, so the lock must be
    // freed by its death alone.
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
    // The path runs through a regular file, so the lock file cannot be made, and the result is
    // Failed with a reason rather than Busy.
    EXPECT_EQ(lock.TryLock(dir.File("file/sub.lock")), TLockResult::Failed);
    EXPECT_FALSE(lock.ErrorText().empty());
}

namespace {

// A configuration folder every local user may enter, as /var/lib/Vaultrix usually is.
void OpenToEveryone(const std::string& folder) {
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
}

} // namespace

TEST(FileLock, LockFolderAndLockFilesAreClosedToOtherUsersEvenAfterAnEarlierVersion) {
    // With umask 022, new files and folders stay readable by others unless TryLock narrows them,
    // which the mode checks below rely on.
    test::TScopedUmask umask(022);
    struct Case {
        const char* Name;
        bool EarlierLayout; // locks 0755 with 0664 lock files, as earlier versions left them
    } cases[] = {{"fresh", false}, {"earlier layout", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TTempDir dir;
        OpenToEveryone(dir.Path());
        const std::string path = LockFilePath(dir.Path(), "plan_{A1}.lock");
        EXPECT_EQ(path, dir.File("locks/plan_{A1}.lock"));
        // The earlier layout pre-creates the folder and file with wider modes, so TryLock must
        // tighten existing ones, not only set modes when it creates them.
        if (c.EarlierLayout) {
            ASSERT_EQ(mkdir(dir.File("locks").c_str(), 0755), 0);
            test::WriteAll(path, "");
            ASSERT_EQ(chmod(path.c_str(), 0664), 0);
        }
        TFileLock lock;
        ASSERT_EQ(lock.TryLock(path), TLockResult::Acquired) << lock.ErrorText();
        EXPECT_EQ(test::FileMode(dir.File("locks")), SharedFolderMode());
        EXPECT_EQ(test::FileMode(path), SecretFileMode());
    }
}

// The folder above the lock folder may be anyone's (the machine's /tmp, a user's home): a lock
// leaves it and its files as they were, with the shared group present or not.
TEST(FileLock, TheFolderAboveTheLockFolderIsNeverChanged) {
    // Runs once without and once with a shared group set to the caller's own group, since either
    // may change how the lock folder is made.
    for (bool grouped : {false, true}) {
        SCOPED_TRACE(grouped ? "shared group present" : "no shared group");
        test::TScopedSharedGroup shared(grouped ? std::optional<gid_t>(getegid()) : std::nullopt);
        test::TTempDir dir;
        ASSERT_EQ(chmod(dir.Path().c_str(), 01777), 0);
        test::WriteAll(dir.File("own.txt"), "x");
        ASSERT_EQ(chmod(dir.File("own.txt").c_str(), 0600), 0);
        TFileLock lock;
        ASSERT_EQ(lock.TryLock(dir.File("locks/a.lock")), TLockResult::Acquired) << lock.ErrorText();
        EXPECT_EQ(test::FileMode(dir.Path()), 01777u);
        EXPECT_EQ(test::FileMode(dir.File("own.txt")), 0600u);
        EXPECT_EQ(test::FileMode(dir.File("locks")), SharedFolderMode());
    }
}

TEST(FileLock, ALocalUserCanNeitherCreateNorOpenAPlansLockFileSoCannotHoldIt) {
    // Acting as another user needs root, so without it the case is skipped rather than failed.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    for (bool lockFileExists : {true, false}) {
        SCOPED_TRACE(lockFileExists ? "lock file made by an earlier run" : "no lock file yet");
        test::TTempDir dir;
        OpenToEveryone(dir.Path());
        const std::string path = LockFilePath(dir.Path(), "plan_{A1}.lock");
        {
            TFileLock earlier;
            ASSERT_EQ(earlier.TryLock(path), TLockResult::Acquired);
        }
        if (!lockFileExists)
            ASSERT_EQ(unlink(path.c_str()), 0);
        // RunUnprivileged runs the lambda as an ordinary user and returns its text. One string
        // reports the lock result, an open of the existing lock file and a create of a new one in
        // the locks folder.
        const std::string seen = test::RunUnprivileged([&] {
            TFileLock lock;
            const TLockResult result = lock.TryLock(path);
            const int opened = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            const int created =
                open(dir.File("locks/plan_{B2}.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            std::string out = result == TLockResult::Acquired ? "held"
                              : result == TLockResult::Busy   ? "busy"
                                                              : "failed";
            out += opened >= 0 ? " opened" : " not opened";
            out += created >= 0 ? " created" : " not created";
            return out;
        });
        EXPECT_EQ(seen, "failed not opened not created");
        // The service's own account can still lock after the other user's attempts.
        TFileLock service;
        EXPECT_EQ(service.TryLock(path), TLockResult::Acquired);
    }
}

TEST(FileLock, ALockFolderPlantedByAnotherUserIsRefusedAndNothingIsMadeInIt) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant another user's folder";
    // kNobody serves as the other user who owns the planted folders.
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* Name;
        // Plant prepares the locks path before TryLock: a folder owned by another user, a link to
        // one, or a link to a folder of our own, and all three must be refused.
        std::function<void(const test::TTempDir&)> Plant;
    } cases[] = {{"another user's folder",
                  [](const test::TTempDir& d) {
                      ASSERT_EQ(mkdir(d.File("locks").c_str(), 0777), 0);
                      ASSERT_EQ(chown(d.File("locks").c_str(), kNobody, kNobody), 0);
                  }},
                 {"a link to another user's folder",
                  [](const test::TTempDir& d) {
                      ASSERT_EQ(symlink(d.File("elsewhere").c_str(), d.File("locks").c_str()), 0);
                  }},
                 {"a link to a folder of ours", [](const test::TTempDir& d) {
                      ASSERT_EQ(mkdir(d.File("ours").c_str(), 0700), 0);
                      ASSERT_EQ(symlink(d.File("ours").c_str(), d.File("locks").c_str()), 0);
                  }}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TTempDir dir;
        // elsewhere is a world-writable folder of the other user and is the target of the first
        // link. chmod is repeated because mkdir's mode is narrowed by the umask.
        ASSERT_EQ(mkdir(dir.File("elsewhere").c_str(), 0777), 0);
        ASSERT_EQ(chmod(dir.File("elsewhere").c_str(), 0777), 0);
        ASSERT_EQ(chown(dir.File("elsewhere").c_str(), kNobody, kNobody), 0);
        c.Plant(dir);
        TFileLock lock;
        EXPECT_EQ(lock.TryLock(LockFilePath(dir.Path(), "account.lock")), TLockResult::Failed);
        EXPECT_FALSE(lock.ErrorText().empty());
        // Nothing may be made through the planted path or at either link target.
        for (const char* folder : {"locks", "elsewhere", "ours"})
            EXPECT_FALSE(std::filesystem::exists(dir.File(std::string(folder) + "/account.lock"))) << folder;
        EXPECT_EQ(test::FileMode(dir.File("elsewhere")), 0777u); // the stranger's folder is left alone
    }
}
