/*
 * Manages one content key per account. The key is kept in two places: on Drive as a record wrapped
 * with a passphrase, and on this machine as a file holding the clear key protected for this
 * machine and tied to the account's name. TDriveKeyRecord reads and writes the Drive copy, and
 * ReadLocalEncryption and SaveLocalEncryption handle the local one. DecideEncryption merges the
 * two lookups into an upload decision, and TAccountEncryption uses these pieces for enabling,
 * unlocking, disabling, status and per-run resolution. When the state changes, Drive is written
 * before the local file. TActiveAccountEncryption builds the Drive client and the account folder
 * resolver for the signed-in account.
 */
#include "engine/uAccountEncryption.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "clouddb/uFirebaseActiveAccount.h"
#include "drive/uAccountDriveContext.h"
#include "engine/uBackupScripts.h"
#include "engine/uEngineCloudSteps.h"
#include "engine/uRestoreMetadata.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "foundation/uSecureString.h"
#include "foundation/uTextFile.h"
#include "platform/uAtomicFile.h"
#include "platform/uDateTime.h"
#include "platform/uErrors.h"
#include "platform/uJson.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"
#include "platform/uWorkFolder.h"

namespace vaultrix {

namespace {

// Upper bound on a Drive key record, 64 KiB. It is checked against the size Drive reports, before
// any bytes are downloaded.
constexpr int64_t kMaxRecordSize = 65536;

// Clear bytes of a key leave memory with the object that held them.
struct TWipedText {
    std::string Text;
    // Because the wipe runs in the destructor, it covers every exit from ReadLocalEncryption,
    // including the early returns and the exception path.
    ~TWipedText() {
        if (!Text.empty())
            OPENSSL_cleanse(Text.data(), Text.size());
    }
};

// The protected key opens only under the account it was stored for: an edited Account member
// makes the key unreadable instead of lending it to another account.
std::string ProtectedKeyName(const std::string& account) {
    // For example, " Bob@X " gives "DataKey/bob@x". Saving and reading both derive the name here,
    // so the two sides agree even when the stored label differs in case or surrounding blanks.
    return "DataKey/" + AsciiLower(Trim(account));
}

// A blank stored account never matches, so a file with no Account member is treated as belonging
// to someone else. Names that are blank after trimming are skipped.
bool SameAccount(const std::string& stored, const std::vector<std::string>& names) {
    const std::string wanted = Trim(stored);
    if (wanted.empty())
        return false;
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return !Trim(n).empty() && SameText(Trim(n), wanted); });
}

// Used to decide whether the local copy lags behind a verified Drive record. Equal flag, tag and
// key ID mean nothing needs saving.
bool SameState(const TWrappedKey& a, const TWrappedKey& b) {
    return a.Enabled == b.Enabled && a.StateTag == b.StateTag && SameText(a.KeyIDHex, b.KeyIDHex);
}

bool LocalStateEnabled(const TLocalEncryption& local) {
    // A local record whose tag does not fit its key was not written by us: keep encrypting.
    return !WrappedKeyStateMatches(local.Wrapped, *local.Key) || local.Wrapped.Enabled;
}

// ActiveAccountNames puts the record's login first and the stored login last, so the label is the
// record's login whenever that record was found.
std::string AccountLabel(const std::vector<std::string>& names) {
    return names.empty() ? std::string() : names.front();
}

} // namespace

// Returns an empty string when the passphrase is acceptable and a user-facing message otherwise.
// Callers treat any non-empty result as a refusal.
std::string CheckPassphraseRule(const std::string& passphrase) {
    if (passphrase.empty() || passphrase.size() < kMinPassphraseLength)
        return kPassphraseRuleMessage;
    if (!IsValidUtf8(passphrase))
        return "Sifreleme parolasi gecerli UTF-8 degil; terminalin karakter kodlamasini UTF-8 yapin.";
    return {};
}

