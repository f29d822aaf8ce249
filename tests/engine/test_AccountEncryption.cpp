// The account's encryption: what a run decides from the Drive record and this machine's copy,
// the local key file, vaultrixctl encryption against the emulator, and whole runs and restores of
// an encrypting account, with real Firebird tools and real processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "drive/uAccountDriveContext.h"
#include "engine/DriveRunSupport.h"
#include "engine/uAccountEncryption.h"
#include "engine/uRestoreCore.h"
#include "foundation/uContentCipher.h"
#include "foundation/uKeyWrap.h"
#include "foundation/uLogger.h"
#include "platform/uAtomicFile.h"
#include "platform/uCrypto.h"
#include "platform/uMachineProtect.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

const std::string kPassphrase = "uzun ve gizli parola 2024";
const TScryptParams kQuickScrypt{1024, 8, 1};

TWrappedKey RecordOf(const TContentKey& key, bool enabled) {
    TWrappedKey w = WrapDataKey(key, kPassphrase, kQuickScrypt);
    SetWrappedKeyState(w, key, enabled);
    return w;
}

// Every way the key could be written down.
std::vector<std::string> KeyForms(const TContentKey& key) {
    return {key.Bytes(), HexLower(key.Bytes()), AsciiLower(HexLower(key.Bytes())), Base64Encode(key.Bytes()),
            Base64UrlEncodeNoPad(key.Bytes())};
}

// The names of the files under `dir` holding any of `secrets` (raw or in their text forms).
std::vector<std::string> FilesHolding(const std::string& dir, const std::vector<std::string>& secrets) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
        if (!e.is_regular_file())
            continue;
        const std::string bytes = ReadAll(e.path().string());
        for (const auto& s : secrets)
            if (!s.empty() && bytes.find(s) != std::string::npos)
                found.push_back(e.path().string());
    }
    return found;
}

} // namespace

