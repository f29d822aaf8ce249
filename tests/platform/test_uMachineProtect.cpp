// Machine-bound protection: which blobs open where, and which installation secrets are used.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "foundation/uAppConfig.h"
#include "foundation/uSecureString.h"
#include "platform/uCrypto.h"
#include "platform/uErrors.h"
#include "platform/uMachineProtect.h"
#include "support/TestSupport.h"
#include "support/uScopedSettings.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// Each test runs under this machine identity, and kFirstFormatBlob was made under it, so switching
// identity stops that blob from opening.
const char* const kIdentity = "0123456789abcdef0123456789abcdef";

// Made by the first format (machine identity alone) on a machine with kIdentity.
const char* const kFirstFormatBlob = "AfngpcvRFT8bmBVaNOBvTWABkFdBbWJplsR/zIrMdKPrq21pMQG6vV7X";
// The clear text inside kFirstFormatBlob, compared as UTF-8 bytes.
const char* const kFirstFormatClear = "eski sifre \xC5\x9E";
// The base64 form of a first-format blob, stored after the protected-value prefix as the ClientID
// in the settings test.
const char* const kFirstFormatClientID = "AWkJVmA86rei2SXQCly5UUrlOwz2SvjL2JySc9MelNrvA1AOXUIv808yzLo=";

// A fresh configuration folder (so a fresh installation secret) on the machine kIdentity.
struct ProtectTest : ::testing::Test {
    // The cases below switch machines; this puts back whatever the test found.
    TScopedMachineIdentity Machine{kIdentity};
    // The installation secret lives in the scoped configuration folder;
    // SecretIsMadeOnceOwnerOnlyAndKept checks that InstallSecretPath agrees with this path.
    std::string SecretPath() const { return Dir.File("install_secret.dat"); }
    // Dir is declared after Machine, so it is built after the identity override and torn down
    // before it.
    TScopedConfigDir Dir;
};

// The decoded optional is dereferenced unchecked, so this is only given the known-good constants
// above.
std::string FirstFormat(const char* base64) {
    return *Base64Decode(base64);
}

struct TOpenCase {
    const char* Name;
    // Makes a blob, may change the world, then says which file and key it is opened as.
    std::function<std::string(ProtectTest& t, std::string& file, std::string& key)> Make;
    // Otherwise this holds the exact clear text MachineUnprotect must return.
    std::optional<std::string> Expected; // nullopt: must not open
};

} // namespace