std::string LocalEncryptionPath(const std::string& configDir) {
    return JoinPath(configDir, kLocalEncryptionFileName);
}

// The account check runs before anything is unprotected, so a file belonging to another account is
// never opened. Only the Found result fills local.Key. On the other results, Account and possibly
// Wrapped may already be set, and error says why the read failed.
TLocalEncryptionRead ReadLocalEncryption(const std::string& configDir,
                                         const std::vector<std::string>& accountNames,
                                         TLocalEncryption& local, std::string& error) {
    local = {};
    error.clear();
    const std::string path = LocalEncryptionPath(configDir);
    if (!FileExists(path))
        return TLocalEncryptionRead::Missing;
    std::string text;
    if (!ReadFileBytes(path, text)) {
        error = "Sifreleme anahtari dosyasi okunamadi: " + path;
        return TLocalEncryptionRead::Unreadable;
    }
    const auto parsed = TryParseJson(text);
    if (!parsed || !parsed->is_object() || !parsed->contains("Record") || !(*parsed)["Record"].is_object()) {
        error = "Sifreleme anahtari dosyasi bozuk: " + path;
        return TLocalEncryptionRead::Unreadable;
    }
    local.Account = JsonTextMember(*parsed, "Account");
    if (!SameAccount(local.Account, accountNames)) {
        error = "Sifreleme anahtari dosyasi baska bir hesaba ait: " + local.Account;
        return TLocalEncryptionRead::OtherAccount;
    }
    std::string message;
    if (!WrappedKeyFromJson(ToCompactAsciiJson((*parsed)["Record"]), local.Wrapped, message)) {
        error = "Sifreleme anahtari dosyasi bozuk: " + message;
        return TLocalEncryptionRead::Unreadable;
    }
    TWipedText clear;
    bool opened = false;
    try {
        opened = TryUnprotectString(JsonTextMember(*parsed, "Key"), clear.Text, kLocalEncryptionFileName,
                                    ProtectedKeyName(local.Account));
    } catch (const std::exception& e) {
        error = std::string("Sifreleme anahtari bu makinede acilamadi: ") + e.what();
        return TLocalEncryptionRead::Unreadable;
    }
    // A clear value (no protected prefix) is never taken for a key.
    if (!opened || clear.Text.size() != kDataKeySize || !IsProtectedString(JsonTextMember(*parsed, "Key"))) {
        error = "Sifreleme anahtari bu makinede acilamadi (dosya bozuk ya da baska bir makineye ait).";
        return TLocalEncryptionRead::Unreadable;
    }
    auto key = std::make_shared<const TContentKey>(clear.Text);
    // The ID computed from the opened key must equal the ID in the record stored beside it. This
    // ties the clear key to that record.
    if (!SameText(key->KeyIDHex(), local.Wrapped.KeyIDHex)) {
        error = "Sifreleme anahtari dosyasindaki anahtar kayitla uyusmuyor.";
        return TLocalEncryptionRead::Unreadable;
    }
    local.Key = std::move(key);
    return TLocalEncryptionRead::Found;
}

// The record is first round-tripped through its own JSON form, so a record that would not read
// back is refused before anything touches the disk. The file is then replaced atomically with
// secret file permissions.
void SaveLocalEncryption(const std::string& configDir, const TLocalEncryption& local) {
    if (!local.Key || Trim(local.Account).empty())
        throw EVaultrixError("Sifreleme anahtari kaydedilemedi: hesap ya da anahtar yok.");
    std::string message;
    TWrappedKey record;
    if (!WrappedKeyFromJson(WrappedKeyToJson(local.Wrapped), record, message))
        throw EVaultrixError("Sifreleme anahtari kaydedilemedi: " + message);
    TJson object = TJson::object();
    object["Account"] = Trim(local.Account);
    object["Record"] = TJson::parse(WrappedKeyToJson(local.Wrapped));
    object["Key"] =
        ProtectString(local.Key->Bytes(), kLocalEncryptionFileName, ProtectedKeyName(local.Account));
    WriteFileAtomic(LocalEncryptionPath(configDir), ToCompactAsciiJson(object), TFileSecrecy::Secret);
}