// Whoever holds the pool's tokens can write the Drive record, so only the key decides about
// clear uploads; a machine that cannot tell never uploads in clear.
TEST(AccountEncryption, ARunDecidesFromTheDriveRecordAndThisMachinesKey) {
    const auto key = TContentKey::Generate();
    const auto other = TContentKey::Generate();
    TLocalEncryption local;
    local.Account = "demo";
    local.Key = key;
    local.Wrapped = RecordOf(*key, true);
    TWrappedKey flipped = RecordOf(*key, true);
    flipped.Enabled = false; // tag left as it was: written without the key

    enum TExpect { Clear, Encrypt, Fail };
    struct TCase {
        const char* Name;
        TDriveLookup Drive;
        TWrappedKey Record;
        TLocalEncryptionRead Local;
        TExpect Expect;
        bool KeyKept;
        bool Warns;
        bool Rewrites;
        std::optional<TWrappedKey> LocalRecord = std::nullopt; // this machine's record; else on
    };
    const TCase cases[] = {
        {"on, key here", TDriveLookup::Found, RecordOf(*key, true), TLocalEncryptionRead::Found, Encrypt,
         true, false, false},
        {"off by the key's holder", TDriveLookup::Found, RecordOf(*key, false), TLocalEncryptionRead::Found,
         Clear, true, false, false},
        {"flipped off without the key", TDriveLookup::Found, flipped, TLocalEncryptionRead::Found, Encrypt,
         true, true, false},
        {"a record of another key", TDriveLookup::Found, RecordOf(*other, false), TLocalEncryptionRead::Found,
         Encrypt, true, true, false},
        {"on, no key here", TDriveLookup::Found, RecordOf(*key, true), TLocalEncryptionRead::Missing, Fail,
         false, false, false},
        {"on, only another account's key here", TDriveLookup::Found, RecordOf(*key, true),
         TLocalEncryptionRead::OtherAccount, Fail, false, false, false},
        {"off, no key here", TDriveLookup::Found, RecordOf(*key, false), TLocalEncryptionRead::Missing, Clear,
         false, false, false},
        {"record gone, key here",
         TDriveLookup::NotFound,
         {},
         TLocalEncryptionRead::Found,
         Encrypt,
         true,
         true,
         true},
        {"never turned on",
         TDriveLookup::NotFound,
         {},
         TLocalEncryptionRead::Missing,
         Clear,
         false,
         false,
         false},
        {"record gone, key here unreadable",
         TDriveLookup::NotFound,
         {},
         TLocalEncryptionRead::Unreadable,
         Fail,
         false,
         false,
         false},
        {"look-up failed, key here",
         TDriveLookup::Failed,
         {},
         TLocalEncryptionRead::Found,
         Encrypt,
         true,
         true,
         false},
        {"look-up failed, no key",
         TDriveLookup::Failed,
         {},
         TLocalEncryptionRead::Missing,
         Fail,
         false,
         false,
         false},
        // Only the key's holder turns encryption off, on this machine as on Drive.
        {"record gone, here switched off without the key",
         TDriveLookup::NotFound,
         {},
         TLocalEncryptionRead::Found,
         Encrypt,
         true,
         true,
         true,
         flipped},
        {"look-up failed, here switched off without the key",
         TDriveLookup::Failed,
         {},
         TLocalEncryptionRead::Found,
         Encrypt,
         true,
         true,
         false,
         flipped},
        {"record gone, off here by the key's holder",
         TDriveLookup::NotFound,
         {},
         TLocalEncryptionRead::Found,
         Clear,
         true,
         true,
         true,
         RecordOf(*key, false)},
        {"look-up failed, off here by the key's holder",
         TDriveLookup::Failed,
         {},
         TLocalEncryptionRead::Found,
         Clear,
         true,
         true,
         false,
         RecordOf(*key, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TLocalEncryption here = local;
        if (c.LocalRecord)
            here.Wrapped = *c.LocalRecord;
        const TEncryptionDecision d =
            DecideEncryption(c.Drive, c.Record, "baglanti yok", c.Local,
                             c.Local == TLocalEncryptionRead::Found ? here : TLocalEncryption{});
        EXPECT_EQ(d.Fail, c.Expect == Fail);
        EXPECT_EQ(d.Encrypt, c.Expect == Encrypt);
        EXPECT_EQ(d.Key != nullptr, c.KeyKept);
        EXPECT_EQ(!d.Warnings.empty(), c.Warns);
        EXPECT_EQ(d.RewriteDriveRecord, c.Rewrites);
        if (c.Expect == Fail)
            EXPECT_FALSE(d.Message.empty());
    }
    const TEncryptionDecision noKey =
        DecideEncryption(TDriveLookup::Found, RecordOf(*key, true), "", TLocalEncryptionRead::Missing, {});
    EXPECT_EQ(noKey.Message, kNoKeyOnMachineMessage);
}

// The local copy: secret mode, the key never in clear, usable only by its own account on this
// machine: an edited account name or a copy on another machine does not open.
TEST(AccountEncryption, TheLocalKeyFileOpensOnlyForItsAccountOnThisMachine) {
    TScopedConfigDir config;
    TLocalEncryption local;
    local.Account = "demo";
    local.Key = TContentKey::Generate();
    local.Wrapped = RecordOf(*local.Key, true);
    SaveLocalEncryption(config.Path(), local);
    const std::string path = LocalEncryptionPath(config.Path());
    EXPECT_EQ(FileMode(path), SecretFileMode());
    EXPECT_TRUE(FilesHolding(config.Path(), KeyForms(*local.Key)).empty());

    TLocalEncryption read;
    std::string error;
    ASSERT_EQ(ReadLocalEncryption(config.Path(), {"demo@vaultrix.test", "DEMO"}, read, error),
              TLocalEncryptionRead::Found)
        << error;
    EXPECT_EQ(read.Key->Bytes(), local.Key->Bytes());
    EXPECT_EQ(ReadLocalEncryption(config.Path(), {"baska"}, read, error), TLocalEncryptionRead::OtherAccount);
    EXPECT_FALSE(read.Key);

    // Another account's name written into the file does not lend it the key.
    std::string text = ReadAll(path);
    text = ReplaceAll(text, "\"demo\"", "\"mallory\"");
    WriteAll(path, text);
    EXPECT_EQ(ReadLocalEncryption(config.Path(), {"mallory"}, read, error), TLocalEncryptionRead::Unreadable);
    EXPECT_FALSE(read.Key);

    SaveLocalEncryption(config.Path(), local);
    const auto previous = SetMachineIdentityOverride(std::string("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(ReadLocalEncryption(config.Path(), {"demo"}, read, error), TLocalEncryptionRead::Unreadable);
    SetMachineIdentityOverride(previous);
    EXPECT_FALSE(read.Key);
}

namespace {

// The signed-in demo account with a Drive client of its own and its encryption.
class TEncryptionWorld : public TDriveRun {
public:
    TEncryptionWorld() : Auth(CreateAccountGoogleAuth(TAppConfig::Instance())), Drive(*Auth) {
        InitLogger(TAppConfig::Instance().GetConfigDir());
        Encryption = std::make_unique<TAccountEncryption>(
            Drive,
            [this] {
                std::string id, error;
                EXPECT_TRUE(EnsureActiveAccountFolder(Drive, "", id, error)) << error;
                return id;
            },
            TAppConfig::Instance().GetConfigDir(), ActiveAccountNames());
    }

    std::string Enable() {
        std::string kit, message;
        EXPECT_TRUE(Encryption->Enable(kPassphrase, kit, message)) << message;
        return kit;
    }
    std::string LocalFile() const { return LocalEncryptionPath(TAppConfig::Instance().GetConfigDir()); }
    std::shared_ptr<const TContentKey> LocalKey() const {
        TLocalEncryption local;
        std::string error;
        ReadLocalEncryption(TAppConfig::Instance().GetConfigDir(), ActiveAccountNames(), local, error);
        return local.Key;
    }
    // What Drive holds for a revision, byte for byte (what anyone with the pool's tokens reads).
    std::string StoredRevision(const TJson& revision) const {
        return ReadAll(Emu.StateFolder() + "/state/blobs/" + revision.value("id", ""));
    }
    std::string StoredHead(const std::string& name) {
        const TJson file = DriveFile(name);
        EXPECT_FALSE(file.is_null()) << name;
        return file.is_null() ? std::string() : StoredRevision(file["revisions"].back());
    }
    // Replaces the record on Drive as someone with only the pool's tokens could.
    void WriteDriveRecord(const TWrappedKey& record) {
        TDriveKeyRecord(Drive, [this] {
            std::string id, error;
            EnsureActiveAccountFolder(Drive, "", id, error);
            return id;
        }).Write(record);
    }
    TWrappedKey DriveRecord() {
        TWrappedKey record;
        std::string message;
        EXPECT_TRUE(WrappedKeyFromJson(StoredHead(kEncryptionKeyFileName), record, message)) << message;
        return record;
    }
    std::string Log() const { return ReadAll(JoinPath(TAppConfig::Instance().GetConfigDir(), "log.txt")); }

    std::unique_ptr<TGoogleAuth> Auth;
    TGoogleDrive Drive;
    std::unique_ptr<TAccountEncryption> Encryption;
};

} // namespace

TEST(AccountEncryption, EnableUnlockAndTheRecoveryKitAgainstDrive) {
    TEncryptionWorld w;
    std::string kit, message;
    EXPECT_FALSE(w.Encryption->Enable("kisa", kit, message));
    EXPECT_EQ(message, kPassphraseRuleMessage);
    EXPECT_TRUE(w.DriveFile(kEncryptionKeyFileName).is_null());

    kit = w.Enable();
    const auto key = w.LocalKey();
    ASSERT_TRUE(key);
    const TWrappedKey record = w.DriveRecord();
    EXPECT_EQ(record.KeyIDHex, key->KeyIDHex());
    EXPECT_TRUE(record.Enabled);
    EXPECT_EQ(kit, RecoveryKitText(record, "demo"));
    for (const auto& form : KeyForms(*key))
        EXPECT_EQ(w.StoredHead(kEncryptionKeyFileName).find(form), std::string::npos);
    std::string noKit;
    EXPECT_FALSE(w.Encryption->Enable(kPassphrase, noKit, message));
    EXPECT_NE(message.find("vaultrixctl encryption unlock"), std::string::npos) << message;
    EXPECT_TRUE(noKit.empty());

    // Another machine: no local copy. A wrong passphrase stores nothing.
    std::filesystem::remove(w.LocalFile());
    EXPECT_FALSE(w.Encryption->Unlock("yanlis parola ama uzun", "", message));
    EXPECT_FALSE(message.empty());
    EXPECT_FALSE(FileExists(w.LocalFile()));
    ASSERT_TRUE(w.Encryption->Unlock(kPassphrase, "", message)) << message;
    EXPECT_EQ(w.LocalKey()->Bytes(), key->Bytes());

    // The Drive record is gone: enable on a machine that holds the key puts it back, never a new key.
    ASSERT_TRUE(w.Drive.DeleteFile(w.DriveFile(kEncryptionKeyFileName).value("id", "")));
    ASSERT_TRUE(w.Encryption->Enable(kPassphrase, noKit, message)) << message;
    EXPECT_EQ(w.DriveRecord().KeyIDHex, key->KeyIDHex());
    EXPECT_EQ(w.LocalKey()->Bytes(), key->Bytes());

    // Gone again, and no machine holds the key: only the recovery kit opens it, and puts it back.
    ASSERT_TRUE(w.Drive.DeleteFile(w.DriveFile(kEncryptionKeyFileName).value("id", "")));
    std::filesystem::remove(w.LocalFile());
    EXPECT_FALSE(w.Encryption->Unlock(kPassphrase, "", message));
    EXPECT_NE(message.find("--recovery-kit"), std::string::npos) << message;
    ASSERT_TRUE(w.Encryption->Unlock(kPassphrase, kit, message)) << message;
    EXPECT_EQ(w.LocalKey()->Bytes(), key->Bytes());
    EXPECT_EQ(w.DriveRecord().KeyIDHex, key->KeyIDHex());
}

// vaultrixctl as the customer runs it: the kit printed once, and the passphrase and the key in no
// log, no file of the configuration folder and no temporary file; the backup goes up as ciphertext
// that only the key opens, its restore information too, while the key record stays readable JSON.
TEST(AccountEncryption, VaultrixctlTurnsItOnAndTheBackupReachesDriveOnlyAsCiphertext) {
    TEncryptionWorld w;
    auto ctl = [&](std::vector<std::string> args, const std::string& input) {
        TProcessOptions o;
        o.Args = {ProgramPath("vaultrixctl")};
        o.Args.insert(o.Args.end(), args.begin(), args.end());
        o.ExtraEnv = InheritedVaultrixEnv();
        o.ExtraEnv.emplace_back("VAULTRIX_CONFIG_DIR", TAppConfig::Instance().GetConfigDir());
        o.ExtraEnv.emplace_back("TMPDIR", w.Fx.File("tmp"));
        o.StdInText = input;
        o.CaptureStdOut = o.CaptureStdErr = true;
        o.HonourStopRequest = false;
        o.TimeLimitMs = 120000;
        return RunProcess(o);
    };
    TProcessResult r = ctl({"encryption", "enable", "--passphrase-stdin"}, "kisa parola\n");
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.StdErr.find(kPassphraseRuleMessage), std::string::npos) << r.StdErr;
    r = ctl({"encryption", "enable", "--passphrase-stdin"}, kPassphrase + "\n");
    ASSERT_TRUE(r.Succeeded()) << r.StdErr;
    const auto key = w.LocalKey();
    ASSERT_TRUE(key);
    const std::string kit = RecoveryKitText(w.DriveRecord(), "demo");
    const size_t at = r.StdOut.find(kit);
    ASSERT_NE(at, std::string::npos) << r.StdOut;
    EXPECT_EQ(r.StdOut.find(kit, at + 1), std::string::npos) << "printed once";
    r = ctl({"encryption", "status"}, "");
    ASSERT_TRUE(r.Succeeded()) << r.StdErr;
    EXPECT_NE(r.StdOut.find("Sifreleme: acik"), std::string::npos) << r.StdOut;
    EXPECT_NE(r.StdOut.find(key->KeyIDHex()), std::string::npos) << r.StdOut;

    std::string file, message;
    ASSERT_TRUE(w.Run(file, message)) << message;
    const std::string local = ReadAll(w.Fx.File("out/SHOP_.fbk"));
    const std::string stored = w.StoredHead("SHOP_.fbk");
    EXPECT_TRUE(HasCipherMagic(stored));
    EXPECT_EQ(stored.find(local.substr(0, 64)), std::string::npos);
    std::string plain;
    ASSERT_TRUE(DecryptBytes(*key, stored, plain).Ok());
    EXPECT_EQ(plain, local);
    EXPECT_NE(w.DriveFile("SHOP_.fbk")["revisions"].back().value("md5Checksum", ""), Md5Hex(local));
    for (const char* name : {"SHOP_restoreinfo.json", "plans.json"}) {
        const std::string meta = w.StoredHead(name);
        EXPECT_TRUE(HasCipherMagic(meta)) << name;
        EXPECT_EQ(meta.find("{E2E-PLAN}"), std::string::npos) << name;
    }
    TWrappedKey record;
    EXPECT_TRUE(WrappedKeyFromJson(w.StoredHead(kEncryptionKeyFileName), record, message)) << message;

    std::vector<std::string> secrets = KeyForms(*key);
    secrets.push_back(kPassphrase);
    EXPECT_EQ(FilesHolding(TAppConfig::Instance().GetConfigDir(), secrets), std::vector<std::string>{});
    EXPECT_EQ(FilesHolding(w.Fx.File("tmp"), secrets), std::vector<std::string>{});
    EXPECT_NE(w.Log().find("Yuklemeler sifreli gidiyor"), std::string::npos);
}

// A machine of an encrypting account without the key refuses the run before any byte goes up;
// someone who turns the Drive record off without the key cannot make a machine upload in clear.
TEST(AccountEncryption, NoKeyMeansNoUploadAndAForgedOffSwitchIsIgnored) {
    TEncryptionWorld w;
    w.Enable();
    const auto key = w.LocalKey();
    ASSERT_TRUE(key);
    const std::string saved = ReadAll(w.LocalFile());
    std::filesystem::remove(w.LocalFile());
    w.Emu.ClearRequestLog();
    std::string file, message;
    EXPECT_FALSE(w.Run(file, message));
    EXPECT_EQ(message, kNoKeyOnMachineMessage);
    EXPECT_EQ(w.Emu.CountRequests("POST", "/upload/") + w.Emu.CountRequests("PATCH", "/upload/"), 0);
    EXPECT_TRUE(w.DriveFile("SHOP_.fbk").is_null());

    WriteFileAtomic(w.LocalFile(), saved, TFileSecrecy::Secret);
    TWrappedKey forged = w.DriveRecord();
    forged.Enabled = false;
    w.WriteDriveRecord(forged);
    ASSERT_TRUE(w.Run(file, message)) << message;
    EXPECT_TRUE(HasCipherMagic(w.StoredHead("SHOP_.fbk")));
    EXPECT_NE(w.Log().find("bu makinenin anahtariyla dogrulanamadi"), std::string::npos);
}

// Turning it on leaves the clear backups restorable; turning it off needs the passphrase and
// leaves the encrypted ones restorable.
TEST(AccountEncryption, EveryRevisionStaysRestorableAcrossOnAndOff) {
    TEncryptionWorld w;
    std::vector<std::string> contents;
    auto run = [&] {
        std::string file, message;
        ASSERT_TRUE(w.Run(file, message)) << message;
        contents.push_back(ReadAll(w.Fx.File("out/SHOP_.fbk")));
    };
    run();
    w.Enable();
    run();
    std::string message;
    EXPECT_FALSE(w.Encryption->Disable("yanlis parola ama uzun", message));
    EXPECT_TRUE(w.DriveRecord().Enabled);
    ASSERT_TRUE(w.Encryption->Disable(kPassphrase, message)) << message;
    EXPECT_FALSE(w.DriveRecord().Enabled);
    run();

    const TJson drive = w.DriveFile("SHOP_.fbk");
    ASSERT_EQ(drive["revisions"].size(), 3u);
    const bool encrypted[] = {false, true, false};
    auto engine = w.Fx.MakeEngine(true);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(HasCipherMagic(w.StoredRevision(drive["revisions"][i])), encrypted[i]);
        const std::string target = w.Fx.File("rev" + std::to_string(i) + ".fbk");
        ASSERT_TRUE(engine->DownloadDriveFileRevision(drive["id"], drive["revisions"][i].value("id", ""),
                                                      target, message))
            << message;
        EXPECT_EQ(ReadAll(target), contents[i]);
    }
    // On again, with the same key: the encrypted revision stays readable for every machine.
    std::string kit;
    ASSERT_TRUE(w.Encryption->Enable(kPassphrase, kit, message)) << message;
    EXPECT_TRUE(w.DriveRecord().Enabled);
    EXPECT_EQ(w.DriveRecord().KeyIDHex, w.LocalKey()->KeyIDHex());
}

// A new machine with an empty configuration folder: the sign-in and the passphrase bring the
// encrypted Firebird backup back with real gbak; before the unlock the restore says what is missing.
TEST(AccountEncryption, ANewMachineRestoresAnEncryptedFirebirdBackupWithTheSignInAndThePassphrase) {
    TEncryptionWorld w;
    w.Enable();
    std::string file, message;
    ASSERT_TRUE(w.Run(file, message)) << message;

    TNewMachine machine(w.Fx.File("tmp"));
    auto ctl = [&](std::vector<std::string> args, const std::string& input = {}) {
        return machine.Ctl(args, input);
    };
    TProcessResult r = ctl({"account", "login", "demo", "--password-stdin"}, "demo1234\n");
    ASSERT_TRUE(r.Succeeded()) << r.StdErr;
    const std::string target = w.Fx.File("yeni/SHOP.FDB");
    r = ctl({"restore", "{E2E-PLAN}", "--target", target});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.StdErr.find("vaultrixctl encryption unlock"), std::string::npos) << r.StdErr;
    EXPECT_FALSE(FileExists(target));

    r = ctl({"encryption", "unlock", "--passphrase-stdin"}, "yanlis parola ama uzun\n");
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.StdErr.find("Hata: "), std::string::npos);
    EXPECT_FALSE(FileExists(JoinPath(machine.ConfigDir(), "encryption.dat")));
    r = ctl({"encryption", "unlock", "--passphrase-stdin"}, kPassphrase + "\n");
    ASSERT_TRUE(r.Succeeded()) << r.StdErr;
    EXPECT_EQ(FileMode(JoinPath(machine.ConfigDir(), "encryption.dat")), SecretFileMode());

    r = ctl({"restore", "{E2E-PLAN}", "--target", target});
    ASSERT_TRUE(r.Succeeded()) << r.StdOut << r.StdErr;
    EXPECT_EQ(ReadFirebirdRows(target), (TFirebirdRows{{1, "bir"}}));
    r = ctl({"verify", "{E2E-PLAN}"});
    EXPECT_TRUE(r.Succeeded()) << r.StdOut << r.StdErr;
    const std::string log = ReadAll(JoinPath(machine.ConfigDir(), "log.txt"));
    EXPECT_EQ(log.find(kPassphrase), std::string::npos);
    for (const auto& form : KeyForms(*w.LocalKey()))
        EXPECT_EQ(FilesHolding(machine.ConfigDir(), {form}), std::vector<std::string>{});
}
