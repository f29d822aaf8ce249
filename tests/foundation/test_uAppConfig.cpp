#include <gtest/gtest.h>

#include "foundation/uAppConfig.h"
#include "foundation/uSecureString.h"
#include "platform/uMachineProtect.h"
#include "platform/uPlatform.h"
#include "support/TestSupport.h"
#include "support/uScopedSettings.h"

using namespace vaultrix;
using vaultrix::test::ReadAll;
using vaultrix::test::WriteAll;

namespace {

class AppConfigTest : public ::testing::Test {
protected:
    test::TTempDir FDir;
    std::string Ini() const { return FDir.File("config.ini"); }
    TAppConfig Open() const { return TAppConfig(FDir.Path(), FDir.File("no-legacy")); }
    std::string Foreign(const std::string& clear, const std::string& valueName) {
        test::TScopedMachineIdentity other("another-machine-identity");
        return ProtectString(clear, "config.ini", valueName);
    }
};

} // namespace

TEST_F(AppConfigTest, ClearValueIsProtectedOnStartAndStillReads) {
    WriteAll(Ini(), "[FirebirdBackup]\r\nPort=3050\r\nServer=abc\r\n");
    TAppConfig config = Open();
    std::string raw = config.ReadRawValue("FirebirdBackup", "Port");
    EXPECT_TRUE(IsProtectedString(raw));
    EXPECT_EQ(ReadAll(Ini()).find("3050"), std::string::npos);
    EXPECT_EQ(config.GetFirebirdBackupConfig().Port, 3050);
    EXPECT_EQ(config.GetFirebirdBackupConfig().Server, "abc");
    // Protected afresh on every start.
    TAppConfig again = Open();
    EXPECT_NE(again.ReadRawValue("FirebirdBackup", "Port"), raw);
    EXPECT_EQ(again.GetFirebirdBackupConfig().Port, 3050);
}

TEST_F(AppConfigTest, DefaultsWhenMissingAndUnparsableIntegers) {
    WriteAll(Ini(), "[FirebirdBackup]\r\nPort=abc\r\n");
    TAppConfig config = Open();
    TFirebirdBackupConfig fb = config.GetFirebirdBackupConfig();
    EXPECT_EQ(fb.Port, 3050);
    EXPECT_EQ(fb.Server, "localhost");
    EXPECT_EQ(fb.UserName, "SYSDBA");
    EXPECT_FALSE(fb.Enabled);
    EXPECT_EQ(
        UnprotectString(config.ReadRawValue("FirebirdBackup", "Port"), "config.ini", "FirebirdBackup/Port"),
        "abc");
    EXPECT_EQ(config.GetAuthPort(), 8080);
    EXPECT_EQ(config.GetClientID(), kBuiltInGoogleClientID);
    EXPECT_EQ(std::string(kBuiltInGoogleClientID).size(), 72u);
    EXPECT_EQ(std::string(kBuiltInGoogleClientSecret).size(), 35u);
    EXPECT_EQ(config.GetMSSQLBackupConfig().Server, "");
}

TEST_F(AppConfigTest, BooleanForms) {
    struct Case {
        const char* Stored;
        bool Expected;
    } cases[] = {{"1", true}, {"TRUE", true}, {"true", true}, {"yes", false}, {"0", false}};
    for (const auto& c : cases) {
        WriteAll(Ini(), std::string("[MSSQLBackup]\r\nEnabled=") + c.Stored + "\r\n");
        EXPECT_EQ(Open().GetMSSQLBackupConfig().Enabled, c.Expected) << c.Stored;
    }
}

TEST_F(AppConfigTest, RawValueLineRules) {
    std::string p = ProtectString("client-from-file", "config.ini", "Google/ClientID");
    std::string body = ProtectString("client-from-file", "config.ini", "FirebirdBackup/Password").substr(6);
    WriteAll(Ini(), "[google]\r\nclientid=" + p +
                        "\r\n"
                        "[MSSQLBackup]\r\n  Server=indented\r\n"
                        "[FirebirdBackup]\r\nPassword=dpapi:" +
                        body.substr(0, 8) + "\r\n" + body.substr(8, 8) + "\r\n  " + body.substr(16) +
                        "  \r\nGBackPath=x\r\n");
    TAppConfig config(FDir.Path(), FDir.File("none"));
    EXPECT_EQ(config.GetClientID(), "client-from-file"); // section and key ignore case
    EXPECT_EQ(config.GetMSSQLBackupConfig().Server, ""); // an indented key line is not found
    // A value wrapped over three lines reads back whole (now stored again on one line).
    EXPECT_EQ(config.GetFirebirdBackupConfig().Password, "client-from-file");
    EXPECT_EQ(config.GetFirebirdBackupConfig().GBackPath, "x");
}

TEST_F(AppConfigTest, WrappedValueStopsAtLineHoldingEquals) {
    TAppConfig config = Open();
    std::string body = ProtectString("abcdefgh", "config.ini", "Google/RootFolderID").substr(6);
    ASSERT_EQ(body.back(), '=');
    // The third piece ends with the base64 fill, so it is not taken as a continuation.
    WriteAll(Ini(), "[Google]\r\nRootFolderID=dpapi:" + body.substr(0, 8) + "\r\n" + body.substr(8, 8) +
                        "\r\n" + body.substr(16) + "\r\n");
    EXPECT_EQ(config.ReadRawValue("Google", "RootFolderID"), "dpapi:" + body.substr(0, 16));
    EXPECT_EQ(config.GetRootFolderID(), ""); // the cut value does not unprotect: default
}