TDriveKeyRecord::TDriveKeyRecord(TGoogleDrive& drive, std::function<std::string()> accountFolder)
    : FDrive(drive), FAccountFolder(std::move(accountFolder)) {}

// Folder(true) creates the restoremeta path if needed. Folder(false) returns an empty string when
// the folder is absent and throws when the lookup itself fails; Read catches that exception and
// reports it as Failed.
std::string TDriveKeyRecord::Folder(bool create) {
    const std::string root = FAccountFolder();
    if (create)
        return FDrive.EnsureFolderPath(root, kRestoreMetaFolderName);
    std::string id;
    const TDriveLookup found = FDrive.LookupSubFolder(root, kRestoreMetaFolderName, id);
    if (found == TDriveLookup::Failed)
        throw EVaultrixError("Drive restoremeta klasoru okunamadi (" + FDrive.LastError().Message + ")");
    return found == TDriveLookup::Found ? id : std::string();
}

// Returns NotFound when the folder or the file is absent. It returns Failed, with error set, on a
// listing, download or parse failure or on an oversized file, and Found with wrapped filled in
// otherwise. No exception leaves this method.
TDriveLookup TDriveKeyRecord::Read(TWrappedKey& wrapped, std::string& error) {
    wrapped = {};
    error.clear();
    try {
        const std::string folder = Folder(false);
        if (folder.empty())
            return TDriveLookup::NotFound;
        TDriveFileInfo file;
        const TDriveLookup found = FDrive.LookupFileInFolder(folder, kEncryptionKeyFileName, file);
        if (found == TDriveLookup::Failed) {
            error = "Drive restoremeta klasoru listelenemedi (" + FDrive.LastError().Message + ")";
            return found;
        }
        if (found == TDriveLookup::NotFound)
            return found;
        // Anyone with the pool's tokens can put a file here: a record is a few hundred bytes.
        if (file.Size > kMaxRecordSize) {
            error = "Drive sifreleme kaydi beklenmeyen boyutta: " + std::to_string(file.Size);
            return TDriveLookup::Failed;
        }
        const TPrivateRunFolder run(kScriptWorkFolder);
        const std::string temp = JoinPath(run.Path(), kEncryptionKeyFileName);
        std::string text;
        if (!FDrive.DownloadFile(file.FileID, temp) || !ReadFileBytes(temp, text)) {
            error = "Drive sifreleme kaydi indirilemedi (" + FDrive.LastError().Message + ")";
            return TDriveLookup::Failed;
        }
        std::string message;
        if (!WrappedKeyFromJson(text, wrapped, message)) {
            error = "Drive sifreleme kaydi bozuk: " + message;
            return TDriveLookup::Failed;
        }
        return TDriveLookup::Found;
    } catch (const std::exception& e) {
        error = e.what();
        return TDriveLookup::Failed;
    }
}

void TDriveKeyRecord::Write(const TWrappedKey& wrapped) {
    // Never through the account's encryption: the record must open with the passphrase alone.
    std::unique_ptr<TGoogleDrive> plain = FDrive.NewSibling();
    plain->SetContentKey(FDrive.ContentKey(), false);
    const std::string folder = Folder(true);
    if (folder.empty())
        throw EVaultrixError("Drive restoremeta klasoru hazirlanamadi (" + FDrive.LastError().Message + ")");
    const TPrivateRunFolder run(kScriptWorkFolder);
    const std::string temp = JoinPath(run.Path(), kEncryptionKeyFileName);
    WriteFileAtomic(temp, WrappedKeyToJson(wrapped), TFileSecrecy::Secret);
    TDriveFileInfo existing;
    if (plain->LookupFileInFolder(folder, kEncryptionKeyFileName, existing) == TDriveLookup::Failed)
        throw EVaultrixError("Drive restoremeta klasoru listelenemedi (" + plain->LastError().Message + ")");
    // An existing record file is updated in place, so repeated writes replace its content instead
    // of adding new files beside it.
    const TDriveFileInfo sent = existing.FileID.empty() ? plain->UploadFile(temp, folder)
                                                        : plain->UpdateFileContent(existing.FileID, temp);
    if (sent.FileID.empty())
        throw EVaultrixError("Sifreleme kaydi Drive'a yuklenemedi (" + plain->LastError().Message + ")");
}

