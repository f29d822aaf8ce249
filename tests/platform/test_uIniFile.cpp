/*
 * Checks the exact bytes TIniFile leaves on disk after writes. A replaced key keeps its place and
 * takes the spelling of the write, while a new key goes at the end of its section and a new
 * section at the end of the file. A wrapped value's continuation lines go with it, and a missing
 * secret file is created without leaving a temporary file behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "platform/uIniFile.h"
#include "support/TestSupport.h"

using namespace vaultrix;
using vaultrix::test::ReadAll;
using vaultrix::test::WriteAll;

TEST(IniFile, WritesKeepEveryOtherLine) {
    test::TTempDir dir;
    std::string path = dir.File("a.ini");
    // The input uses CRLF endings, a leading comment and a blank line between sections, so the
    // expected text shows exactly where each write lands.
    WriteAll(path, "; comment\r\n[Google]\r\nclientid=old\r\nOther=1\r\n\r\n[Tail]\r\nX=y\r\n");
    TIniFile ini(path, TFileSecrecy::Secret);
    ini.WriteString("google", "ClientID", "new");  // replaced in place, case-insensitive
    ini.WriteString("Google", "AuthPort", "8080"); // appended to the section
    ini.WriteString("Fresh", "Key", "v");          // new section at the end
    // AuthPort goes before the blank line that closes [Google], and [Fresh] gets a new blank line
    // before it. Everything else, including the CRLF endings, stays byte for byte.
    EXPECT_EQ(ReadAll(path),
              "; comment\r\n[Google]\r\nClientID=new\r\nOther=1\r\nAuthPort=8080\r\n\r\n[Tail]\r\nX=y\r\n\r\n"
              "[Fresh]\r\nKey=v\r\n");
    // The section and key are matched regardless of case, and the blanks around " clientid " are
    // ignored.
    EXPECT_EQ(ini.ReadString("GOOGLE", " clientid ", "d"), "new");
    EXPECT_EQ(ini.ReadString("Google", "Missing", "d"), "d");
}

TEST(IniFile, ReplacingAWrappedValueDropsItsContinuationLines) {
    test::TTempDir dir;
    std::string path = dir.File("w.ini");
    // The lines after K= that have no '=' count as part of K's wrapped value. The bare LF endings
    // are kept in the rewrite.
    WriteAll(path, "[S]\nK=dpapi:AAAA\nBBBB\nCCCC\nNext=1\n");
    TIniFile ini(path, TFileSecrecy::Public);
    ini.WriteString("S", "K", "v");
    EXPECT_EQ(ReadAll(path), "[S]\nK=v\nNext=1\n");
}

TEST(IniFile, CreatesMissingFileAsSecretAndLeavesNoTemporaryFile) {
    test::TTempDir dir;
    std::string path = dir.File("new.ini");
    TIniFile(path, TFileSecrecy::Secret).WriteString("A", "B", "c");
    EXPECT_EQ(ReadAll(path), "[A]\r\nB=c\r\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // 0660 is accepted too, because secret files are opened to the group when a shared group is
    // set.
    EXPECT_TRUE((st.st_mode & 0777) == 0600 || (st.st_mode & 0777) == 0660);
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.Path()))
        files += e.is_regular_file();
    // Only the ini file itself may remain; a leftover temporary file from the replace would raise
    // this count.
    EXPECT_EQ(files, 1);
}
