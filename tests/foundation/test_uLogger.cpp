/*
 * Drives the process-wide logger through InitLogger, the Log* calls and CloseLogger. It checks the
 * banner and line layout of a fresh log, rotation into log.old.txt at kLogRotateBytes, the form of
 * exception lines, and that entries logged while no logger is open are dropped. It also checks
 * appends from two processes and the file mode of the log and its old copy, including a link put
 * in the log's place. The logger is global, so every case starts and ends with it closed and
 * cannot write into another case's folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include "foundation/uLogger.h"
#include "platform/uAtomicFile.h"
#include "platform/uErrors.h"
#include "platform/uPlatform.h"
#include "support/TestSupport.h"

using namespace vaultrix;
using vaultrix::test::ReadAll;
using vaultrix::test::WriteAll;

namespace {

class LoggerTest : public ::testing::Test {
protected:
    // Closing before each case makes "before init is dropped" meaningful, since a logger left open
    // by an earlier case would write that line.
    void SetUp() override { CloseLogger(); }
    void TearDown() override { CloseLogger(); }
    test::TTempDir FDir;
    std::string Log() const { return FDir.File("log.txt"); }
};

} // namespace

TEST_F(LoggerTest, NewLogHasMarkBannerAndAlignedTags) {
    InitLogger(FDir.Path());
    LogInfo("bir");
    LogWarnFmt("%s %d", "iki", 2);
    LogDebug("uc");
    LogError("dort");
    std::string text = ReadAll(Log());
    // rfind at position 0 is a prefix check: the file opens with the UTF-8 byte order mark and
    // then the start banner as its first CRLF-terminated line.
    ASSERT_EQ(text.rfind("\xEF\xBB\xBF=== Uygulama basladi: ", 0), 0u);
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(INFO |WARN |DEBUG|ERROR)\] .*)");
    std::vector<std::string> lines;
    // Skips the banner line. Every later entry is split on CRLF, the line ending the logger
    // writes.
    size_t pos = text.find("\r\n") + 2;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    // Four entries, the DEBUG one included, so nothing filters out the debug level here.
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& l : lines)
        EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_NE(lines[0].find("[INFO ] bir"), std::string::npos);
    EXPECT_NE(lines[1].find("[WARN ] iki 2"), std::string::npos);
    // A level outside the enum gets a five-character placeholder, the same width as the real tags
    // the regex expects.
    EXPECT_STREQ(LogLevelTag(static_cast<TLogLevel>(9)), "?????");
}

TEST_F(LoggerTest, RotatesAtExactlyTwoMebibytes) {
    struct Case {
        long long Size;
        bool Rotates;
    } cases[] = {{kLogRotateBytes, true}, {kLogRotateBytes - 1, false}};
    for (const auto& c : cases) {
        CloseLogger();
        test::TTempDir dir;
        InitLogger(dir.Path());
        // The file is filled after InitLogger, so the size is checked when an entry is written,
        // not only at start.
        WriteAll(dir.File("log.txt"), std::string(static_cast<size_t>(c.Size), 'x'));
        WriteAll(dir.File("log.old.txt"), "older");
        LogInfo("next");
        std::string log = ReadAll(dir.File("log.txt"));
        if (c.Rotates) {
            // The full old log replaced the "older" text in log.old.txt byte for byte.
            EXPECT_EQ(FileSize(dir.File("log.old.txt")), c.Size);
            ASSERT_EQ(log.rfind("\xEF\xBB\xBF", 0), 0u);
            EXPECT_EQ(log.find("Uygulama basladi"), std::string::npos); // no banner after rotation
            EXPECT_NE(log.find("[INFO ] next\r\n"), std::string::npos);
        } else {
            EXPECT_EQ(ReadAll(dir.File("log.old.txt")), "older");
            // The old text untouched and exactly one line after it.
            ASSERT_GE(static_cast<long long>(log.size()), c.Size);
            // The first non-'x' byte sits exactly at Size, so nothing (no byte order mark, no
            // banner) was inserted before the appended line.
            EXPECT_EQ(log.find_first_not_of('x'), static_cast<size_t>(c.Size));
            const std::string tail = log.substr(static_cast<size_t>(c.Size));
            EXPECT_TRUE(
                std::regex_match(tail, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO \] next\r\n)")))
                << tail;
        }
    }
}

TEST_F(LoggerTest, ExceptionLinesAndClosedLogger) {
    // Logged before InitLogger; the final search for "dropped" shows it never reached the file.
    LogInfo("before init is dropped");
    InitLogger(FDir.Path());
    EVaultrixError own("Baglanti kurulamadi");
    std::runtime_error std_err("boom");
    LogException("Plan hatasi", own);
    LogException("Std hatasi", std_err);
    // With nullptr only the message is written, with no " | type: text" part.
    LogException("Yalniz mesaj", nullptr);
    CloseLogger();
    LogInfo("after close is dropped");
    std::string text = ReadAll(Log());
    // Exception entries take the form "message | type name: what()" at ERROR level.
    EXPECT_NE(text.find("[ERROR] Plan hatasi | EVaultrixError: Baglanti kurulamadi\r\n"), std::string::npos);
    EXPECT_NE(text.find("[ERROR] Std hatasi | std::runtime_error: boom\r\n"), std::string::npos);
    EXPECT_NE(text.find("[ERROR] Yalniz mesaj\r\n"), std::string::npos);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST_F(LoggerTest, TwoProcessesAppendingKeepEveryEntry) {
    InitLogger(FDir.Path());
    constexpr int kEntries = 300;
    // Forked after InitLogger, the child inherits the open logger, so both processes append to the
    // same file at once.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < kEntries; ++i)
            LogInfoFmt("child %d", i);
        // _exit skips static destructors and exit handlers in the child, leaving gtest and logger
        // teardown to the parent.
        _exit(0);
    }
    for (int i = 0; i < kEntries; ++i)
        LogInfoFmt("parent %d", i);
    int status = 0;
    waitpid(child, &status, 0);
    std::string text = ReadAll(Log());
    int lines = 0;
    // Counting tags instead of lines means a lost or overwritten entry shows as fewer than 2 × 300
    // = 600.
    for (size_t p = text.find("[INFO ]"); p != std::string::npos; p = text.find("[INFO ]", p + 1))
        ++lines;
    EXPECT_EQ(lines, 2 * kEntries);
}

TEST_F(LoggerTest, LogIsClosedToOtherUsersAndALinkInItsPlaceIsNotFollowed) {
    // Under umask 022 a plain create would give 0644; the log must still get SecretFileMode.
    test::TScopedUmask umask(022);
    InitLogger(FDir.Path());
    LogInfo("yeni");
    EXPECT_EQ(test::FileMode(Log()), SecretFileMode());

    // A log left readable by an earlier version is closed at the next start, old copy included.
    CloseLogger();
    // Both files are opened up to 0644 again, and the next InitLogger must narrow each of them.
    ASSERT_EQ(chmod(Log().c_str(), 0644), 0);
    WriteAll(FDir.File("log.old.txt"), "eski");
    ASSERT_EQ(chmod(FDir.File("log.old.txt").c_str(), 0644), 0);
    InitLogger(FDir.Path());
    EXPECT_EQ(test::FileMode(Log()), SecretFileMode());
    EXPECT_EQ(test::FileMode(FDir.File("log.old.txt")), SecretFileMode());

    // Someone who could put a link in the folder must not make the service append to (or open
    // up) another file.
    CloseLogger();
    test::TTempDir other;
    WriteAll(other.File("passwd"), "root:x:0:0\n");
    ASSERT_EQ(chmod(other.File("passwd").c_str(), 0644), 0);
    ASSERT_EQ(unlink(Log().c_str()), 0);
    // log.txt is replaced by a link to a world-readable file in another folder; logging must
    // neither write through it nor change that file's mode.
    ASSERT_EQ(symlink(other.File("passwd").c_str(), Log().c_str()), 0);
    InitLogger(FDir.Path());
    LogError("kayit");
    EXPECT_EQ(ReadAll(other.File("passwd")), "root:x:0:0\n");
    EXPECT_EQ(test::FileMode(other.File("passwd")), 0644u);
}