// Pure function with no I/O. For example, if Drive is Found and disabled, and the local key
// matches the Drive record's ID and tag, uploads go plain, and a differing local state is marked
// for saving from Drive. If Drive is Found and enabled but no local key exists, the result is
// Fail. If Drive is Found and disabled with no local key, uploads go plain without failure.
TEncryptionDecision DecideEncryption(TDriveLookup driveLookup, const TWrappedKey& driveRecord,
                                     const std::string& driveError, TLocalEncryptionRead localRead,
                                     const TLocalEncryption& local) {
    TEncryptionDecision d;
    // The key is passed on whenever the local file opened, even when uploads end up plain, so
    // encrypted data can still be read.
    const bool hasKey = localRead == TLocalEncryptionRead::Found && local.Key;
    if (hasKey)
        d.Key = local.Key;
    switch (driveLookup) {
    case TDriveLookup::Found:
        if (hasKey) {
            if (SameText(driveRecord.KeyIDHex, local.Key->KeyIDHex()) &&
                WrappedKeyStateMatches(driveRecord, *local.Key)) {
                d.Encrypt = driveRecord.Enabled;
                if (!SameState(driveRecord, local.Wrapped)) {
                    d.SaveLocal = true;
                    d.DriveRecord = driveRecord;
                }
            } else {
                // Whoever holds the pool's tokens can write this record; only the key's holder
                // may turn encryption off.
                d.Encrypt = true;
                d.Warnings.push_back(
                    "Drive'daki sifreleme kaydi bu makinenin anahtariyla dogrulanamadi; yuklemeler "
                    "sifreli devam ediyor.");
            }
        } else if (driveRecord.Enabled) {
            d.Fail = true;
            d.Message = kNoKeyOnMachineMessage;
        }
        break;
    case TDriveLookup::NotFound:
        if (hasKey) {
            d.Encrypt = LocalStateEnabled(local);
            // The Drive record is rebuilt from the local copy. ResolveForUploads performs that
            // write after this function returns.
            d.RewriteDriveRecord = true;
            d.DriveRecord = local.Wrapped;
            d.Warnings.push_back(
                "Drive'da sifreleme kaydi bulunamadi; bu makinedeki kayit yeniden yukleniyor ve yuklemeler "
                "bu makinedeki duruma gore yapiliyor.");
        }
        break;
    case TDriveLookup::Failed:
        if (hasKey) {
            d.Encrypt = LocalStateEnabled(local);
            d.Warnings.push_back("Drive sifreleme kaydi okunamadi, bu makinedeki durum kullaniliyor: " +
                                 driveError);
        } else {
            d.Fail = true;
            d.Message = "Hesabin sifreleme durumu belirlenemedi, yukleme yapilmadi: " + driveError;
        }
        break;
    }
    // A key this machine once held but cannot open now says the account encrypts.
    if (!d.Fail && !hasKey && localRead == TLocalEncryptionRead::Unreadable &&
        driveLookup != TDriveLookup::Found) {
        d.Fail = true;
        d.Message = kNoKeyOnMachineMessage;
    }
    // Clamps the result so that Fail always carries Encrypt false. Callers therefore never see a
    // failed decision that asks for encryption.
    if (d.Fail || !d.Encrypt)
        d.Encrypt = false;
    return d;
}