// Every refusal here shows up as nullopt from MachineUnprotect rather than an exception, which
// keeps a mismatch apart from an unusable secret.
TEST_F(ProtectTest, WhichBlobsOpen) {
    const std::vector<TOpenCase> cases = {
        {"a blob of the first format still opens, under any name",
         [](ProtectTest&, std::string& file, std::string& key) {
             // The first format binds to neither file nor key, so any names open it as long as the
             // machine identity matches.
             file = "backupplans.json", key = "";
             return FirstFormat(kFirstFormatBlob);
         },
         std::string(kFirstFormatClear)},
        {"a new blob opens where it was stored",
         [](ProtectTest&, std::string& file, std::string& key) {
             file = "config.ini", key = "MSSQLBackup/Password";
             // A new-format blob is bound to the file and key it was protected under, and opens
             // under the same pair.
             return MachineProtect("gizli \xC4\xB0\xC4\x9F", file, key);
         },
         std::string("gizli \xC4\xB0\xC4\x9F")},
        {"an empty clear text round-trips",
         [](ProtectTest&, std::string& file, std::string& key) {
             file = "syc.dat", key = "";
             // An empty clear text still yields a blob, which opens to an empty string rather than
             // nullopt.
             return MachineProtect("", file, key);
         },
         std::string()},
        {"moved to another key of the same file",
         [](ProtectTest&, std::string& file, std::string& key) {
             // The blob is made under one key and opened under another, so only the key differs.
             std::string blob = MachineProtect("sa-sifresi", "config.ini", "MSSQLBackup/Password");
             file = "config.ini", key = "Google/ClientID";
             return blob;
         },
         std::nullopt},
        {"moved to another file under the same key",
         [](ProtectTest&, std::string& file, std::string& key) {
             std::string blob = MachineProtect("token", "service_token.dat", "");
             file = "account.dat", key = "";
             return blob;
         },
         std::nullopt},
        {"file and key run together differently",
         [](ProtectTest&, std::string& file, std::string& key) {
             std::string blob = MachineProtect("x", "config.ini", "ab");
             // "config.ini" plus "ab" and "config.inia" plus "b" run together into the same
             // characters. The refusal shows that the binding keeps the boundary between file and
             // key.
             file = "config.inia", key = "b";
             return blob;
         },
         std::nullopt},
        {"relabelled as the first format",
         [](ProtectTest&, std::string& file, std::string& key) {
             file = "config.ini", key = "k";
             std::string blob = MachineProtect("x", file, key);
             // Byte 0 is the format version (2 for new blobs, as the settings test confirms).
             // Setting it to 1 makes a new blob be read as the first format, and it must not open
             // that way.
             blob[0] = 1;
             return blob;
         },
         std::nullopt},
        {"an unknown format version",
         [](ProtectTest&, std::string& file, std::string& key) {
             file = "config.ini", key = "k";
             std::string blob = MachineProtect("x", file, key);
             // An unknown version byte also gives nullopt, not an exception.
             blob[0] = 3;
             return blob;
         },
         std::nullopt},
        {"a cloned machine (same machine-id) without this installation's secret",
         [](ProtectTest& t, std::string& file, std::string& key) {
             file = "account.dat", key = "";
             std::string blob = MachineProtect("hesap", file, key);
             // The machine identity stays the same, but the secret used to open the blob is no
             // longer the one it was protected with.
             std::filesystem::remove(t.SecretPath()); // the clone makes a secret of its own
             return blob;
         },
         std::nullopt},
        {"the secret copied along but another machine-id",
         [](ProtectTest&, std::string& file, std::string& key) {
             file = "account.dat", key = "";
             std::string blob = MachineProtect("hesap", file, key);
             // The identity changes only after protecting, so the blob meets the same secret file
             // under a different identity.
             SetMachineIdentityOverride(std::string("fedcba9876543210fedcba9876543210"));
             return blob;
         },
         std::nullopt},
        {"a blob of the first format from another machine",
         [](ProtectTest&, std::string& file, std::string& key) {
             // Here the identity changes first, and the first format depends on the identity
             // alone, so the blob fails.
             SetMachineIdentityOverride(std::string("fedcba9876543210fedcba9876543210"));
             file = "backupplans.json", key = "";
             return FirstFormat(kFirstFormatBlob);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Resetting the secret and the identity before each case keeps one case's changes from
        // reaching the next. Make then runs before opening, so its changes affect the opening
        // alone.
        std::filesystem::remove(SecretPath());
        SetMachineIdentityOverride(std::string(kIdentity));
        std::string file, key;
        std::string blob = c.Make(*this, file, key);
        EXPECT_EQ(MachineUnprotect(blob, file, key), c.Expected);
    }
}

// Prepare puts an unsound object at the secret path: a file, a link or a folder.
struct TSecretCase {
    const char* Name;
    std::function<void(const std::string& path)> Prepare;
};

// A secret that another user could have read or planted is never used, neither to protect nor to
// open, and never replaced: the administrator decides what to do with it.
TEST_F(ProtectTest, UnsafeInstallationSecretsAreRefused) {
    // 32 bytes is the exact accepted length; the short and long cases are one byte off on each
    // side.
    const std::string good(32, 's');
    auto write = [](const std::string& path, const std::string& bytes, mode_t mode) {
        WriteAll(path, bytes);
        // The mode is set after writing, so the result does not depend on how WriteAll creates the
        // file.
        chmod(path.c_str(), mode);
    };
    std::vector<TSecretCase> cases = {
        {"readable by everyone", [&](const std::string& p) { write(p, good, 0644); }},
        {"readable by the group", [&](const std::string& p) { write(p, good, 0640); }},
        {"writable by others", [&](const std::string& p) { write(p, good, 0602); }},
        {"too short", [&](const std::string& p) { write(p, good.substr(1), 0600); }},
        {"too long", [&](const std::string& p) { write(p, good + "x", 0600); }},
        {"a link to a sound secret",
         [&](const std::string& p) {
             write(p + ".elsewhere", good, 0600);
             symlink((p + ".elsewhere").c_str(), p.c_str());
         }},
        {"a folder", [&](const std::string& p) { mkdir(p.c_str(), 0700); }},
    };
    // The case that needs another owner is only added when chown to another user can succeed.
    if (geteuid() == 0) // only root gives a file to another user
        cases.push_back({"owned by another user", [&](const std::string& p) {
                             write(p, good, 0600);
                             const passwd* nobody = getpwnam("nobody");
                             ASSERT_NE(nobody, nullptr);
                             ASSERT_EQ(chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
                         }});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A sound secret is made first so that blob really opens with it; then the path is cleared
        // and the unsound object put in its place. remove_all is used because an earlier case may
        // have left a folder there.
        std::filesystem::remove_all(SecretPath());
        std::string blob = MachineProtect("deger", "config.ini", "Google/ClientSecret");
        std::filesystem::remove_all(SecretPath());
        c.Prepare(SecretPath());
        struct stat before {};
        // lstat rather than stat, so for the link case the link itself is what gets compared
        // afterwards.
        lstat(SecretPath().c_str(), &before);

        // Protecting, opening and the string wrapper all throw here instead of failing quietly.
        // That separates a refused secret from a blob that merely does not match.
        EXPECT_THROW(MachineProtect("deger", "config.ini", "Google/ClientSecret"), EVaultrixError);
        EXPECT_THROW(MachineUnprotect(blob, "config.ini", "Google/ClientSecret"), EVaultrixError);
        std::string clear;
        EXPECT_THROW(
            TryUnprotectString("dpapi:" + Base64Encode(blob), clear, "config.ini", "Google/ClientSecret"),
            EVaultrixError);
        // A blob of the first format needs no secret and still opens.
        EXPECT_EQ(MachineUnprotect(FirstFormat(kFirstFormatBlob), "x", ""), kFirstFormatClear);

        struct stat after {};
        lstat(SecretPath().c_str(), &after);
        // The same inode and mode show the unsound object was neither replaced nor
        // re-permissioned.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        // Removes the link's target, which remove_all on the secret path does not reach.
        std::filesystem::remove(SecretPath() + ".elsewhere");
    }
}

struct TSharedSecretCase {
    const char* Name;
    std::function<void(const std::string& path)> Prepare;
    // Used: whether the prepared secret is accepted for protecting and opening.
    bool Used;
};

// With the shared group on the machine its desktop users may read root's secret, and nobody else
// may read it, write it or put one of their own in its place.
TEST_F(ProtectTest, WithTheSharedGroupOnlyThatGroupMayReadRootsSecret) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to other users and groups";
    // Each case below runs with this group set as the shared group for the test's scope.
    const gid_t group = StandInGroupId();
    TScopedSharedGroup shared(group);
    auto write = [](const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
        WriteAll(path, std::string(32, 's'));
        // Ownership and mode are both set explicitly, so the test never relies on the creating
        // process's defaults.
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
    // Only root-owned secrets that the group can read at most are accepted. A group member's file,
    // group write, world read, another group or a link are all refused.
    const std::vector<TSharedSecretCase> cases = {
        {"root's, readable by the group", [&](const std::string& p) { write(p, 0640, 0, group); }, true},
        {"root's alone, from before the group", [&](const std::string& p) { write(p, 0600, 0, 0); }, true},
        {"writable by the group", [&](const std::string& p) { write(p, 0660, 0, group); }, false},
        {"readable by everyone", [&](const std::string& p) { write(p, 0644, 0, group); }, false},
        {"readable by another group", [&](const std::string& p) { write(p, 0640, 0, 0); }, false},
        {"a group member's", [&](const std::string& p) { write(p, 0640, 65534, group); }, false},
        {"a link to root's secret",
         [&](const std::string& p) {
             write(p + ".elsewhere", 0640, 0, group);
             ASSERT_EQ(symlink((p + ".elsewhere").c_str(), p.c_str()), 0);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove_all(SecretPath());
        c.Prepare(SecretPath());
        struct stat before {};
        lstat(SecretPath().c_str(), &before);
        // An accepted secret must serve both directions.
        if (c.Used) {
            const std::string blob = MachineProtect("deger", "config.ini", "Google/ClientSecret");
            EXPECT_EQ(MachineUnprotect(blob, "config.ini", "Google/ClientSecret"), "deger");
            // Root's own secret is opened to the group, never further.
            EXPECT_EQ(FileMode(SecretPath()), 0640u);
        } else {
            // A refused secret is left with its mode and group untouched, not corrected.
            EXPECT_THROW(MachineProtect("deger", "config.ini", "Google/ClientSecret"), EVaultrixError);
            struct stat after {};
            lstat(SecretPath().c_str(), &after);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_gid, before.st_gid);
        }
        // Removes the link target left by the link case.
        std::filesystem::remove(SecretPath() + ".elsewhere");
    }
}

// The service would refuse a secret a desktop user made in its folder: such a user waits for the
// service's and makes none.
TEST_F(ProtectTest, AGroupMemberNeverMakesTheSecretInTheServicesFolder) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a desktop user";
    const gid_t group = StandInGroupId();
    TScopedSharedGroup shared(group);
    // A root-owned, group-shared folder with the set-group-id bit would let a member create the
    // secret; the test shows the member declines.
    ASSERT_EQ(chown(Dir.Path().c_str(), 0, group), 0);
    ASSERT_EQ(chmod(Dir.Path().c_str(), 02770), 0);
    // The lambda's outcome comes back as a string: either "protected" or the error text.
    const std::string seen = RunUnprivileged(
        [] {
            try {
                MachineProtect("deger", "config.ini", "Google/ClientSecret");
                return std::string("protected");
            } catch (const EVaultrixError& e) {
                return std::string(e.what());
            }
        },
        {group});
    // The refusal's message must contain this phrase.
    EXPECT_NE(seen.find("henuz yok"), std::string::npos) << seen;
    // The member's attempt left no secret file behind.
    EXPECT_FALSE(std::filesystem::exists(SecretPath()));
}

TEST_F(ProtectTest, SecretIsMadeOnceOwnerOnlyAndKept) {
    EXPECT_EQ(InstallSecretPath(), SecretPath());
    // The scoped configuration folder starts with no secret, so the first protect below must
    // create it.
    ASSERT_FALSE(std::filesystem::exists(SecretPath()));
    std::string blob = MachineProtect("a", "f", "k");
    struct stat st {};
    ASSERT_EQ(lstat(SecretPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // It is a regular file of exactly 32 bytes, owned by the caller and readable by the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_size, 32);
    const std::string secret = ReadAll(SecretPath());
    EXPECT_NE(secret, std::string(32, '\0'));
    for (int i = 0; i < 3; ++i)
        MachineProtect("b", "f", "k");
    EXPECT_EQ(ReadAll(SecretPath()), secret);
    EXPECT_EQ(LoadInstallSecret(SecretPath()), secret);
    // Nothing of the private work name is left beside it.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(Dir.Path()))
        entries += e.path().filename().string().rfind("install_secret", 0) == 0;
    // A temporary name starting with install_secret left beside the file would count here.
    EXPECT_EQ(entries, 1);

    // Another installation's secret put in its place does not open what this one made.
    WriteAll(SecretPath(), std::string(32, 'z'));
    // The replacement has the right length, so opening does not throw; the blob just fails to open
    // under a different secret.
    EXPECT_EQ(MachineUnprotect(blob, "f", "k"), std::nullopt);
}

// A settings file of the first format keeps every value and is written in the new one at start.
TEST_F(ProtectTest, SettingsOfTheFirstFormatAreReadAndRewritten) {
    // The old ClientID is the protected-value prefix followed by a first-format blob.
    WriteAll(Dir.File("config.ini"),
             std::string("[Google]\r\nClientID=dpapi:") + kFirstFormatClientID + "\r\n");
    // Building the configuration reads the file and rewrites any first-format value in the new
    // format.
    TAppConfig config(Dir.Path(), Dir.File("none"));
    EXPECT_EQ(config.GetClientID(), "client-from-old");
    const std::string raw = config.ReadRawValue("Google", "ClientID");
    ASSERT_TRUE(IsProtectedString(raw));
    // substr(6) skips the six-character "dpapi:" prefix.
    auto blob = Base64Decode(raw.substr(6));
    ASSERT_TRUE(blob && !blob->empty());
    // Version byte 2 marks the new format.
    EXPECT_EQ((*blob)[0], 2);
    // The rewritten blob is bound to config.ini and the Section/Key path, so the neighbouring key
    // refuses it.
    EXPECT_EQ(MachineUnprotect(*blob, "config.ini", "Google/ClientID"), "client-from-old");
    EXPECT_EQ(MachineUnprotect(*blob, "config.ini", "Google/ClientSecret"), std::nullopt);
}