TEST_F(AppConfigTest, ValueFromAnotherMachineReadsDefaultAndStaysOnDisk) {
    std::string foreign = Foreign("4050", "FirebirdBackup/Port");
    WriteAll(Ini(), "[FirebirdBackup]\r\nPort=" + foreign + "\r\n");
    TAppConfig config = Open();
    EXPECT_EQ(config.GetFirebirdBackupConfig().Port, 3050);
    EXPECT_EQ(config.ReadRawValue("FirebirdBackup", "Port"), foreign);
}

TEST_F(AppConfigTest, SettersStoreEveryValueProtected) {
    TAppConfig config = Open();
    TMSSQLBackupConfig sql;
    sql.Enabled = true;
    sql.Server = "srv\\SQLEXPRESS";
    sql.Password = "p\xC3\xA4ss";
    config.SetMSSQLBackupConfig(sql);
    config.SetAuthPort(9090);
    config.Save();
    std::string text = ReadAll(Ini());
    EXPECT_EQ(text.find("SQLEXPRESS"), std::string::npos);
    EXPECT_EQ(text.find("9090"), std::string::npos);
    EXPECT_NE(text.find("UserName=\r\n"), std::string::npos); // empty stays empty
    TMSSQLBackupConfig back = Open().GetMSSQLBackupConfig();
    EXPECT_TRUE(back.Enabled);
    EXPECT_EQ(back.Server, sql.Server);
    EXPECT_EQ(back.Password, sql.Password);
    EXPECT_EQ(Open().GetAuthPort(), 9090);
}

TEST_F(AppConfigTest, SqlServerConnectionAndPathMappingSettings) {
    // Missing keys: encrypted, certificate verified, no mapping.
    TMSSQLBackupConfig none = Open().GetMSSQLBackupConfig();
    EXPECT_TRUE(none.EncryptConnection);
    EXPECT_FALSE(none.TrustServerCertificate);
    EXPECT_EQ(none.PathMapServer + none.PathMapLocal, "");

    // Hand-written clear values are read (trimmed paths) and protected at the next start.
    WriteAll(Ini(), "[MSSQLBackup]\r\nEncryptConnection=false\r\nTrustServerCertificate=TRUE\r\n"
                    "PathMapServer= D:\\Yedek \r\nPathMapLocal=/mnt/sqlyedek\r\n");
    TAppConfig config = Open();
    TMSSQLBackupConfig read = config.GetMSSQLBackupConfig();
    EXPECT_FALSE(read.EncryptConnection);
    EXPECT_TRUE(read.TrustServerCertificate);
    EXPECT_EQ(read.PathMapServer, "D:\\Yedek");
    EXPECT_EQ(read.PathMapLocal, "/mnt/sqlyedek");
    for (const char* key : {"EncryptConnection", "TrustServerCertificate", "PathMapServer", "PathMapLocal"})
        EXPECT_TRUE(IsProtectedString(config.ReadRawValue("MSSQLBackup", key))) << key;

    // Only an explicit false turns encryption off.
    const std::pair<const char*, bool> forms[] = {{"no", true},      {"off", true}, {"yes", true},
                                                  {"FALSE ", false}, {"0", false},  {"true", true}};
    for (const auto& [stored, encrypt] : forms) {
        WriteAll(Ini(), std::string("[MSSQLBackup]\r\nEncryptConnection=") + stored + "\r\n");
        EXPECT_EQ(Open().GetMSSQLBackupConfig().EncryptConnection, encrypt) << stored;
    }

    read.EncryptConnection = true;
    read.TrustServerCertificate = false;
    read.PathMapServer = "/var/opt/mssql/backup";
    config.SetMSSQLBackupConfig(read);
    config.Save();
    EXPECT_EQ(ReadAll(Ini()).find("/var/opt"), std::string::npos);
    TMSSQLBackupConfig back = Open().GetMSSQLBackupConfig();
    EXPECT_TRUE(back.EncryptConnection);
    EXPECT_FALSE(back.TrustServerCertificate);
    EXPECT_EQ(back.PathMapServer, "/var/opt/mssql/backup");
    EXPECT_EQ(back.PathMapLocal, "/mnt/sqlyedek");
}

TEST_F(AppConfigTest, LegacyFilesCopiedOnceNeverOverwritten) {
    std::string legacy = FDir.File("legacy");
    ForceDirectories(legacy);
    WriteAll(legacy + "/backupplans.json", "legacy plans");
    WriteAll(legacy + "/log.txt", "legacy log");
    WriteAll(FDir.File("log.txt"), "current log");
    TAppConfig config(FDir.Path(), legacy + "/");
    EXPECT_EQ(ReadAll(FDir.File("backupplans.json")), "legacy plans");
    EXPECT_EQ(ReadAll(FDir.File("log.txt")), "current log");
    EXPECT_TRUE(FileExists(legacy + "/backupplans.json")); // left where it was
}

TEST_F(AppConfigTest, TokenCacheLegacyRename) {
    TAppConfig config = Open();
    WriteAll(FDir.File("google_tokens.dat"), "tokens");
    EXPECT_EQ(config.GetGoogleTokenCachePath(), FDir.File("syc.dat"));
    EXPECT_EQ(ReadAll(FDir.File("syc.dat")), "tokens");
    EXPECT_FALSE(FileExists(FDir.File("google_tokens.dat")));
    EXPECT_EQ(config.GetDatabasePath(), FDir.File("vaultrix.db"));
}

TEST(AppConfigInstance, FollowsTheConfigDirOverride) {
    test::TScopedConfigDir dir;
    EXPECT_EQ(TAppConfig::Instance().GetConfigDir(), dir.Path());
    EXPECT_EQ(&TAppConfig::Instance(), &TAppConfig::Instance());
}