TAccountEncryption::TAccountEncryption(TGoogleDrive& drive, std::function<std::string()> accountFolder,
                                       std::string configDir, std::vector<std::string> accountNames)
    : FDrive(drive), FRecord(drive, std::move(accountFolder)), FConfigDir(std::move(configDir)),
      FAccountNames(std::move(accountNames)) {}

// The file is always labelled with the first account name, whichever name the record was stored
// under.
void TAccountEncryption::StoreLocally(const TWrappedKey& wrapped,
                                      const std::shared_ptr<const TContentKey>& key) {
    if (FAccountNames.empty())
        throw EVaultrixError(kNoStoredAccountMessage);
    TLocalEncryption local;
    local.Account = AccountLabel(FAccountNames);
    local.Wrapped = wrapped;
    local.Key = key;
    SaveLocalEncryption(FConfigDir, local);
}

void TAccountEncryption::Publish(TWrappedKey& wrapped, const std::shared_ptr<const TContentKey>& key,
                                 bool enabled) {
    // The state tag covers the change time: nothing of the record may change after it is made.
    SetWrappedKeyState(wrapped, *key, enabled);
    // Drive first: a key only this machine knew would make backups no other machine can open.
    FRecord.Write(wrapped);
    StoreLocally(wrapped, key);
}

// A new passphrase must pass the full rule, while an existing one need only be non-empty. A failed
// Drive read throws, so callers only ever receive Found or NotFound.
TDriveLookup TAccountEncryption::ReadRecordFor(const std::string& passphrase, bool newPassphrase,
                                               TWrappedKey& wrapped) {
    if (FAccountNames.empty())
        throw EVaultrixError(kNoStoredAccountMessage);
    if (newPassphrase) {
        if (const std::string rule = CheckPassphraseRule(passphrase); !rule.empty())
            throw EVaultrixError(rule);
    } else if (passphrase.empty()) {
        throw EVaultrixError(kPassphraseRuleMessage);
    }
    std::string error;
    const TDriveLookup found = FRecord.Read(wrapped, error);
    if (found == TDriveLookup::Failed)
        throw EVaultrixError("Drive sifreleme kaydi okunamadi: " + error);
    return found;
}

// key stays null when the passphrase or the record does not unwrap, and message then carries
// UnwrapDataKey's reason.
bool TAccountEncryption::OpenDriveRecord(const std::string& passphrase, TWrappedKey& wrapped,
                                         std::shared_ptr<const TContentKey>& key, std::string& message) {
    key = UnwrapDataKey(wrapped, passphrase, message);
    return key != nullptr;
}

