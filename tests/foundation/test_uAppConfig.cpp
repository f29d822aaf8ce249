/*
 * Tests for TAppConfig, which reads config.ini from a config directory, protects every value still
 * stored in clear when it is opened, and returns typed settings with defaults for keys that are
 * missing, unparsable or cannot be unprotected. Each fixture test works in its own temporary
 * directory and builds a new TAppConfig for each simulated program start, so constructing one is
 * the step that protects clear values, turns UTF-16 files into UTF-8 and copies legacy files.
 * Values written through setters are read back by later opens. The threaded test checks that hand
 * edits made under the config.lock file lock and setter edits both survive starts that rewrite the
 * file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "foundation/uSecureString.h"
#include "platform/uFileLock.h"
#include "platform/uIniFile.h"
#include "platform/uMachineProtect.h"
#include "platform/uPlatform.h"
#include "support/TestSupport.h"
#include "support/uScopedSettings.h"

using namespace vaultrix;
using vaultrix::test::ReadAll;
using vaultrix::test::WriteAll;

namespace {

// Gives each test a fresh directory; Open passes a legacy folder name the tests never create, so
// there is nothing to copy.
class AppConfigTest : public ::testing::Test {
protected:
    test::TTempDir FDir;
    std::string Ini() const { return FDir.File("config.ini"); }
    TAppConfig Open() const { return TAppConfig(FDir.Path(), FDir.File("no-legacy")); }
    // Protects the value while TScopedMachineIdentity sets a different identity for this scope
    // only, so the result behaves as a value protected on another machine and does not unprotect
    // here.
    std::string Foreign(const std::string& clear, const std::string& valueName) {
        test::TScopedMachineIdentity other("another-machine-identity");
        return ProtectString(clear, "config.ini", valueName);
    }
};

} // namespace

// Port and Server are written in clear; the first open protects them so 3050 no longer appears in
// the file text, yet the getters unprotect and return the original values.
TEST_F(AppConfigTest, ClearValueIsProtectedOnStartAndStillReads) {
    WriteAll(Ini(), "[FirebirdBackup]\r\nPort=3050\r\nServer=abc\r\n");
    TAppConfig config = Open();
    std::string raw = config.ReadRawValue("FirebirdBackup", "Port");
    EXPECT_TRUE(IsProtectedString(raw));
    EXPECT_EQ(ReadAll(Ini()).find("3050"), std::string::npos);
    EXPECT_EQ(config.GetFirebirdBackupConfig().Port, 3050);
    EXPECT_EQ(config.GetFirebirdBackupConfig().Server, "abc");
    // A protected value is left as it is by the next start.
    TAppConfig again = Open();
    // Equal raw text shows the second open kept the stored value byte for byte.
    EXPECT_EQ(again.ReadRawValue("FirebirdBackup", "Port"), raw);
    EXPECT_EQ(again.GetFirebirdBackupConfig().Port, 3050);
}

// Port=abc cannot be parsed, so the getter falls back to 3050, while the stored text still
// unprotects to abc: the default applies on read and the stored value is not replaced.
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
    // Keys absent from the file give defaults: AuthPort 8080, the built-in client ID and an empty
    // MSSQL server.
    EXPECT_EQ(config.GetAuthPort(), 8080);
    EXPECT_EQ(config.GetClientID(), kBuiltInGoogleClientID);
    // Pins only the lengths of the built-in client constants, not their content.
    EXPECT_EQ(std::string(kBuiltInGoogleClientID).size(), 72u);
    EXPECT_EQ(std::string(kBuiltInGoogleClientSecret).size(), 35u);
    EXPECT_EQ(config.GetMSSQLBackupConfig().Server, "");
}

// 1, TRUE and true read as true; yes and 0 read as false. Each case rewrites the file and opens
// again, so the value is read as a fresh clear value.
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
    // Protected under the name Google/ClientID, but written below under the lowercase section
    // google and key clientid.
    std::string p = ProtectString("client-from-file", "config.ini", "Google/ClientID");
    // substr(6) drops the first six characters of the protected form; the file below writes them
    // back as dpapi: and wraps the rest over three lines, the third indented and followed by two
    // spaces.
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
    // The key after the wrapped value is still read as its own key, so the continuation ends
    // there.
    EXPECT_EQ(config.GetFirebirdBackupConfig().GBackPath, "x");
}

TEST_F(AppConfigTest, WrappedValueStopsAtLineHoldingEquals) {
    // The config is opened before the file exists, so the reads below see a file written after the
    // open.
    TAppConfig config = Open();
    std::string body = ProtectString("abcdefgh", "config.ini", "Google/RootFolderID").substr(6);
    // The body must end with an equals sign for the third piece to be refused as a continuation.
    ASSERT_EQ(body.back(), '=');
    // The third piece ends with the base64 fill, so it is not taken as a continuation.
    WriteAll(Ini(), "[Google]\r\nRootFolderID=dpapi:" + body.substr(0, 8) + "\r\n" + body.substr(8, 8) +
                        "\r\n" + body.substr(16) + "\r\n");
    // Only the first two 8-character pieces are joined: dpapi: plus 16 characters gives a
    // 22-character raw value.
    EXPECT_EQ(config.ReadRawValue("Google", "RootFolderID"), "dpapi:" + body.substr(0, 16));
    EXPECT_EQ(config.GetRootFolderID(), ""); // the cut value does not unprotect: default
}

// A value protected under another identity reads as the default 3050, and the open leaves its raw
// text unchanged.
TEST_F(AppConfigTest, ValueFromAnotherMachineReadsDefaultAndStaysOnDisk) {
    std::string foreign = Foreign("4050", "FirebirdBackup/Port");
    WriteAll(Ini(), "[FirebirdBackup]\r\nPort=" + foreign + "\r\n");
    TAppConfig config = Open();
    EXPECT_EQ(config.GetFirebirdBackupConfig().Port, 3050);
    EXPECT_EQ(config.ReadRawValue("FirebirdBackup", "Port"), foreign);
}

// After Save the file holds neither the server text nor 9090, an empty UserName is written as an
// empty value, and a fresh open unprotects every field.
TEST_F(AppConfigTest, SettersStoreEveryValueProtected) {
    TAppConfig config = Open();
    TMSSQLBackupConfig sql;
    sql.Enabled = true;
    sql.Server = "srv\\SQLEXPRESS";
    // Holds a two-byte UTF-8 sequence, so multi-byte text must survive protect and unprotect.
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
    // All four keys, the booleans included, are protected by the start.
    for (const char* key : {"EncryptConnection", "TrustServerCertificate", "PathMapServer", "PathMapLocal"})
        EXPECT_TRUE(IsProtectedString(config.ReadRawValue("MSSQLBackup", key))) << key;

    // Only an explicit false turns encryption off.
    const std::pair<const char*, bool> forms[] = {{"no", true},      {"off", true}, {"yes", true},
                                                  {"FALSE ", false}, {"0", false},  {"true", true}};
    // EncryptConnection stays true unless the value is false in any case with spaces trimmed, or
    // 0: no, off and yes still encrypt, while FALSE with a trailing space turns it off.
    for (const auto& [stored, encrypt] : forms) {
        WriteAll(Ini(), std::string("[MSSQLBackup]\r\nEncryptConnection=") + stored + "\r\n");
        EXPECT_EQ(Open().GetMSSQLBackupConfig().EncryptConnection, encrypt) << stored;
    }

    // read still holds the mapping read before the loop, so PathMapLocal is saved again as
    // /mnt/sqlyedek even though the loop left only EncryptConnection in the file.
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

// backupplans.json is copied because the config dir has none; log.txt already exists there and is
// kept, and the legacy originals stay in place.
TEST_F(AppConfigTest, LegacyFilesCopiedOnceNeverOverwritten) {
    std::string legacy = FDir.File("legacy");
    ForceDirectories(legacy);
    WriteAll(legacy + "/backupplans.json", "legacy plans");
    WriteAll(legacy + "/log.txt", "legacy log");
    WriteAll(FDir.File("log.txt"), "current log");
    // The legacy path ends in a slash and its files are still found.
    TAppConfig config(FDir.Path(), legacy + "/");
    EXPECT_EQ(ReadAll(FDir.File("backupplans.json")), "legacy plans");
    EXPECT_EQ(ReadAll(FDir.File("log.txt")), "current log");
    EXPECT_TRUE(FileExists(legacy + "/backupplans.json")); // left where it was
}

// The old token file is written after the open, so the move to syc.dat happens when
// GetGoogleTokenCachePath is called, and the old name is gone afterwards.
TEST_F(AppConfigTest, TokenCacheLegacyRename) {
    TAppConfig config = Open();
    WriteAll(FDir.File("google_tokens.dat"), "tokens");
    EXPECT_EQ(config.GetGoogleTokenCachePath(), FDir.File("syc.dat"));
    EXPECT_EQ(ReadAll(FDir.File("syc.dat")), "tokens");
    EXPECT_FALSE(FileExists(FDir.File("google_tokens.dat")));
    EXPECT_EQ(config.GetDatabasePath(), FDir.File("vaultrix.db"));
}

// Instance hands out one shared object, whose config dir follows the directory TScopedConfigDir
// sets.
TEST(AppConfigInstance, FollowsTheConfigDirOverride) {
    test::TScopedConfigDir dir;
    EXPECT_EQ(TAppConfig::Instance().GetConfigDir(), dir.Path());
    EXPECT_EQ(&TAppConfig::Instance(), &TAppConfig::Instance());
}

namespace {

// Returns the inode of path, or 0 when stat fails; the once-only test compares it before and after
// a start, so a file replaced by a new one shows as a change.
ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Writes a byte-order mark (FE FF for big endian, FF FE for little), then each ASCII character as
// two bytes with a zero high byte in that order; for example A little endian gives 41 00.
std::string Utf16(const std::string& ascii, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : ascii) {
        out += bigEndian ? '\0' : c;
        out += bigEndian ? c : '\0';
    }
    return out;
}

} // namespace

// A start rewrites only what is still in clear, once; a file with nothing in clear is not written
// at all, so a start can never write an older copy over an edit.
TEST_F(AppConfigTest, StartWritesOnlyClearValuesAndOnlyOnce) {
    // Port is already protected, while Server and the MSSQL password are clear; the start must
    // protect only those two in place, keeping the comment line, line order and Port text.
    const std::string port = ProtectString("4050", "config.ini", "FirebirdBackup/Port");
    WriteAll(Ini(), "; elle yazildi\r\n[FirebirdBackup]\r\nPort=" + port +
                        "\r\nServer=abc\r\n"
                        "[MSSQLBackup]\r\nPassword=gizli\r\n");
    TAppConfig config = Open();
    const std::string after = ReadAll(Ini());
    // rfind at position 0 checks that the file starts with the comment, the section and the Port
    // line as written, then a Server line now beginning with dpapi:.
    EXPECT_EQ(after.rfind("; elle yazildi\r\n[FirebirdBackup]\r\nPort=" + port + "\r\nServer=dpapi:", 0), 0u)
        << after;
    EXPECT_EQ(after.find("gizli"), std::string::npos);
    EXPECT_EQ(after.find("abc"), std::string::npos);
    EXPECT_EQ(config.GetFirebirdBackupConfig().Server, "abc");
    EXPECT_EQ(config.GetMSSQLBackupConfig().Password, "gizli");
    // The second start finds nothing in clear, so both the bytes and the inode must stay the same.
    const ino_t written = Inode(Ini());
    TAppConfig again = Open();
    EXPECT_EQ(ReadAll(Ini()), after);
    EXPECT_EQ(Inode(Ini()), written) << "nothing in clear, nothing written";
}

// Editors save config.ini as UTF-16 with a mark (both byte orders): read as text, clear values
// protected, and the file written back once as UTF-8 so it never grows with every start.
TEST_F(AppConfigTest, Utf16FileIsReadAndTurnedIntoUtf8) {
    const std::string root = ProtectString("kok", "config.ini", "Google/RootFolderID");
    const struct {
        const char* Name;
        std::string Text;
        bool BigEndian;
    } cases[] = {
        {"little endian, clear password", "[MSSQLBackup]\r\nServer=srv\r\nPassword=gizli\r\n", false},
        {"big endian, clear password", "[MSSQLBackup]\r\nServer=srv\r\nPassword=gizli\r\n", true},
        {"nothing in clear", "[Google]\r\nRootFolderID=" + root + "\r\n", false},
    };
    // After one open, the first byte is not a mark byte and no zero byte remains, so the file is
    // UTF-8; the third case has nothing in clear and is still converted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteAll(Ini(), Utf16(c.Text, c.BigEndian));
        TAppConfig config = Open();
        const std::string after = ReadAll(Ini());
        EXPECT_NE(static_cast<unsigned char>(after[0]), 0xFF);
        EXPECT_NE(static_cast<unsigned char>(after[0]), 0xFE);
        EXPECT_EQ(after.find('\0'), std::string::npos);
        EXPECT_EQ(after.find("gizli"), std::string::npos);
        // A password is expected only where the case wrote one; otherwise the default is an empty
        // string.
        EXPECT_EQ(config.GetMSSQLBackupConfig().Password,
                  c.Text.find("gizli") != std::string::npos ? "gizli" : "");
        EXPECT_EQ(config.GetRootFolderID(), c.Text.find("Root") != std::string::npos ? "kok" : "");
        TAppConfig again = Open();
        EXPECT_EQ(ReadAll(Ini()), after) << "converted once";
    }
}

// The settings window (or vaultrixctl) saves edits while programs start and a hand edit adds a
// clear value before each start: every edit must survive, none written over by a start.
TEST_F(AppConfigTest, EditsSavedWhileProgramsStartAreNeverLost) {
    constexpr int kEdits = 60;
    Open();
    int lost = 0;
    // Each of 60 hand edits writes a clear Server value while holding the config.lock file lock,
    // then a start protects it; the editor meanwhile makes 60 setter edits.
    std::jthread starts([&] {
        for (int i = 0; i < kEdits; ++i) {
            {
                TFileLock lock;
                lock.Lock(LockFilePath(FDir.Path(), "config.lock"), 10000);
                // Secret writes the value in clear here; protecting it is left to the start that
                // follows.
                TIniFile(Ini(), TFileSecrecy::Secret)
                    .WriteString("FirebirdBackup", "Server", "host" + std::to_string(i));
            }
            // An empty legacy path is passed for this start.
            TAppConfig started(FDir.Path(), "");
        }
    });
    TAppConfig editor = Open();
    for (int i = 1; i <= kEdits; ++i) {
        editor.SetRootFolderID("kok" + std::to_string(i));
        TMSSQLBackupConfig sql;
        sql.Server = "sunucu" + std::to_string(i);
        editor.SetMSSQLBackupConfig(sql);
        // Counts any read-back that differs from the value just set, so a start that wrote an
        // older copy over an edit shows up at once.
        lost += editor.GetRootFolderID() != "kok" + std::to_string(i);
        lost += editor.GetMSSQLBackupConfig().Server != "sunucu" + std::to_string(i);
    }
    starts.join();
    EXPECT_EQ(lost, 0);
    TAppConfig last = Open();
    // The last setter edits and the last hand edit (host59) must all be present, and no host text
    // may remain in clear.
    EXPECT_EQ(last.GetRootFolderID(), "kok" + std::to_string(kEdits));
    EXPECT_EQ(last.GetMSSQLBackupConfig().Server, "sunucu" + std::to_string(kEdits));
    EXPECT_EQ(last.GetFirebirdBackupConfig().Server, "host" + std::to_string(kEdits - 1));
    EXPECT_EQ(ReadAll(Ini()).find("host"), std::string::npos) << "every hand edit protected";
}

// A minimal container has no /etc/machine-id: a clear value cannot be protected, the program
// says so once in the log and goes on with the value as it stands.
TEST(AppConfigWithoutMachineIdentity, ClearValuesStayUsableAndTheProblemIsLogged) {
    test::TScopedConfigDir dir;
    WriteAll(dir.File("config.ini"), "[MSSQLBackup]\r\nPassword=gizli\r\nServer=srv\r\n");
    // An empty identity makes protection fail, so the clear values must still be returned as
    // stored.
    test::TScopedMachineIdentity none("");
    TAppConfig config(dir.Path(), "");
    EXPECT_EQ(config.GetMSSQLBackupConfig().Password, "gizli");
    EXPECT_EQ(config.GetMSSQLBackupConfig().Server, "srv");
    const std::string log = ReadAll(dir.File("log.txt"));
    const std::string line = "[ERROR] config.ini icindeki acik degerler korunamadi";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    // Searching again from one past the first match checks that the error line is written only
    // once.
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "one line";
    EXPECT_NE(log.find("makine kimligi bulunamadi"), std::string::npos) << log;
}

// A demo or test folder named by VAULTRIX_CONFIG_DIR never receives the plans of the user's own
// folder.
TEST(AppConfigInstance, NoLegacyFilesCopiedIntoAFolderNamedByTheOverride) {
    // The home folder holds plans and a config; with XDG_CONFIG_HOME pointing there and the
    // override active, Instance must use the override, copy neither file and leave the home copies
    // untouched.
    test::TTempDir home;
    ForceDirectories(home.File("Vaultrix"));
    WriteAll(home.File("Vaultrix/backupplans.json"), "gercek kullanicinin planlari");
    WriteAll(home.File("Vaultrix/config.ini"), "[Google]\r\nRootFolderID=gercek\r\n");
    test::TScopedEnv xdg("XDG_CONFIG_HOME", home.Path());
    test::TScopedConfigDir dir;
    EXPECT_EQ(TAppConfig::Instance().GetConfigDir(), dir.Path());
    EXPECT_FALSE(FileExists(dir.File("backupplans.json")));
    EXPECT_FALSE(FileExists(dir.File("config.ini")));
    EXPECT_EQ(ReadAll(home.File("Vaultrix/backupplans.json")), "gercek kullanicinin planlari");
}