// There are three paths. An enabled Drive record throws. A disabled Drive record, or a local
// record when Drive has none, is reopened with its existing key and republished as enabled.
// Otherwise a fresh key is generated. kit is filled only for a fresh key, since only then is there
// a new key to recover.
bool TAccountEncryption::Enable(const std::string& passphrase, std::string& kit, std::string& message) {
    kit.clear();
    message.clear();
    try {
        TWrappedKey wrapped;
        const TDriveLookup found = ReadRecordFor(passphrase, true, wrapped);
        std::shared_ptr<const TContentKey> key;
        bool onDrive = found == TDriveLookup::Found;
        if (!onDrive) {
            // The record is gone but this machine keeps the account's key: a new key would leave
            // the backups made with it to the recovery kit alone.
            TLocalEncryption local;
            std::string localError;
            // onDrive is set even though the record came from this machine. Publish then writes it
            // back to Drive, which restores the missing record.
            if (ReadLocalEncryption(FConfigDir, FAccountNames, local, localError) ==
                TLocalEncryptionRead::Found) {
                wrapped = local.Wrapped;
                onDrive = true;
            }
        }
        if (onDrive) {
            if (wrapped.Enabled && found == TDriveLookup::Found)
                throw EVaultrixError("Bu hesapta sifreleme zaten acik. Bu makinede anahtari acmak icin: "
                                     "vaultrixctl encryption unlock");
            // Turned on again with the key it always had: the old encrypted backups stay readable.
            if (!OpenDriveRecord(passphrase, wrapped, key, message))
                return false;
            Publish(wrapped, key, true);
            LogInfoFmt("Hesap sifrelemesi yeniden acildi (anahtar %s).", key->KeyIDHex().c_str());
            message =
                "Sifreleme yeniden acildi; yeni yuklemeler sifreli gidecek. Anahtar: " + key->KeyIDHex();
            return true;
        }
        key = TContentKey::Generate();
        wrapped = WrapDataKey(*key, passphrase);
        Publish(wrapped, key, true);
        kit = RecoveryKitText(wrapped, AccountLabel(FAccountNames));
        LogInfoFmt("Hesap sifrelemesi acildi (anahtar %s).", key->KeyIDHex().c_str());
        message = "Sifreleme acildi; yeni yuklemeler sifreli gidecek. Anahtar: " + key->KeyIDHex();
        return true;
    } catch (const std::exception& e) {
        message = e.what();
        LogException("Sifreleme acilamadi", e);
        return false;
    }
}

// The Drive record is used when it exists; when Drive has none, the recovery kit is used instead.
// After the key opens, the local file is written first. A key recovered from a kit is then also
// written back to Drive. Unlike Publish, this method does not change the enabled flag.
bool TAccountEncryption::Unlock(const std::string& passphrase, const std::string& kitText,
                                std::string& message) {
    message.clear();
    try {
        TWrappedKey wrapped;
        const TDriveLookup found = ReadRecordFor(passphrase, false, wrapped);
        const bool fromKit = found == TDriveLookup::NotFound;
        if (fromKit) {
            if (Trim(kitText).empty())
                throw EVaultrixError("Drive'da bu hesabin sifreleme kaydi yok. Kayit silindiyse kurtarma "
                                     "belgesiyle acin: vaultrixctl encryption unlock --recovery-kit DOSYA");
            std::string error;
            if (!WrappedKeyFromKit(kitText, wrapped, error))
                throw EVaultrixError("Kurtarma belgesi okunamadi: " + error);
        }
        std::shared_ptr<const TContentKey> key;
        if (!OpenDriveRecord(passphrase, wrapped, key, message))
            return false;
        StoreLocally(wrapped, key);
        if (fromKit) {
            FRecord.Write(wrapped);
            LogWarnFmt("Drive'da olmayan sifreleme kaydi kurtarma belgesinden geri yuklendi (anahtar %s).",
                       key->KeyIDHex().c_str());
        }
        LogInfoFmt("Sifreleme anahtari bu makinede acildi (anahtar %s).", key->KeyIDHex().c_str());
        message = "Sifreleme anahtari bu makinede acildi. Anahtar: " + key->KeyIDHex() +
                  (wrapped.Enabled ? "" : " (hesapta sifreleme su an kapali)");
        return true;
    } catch (const std::exception& e) {
        message = e.what();
        LogException("Sifreleme anahtari acilamadi", e);
        return false;
    }
}

// The key is kept and only the flag is set to false. Earlier encrypted backups therefore stay
// readable with the same passphrase.
bool TAccountEncryption::Disable(const std::string& passphrase, std::string& message) {
    message.clear();
    try {
        TWrappedKey wrapped;
        const TDriveLookup found = ReadRecordFor(passphrase, false, wrapped);
        if (found == TDriveLookup::NotFound)
            throw EVaultrixError("Bu hesapta sifreleme acik degil.");
        std::shared_ptr<const TContentKey> key;
        if (!OpenDriveRecord(passphrase, wrapped, key, message))
            return false;
        Publish(wrapped, key, false);
        LogInfoFmt("Hesap sifrelemesi kapatildi (anahtar %s saklaniyor).", key->KeyIDHex().c_str());
        message = "Sifreleme kapatildi; yeni yuklemeler sifresiz gidecek. Eski sifreli yedekler bu anahtarla "
                  "geri yuklenebilir. Anahtar: " +
                  key->KeyIDHex();
        return true;
    } catch (const std::exception& e) {
        message = e.what();
        LogException("Sifreleme kapatilamadi", e);
        return false;
    }
}

// Returns false only when the Drive read fails. In that case text falls back to the local state
// when this machine holds a key.
bool TAccountEncryption::Status(std::string& text, std::string& message) {
    text.clear();
    message.clear();
    TWrappedKey wrapped;
    std::string error;
    const TDriveLookup found = FRecord.Read(wrapped, error);
    TLocalEncryption local;
    std::string localError;
    const TLocalEncryptionRead localRead = ReadLocalEncryption(FConfigDir, FAccountNames, local, localError);
    const bool hasKey = localRead == TLocalEncryptionRead::Found;
    if (found == TDriveLookup::Failed) {
        message = "Drive sifreleme kaydi okunamadi: " + error;
        if (hasKey)
            text = std::string("Sifreleme (bu makinedeki kayda gore): ") +
                   (LocalStateEnabled(local) ? "acik" : "kapali") + "\nAnahtar: " + local.Key->KeyIDHex() +
                   "\n";
        return false;
    }
    if (found == TDriveLookup::NotFound) {
        text = hasKey ? "Sifreleme: Drive kaydi yok, bu makinede anahtar var (bir sonraki calisma kaydi geri "
                        "yukler)\nAnahtar: " +
                            local.Key->KeyIDHex() + "\n"
                      : "Sifreleme: kapali\n";
        return true;
    }
    // Key IDs are compared before the state tag, so the text tells apart a different key on this
    // machine from the same key with a record it cannot verify.
    const bool sameKey = hasKey && SameText(local.Key->KeyIDHex(), wrapped.KeyIDHex);
    text = std::string("Sifreleme: ") + (wrapped.Enabled ? "acik" : "kapali (anahtar saklaniyor)") + "\n";
    text += "Anahtar: " + wrapped.KeyIDHex + "\n";
    if (sameKey)
        text += WrappedKeyStateMatches(wrapped, *local.Key)
                    ? "Bu makine: anahtar var\n"
                    : "Bu makine: anahtar var, ancak Drive kaydi bu anahtarla dogrulanamadi\n";
    else if (hasKey)
        text += "Bu makine: baska bir anahtar var (" + local.Key->KeyIDHex() + ")\n";
    else
        text += "Bu makine: anahtar yok (kilitli): vaultrixctl encryption unlock\n";
    if (!wrapped.ChangedAt.empty())
        text += "Degistirilme: " + wrapped.ChangedAt + "\n";
    return true;
}

// Reads both copies, decides, and then applies the repairs the decision asks for. Failures to save
// or rewrite are logged and swallowed, so uploads still follow the returned decision.
TEncryptionDecision TAccountEncryption::ResolveForUploads() {
    TWrappedKey wrapped;
    std::string error;
    const TDriveLookup found = FRecord.Read(wrapped, error);
    TLocalEncryption local;
    std::string localError;
    const TLocalEncryptionRead localRead = ReadLocalEncryption(FConfigDir, FAccountNames, local, localError);
    TEncryptionDecision d = DecideEncryption(found, wrapped, error, localRead, local);
    // Problems with the local file come before DecideEncryption's own warnings, so they appear
    // first.
    if (localRead == TLocalEncryptionRead::Unreadable || localRead == TLocalEncryptionRead::OtherAccount)
        d.Warnings.insert(d.Warnings.begin(), localError);
    if (d.Fail && localRead == TLocalEncryptionRead::Unreadable)
        d.Message += " (" + localError + ")";
    if (d.SaveLocal) {
        try {
            StoreLocally(d.DriveRecord, d.Key);
        } catch (const std::exception& e) {
            LogException("Sifreleme durumu bu makineye yazilamadi", e);
        }
    }
    if (d.RewriteDriveRecord) {
        try {
            FRecord.Write(d.DriveRecord);
        } catch (const std::exception& e) {
            LogException("Sifreleme kaydi Drive'a geri yuklenemedi", e);
        }
    }
    return d;
}

// Only the local key is consulted, and Drive is never read. Encrypt keeps its default, and a
// missing file adds no warning because error stays empty in that case.
TEncryptionDecision TAccountEncryption::ResolveForDownloads() {
    TEncryptionDecision d;
    TLocalEncryption local;
    std::string error;
    if (ReadLocalEncryption(FConfigDir, FAccountNames, local, error) == TLocalEncryptionRead::Found)
        d.Key = local.Key;
    else if (!error.empty())
        d.Warnings.push_back(error);
    return d;
}

// A Drive read that fails counts the same as having no record.
bool TAccountEncryption::AccountHasRecord() {
    TWrappedKey wrapped;
    std::string error;
    return FRecord.Read(wrapped, error) == TDriveLookup::Found;
}

// Throws when no account is stored or when the token has neither an access nor a refresh part. The
// folder resolver runs on each TDriveKeyRecord::Folder call rather than once here, and it throws
// when the account folder cannot be established.
TActiveAccountEncryption::TActiveAccountEncryption() {
    TAppConfig& config = TAppConfig::Instance();
    FNames = ActiveAccountNames();
    if (FNames.empty())
        throw EVaultrixError(kNoStoredAccountMessage);
    FAuth = CreateAccountGoogleAuth(config);
    if (Trim(FAuth->TokenData().AccessToken).empty() && Trim(FAuth->TokenData().RefreshToken).empty())
        throw EVaultrixError(
            "Google yetkilendirme tokeni bulunamadi. Masaustu uygulamadan yeniden yetkilendirme yapin.");
    FDrive = std::make_unique<TGoogleDrive>(*FAuth);
    TGoogleDrive* drive = FDrive.get();
    const std::string root = Trim(config.GetRootFolderID());
    auto folder = [drive, root] {
        std::string id, error;
        if (!EnsureActiveAccountFolder(*drive, root, id, error))
            throw EVaultrixError(error.empty() ? "Hesap Drive klasoru belirlenemedi." : error);
        return id;
    };
    FConfigDir = config.GetConfigDir();
    FEncryption = std::make_unique<TAccountEncryption>(*FDrive, folder, FConfigDir, FNames);
}

TActiveAccountEncryption::~TActiveAccountEncryption() = default;

// A machine with no usable local key needs unlocking only if Drive holds a record. This is true
// even for a disabled record, whose key may still be needed for older backups.
bool TActiveAccountEncryption::NeedsUnlock() {
    TLocalEncryption local;
    std::string error;
    if (ReadLocalEncryption(FConfigDir, FNames, local, error) == TLocalEncryptionRead::Found)
        return false;
    return FEncryption->AccountHasRecord();
}

// Empty when no login is stored. Otherwise the list holds the record's non-blank login, email and
// node name, when the record is found, followed by the stored login.
std::vector<std::string> ActiveAccountNames() {
    std::vector<std::string> names;
    std::string login, error;
    if (!GetStoredLoginName(login, error) || login.empty())
        return names;
    TFirebaseManagedAccount account;
    if (LookupActiveAccountRecord(account, error) == TLookupResult::Found) {
        for (const std::string* n : {&account.LoginName, &account.Email, &account.NodeName})
            if (!Trim(*n).empty())
                names.push_back(Trim(*n));
    }
    names.push_back(login);
    return names;
}

} // namespace vaultrix
