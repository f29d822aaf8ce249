#pragma once
// The account's encryption: the data key wrapped with the customer's passphrase as
// restoremeta/encryptionkey.json in the account's Drive folder (a new machine needs only the
// sign-in and the passphrase), and this machine's copy in encryption.dat of the configuration
// folder (the key machine-protected, so the service runs unattended). Turning encryption on,
// opening the key on a machine, turning it off and on again, and what a run does with both.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drive/uGoogleDrive.h"
#include "foundation/uKeyWrap.h"

namespace vaultrix {

inline constexpr const char* kEncryptionKeyFileName = "encryptionkey.json";
inline constexpr const char* kLocalEncryptionFileName = "encryption.dat";
inline constexpr size_t kMinPassphraseLength = 12;

inline constexpr const char* kNoKeyOnMachineMessage =
    "Bu hesabin yedekleri sifreleniyor ancak bu makinede sifreleme anahtari yok: vaultrixctl "
    "encryption unlock";
inline constexpr const char* kPassphraseRuleMessage =
    "Sifreleme parolasi en az 12 karakter olmali (bosluk ve harfler dahil).";

// Empty when the passphrase may be used; otherwise the rule it breaks.
std::string CheckPassphraseRule(const std::string& passphrase);

// This machine's copy: whose account it is, the wrapped record as last seen, the key itself.
struct TLocalEncryption {
    std::string Account;
    TWrappedKey Wrapped;
    std::shared_ptr<const TContentKey> Key;
};

enum class TLocalEncryptionRead { Found, Missing, OtherAccount, Unreadable };

// `accountNames`: the names the active account goes by (login, e-mail, node); the file must name
// one of them. Unreadable carries the reason in `error` (damaged, another machine).
TLocalEncryptionRead ReadLocalEncryption(const std::string& configDir,
                                         const std::vector<std::string>& accountNames,
                                         TLocalEncryption& local, std::string& error);
// Replaces encryption.dat atomically, secret mode; raises EVaultrixError.
void SaveLocalEncryption(const std::string& configDir, const TLocalEncryption& local);
std::string LocalEncryptionPath(const std::string& configDir);

// The record on Drive, read and written through a client that never encrypts it (it is already
// protected by the passphrase). `accountFolder` answers the account's root folder (raises).
class TDriveKeyRecord {
public:
    TDriveKeyRecord(TGoogleDrive& drive, std::function<std::string()> accountFolder);
    // Found with the record; NotFound; Failed (Drive could not be asked, or the record is damaged)
    // with the reason in `error`.
    TDriveLookup Read(TWrappedKey& wrapped, std::string& error);
    // Uploads the record (a new revision when it is there); raises with the reason.
    void Write(const TWrappedKey& wrapped);

private:
    std::string Folder(bool create);
    TGoogleDrive& FDrive;
    std::function<std::string()> FAccountFolder;
};

// What a run does about encryption.
struct TEncryptionDecision {
    bool Fail = false;                      // no upload may happen: `Message` says why
    bool Encrypt = false;                   // uploads go encrypted with Key
    std::shared_ptr<const TContentKey> Key; // also set for a disabled account: downloads decrypt
    std::string Message;
    std::vector<std::string> Warnings;
    bool RewriteDriveRecord = false; // the Drive record is gone: put the local one back
    bool SaveLocal = false;          // the Drive record is newer than the local one
    TWrappedKey DriveRecord;
};

// Pure: the Drive look-up's outcome and this machine's copy give the decision.
TEncryptionDecision DecideEncryption(TDriveLookup driveLookup, const TWrappedKey& driveRecord,
                                     const std::string& driveError, TLocalEncryptionRead localRead,
                                     const TLocalEncryption& local);

// The operations of `vaultrixctl encryption` and the resolution of a run, over one Drive client
// of the active account.
class TAccountEncryption {
public:
    TAccountEncryption(TGoogleDrive& drive, std::function<std::string()> accountFolder, std::string configDir,
                       std::vector<std::string> accountNames);

    // On: a new key, wrapped with the passphrase, to Drive and this machine; `kit` is the recovery
    // kit to print once. A disabled account is turned on again with its own key.
    bool Enable(const std::string& passphrase, std::string& kit, std::string& message);
    // Opens the Drive record (or, when it is gone, the recovery kit's) on this machine.
    bool Unlock(const std::string& passphrase, const std::string& kitText, std::string& message);
    // Off: later uploads go clear; the key stays for the encrypted backups.
    bool Disable(const std::string& passphrase, std::string& message);
    // Lines for people: off / on / on but locked here, and the key id.
    bool Status(std::string& text, std::string& message);

    // Before the first upload of a run (uploads) or a download (key only, no Drive look-up).
    TEncryptionDecision ResolveForUploads();
    TEncryptionDecision ResolveForDownloads();
    // True when Drive holds a record for the account (any state); false also when it cannot tell.
    bool AccountHasRecord();

private:
    // The checks every operation makes before it asks Drive, then the Drive record (never Failed:
    // that raises). `newPassphrase`: the passphrase must follow the rule, not only be given.
    TDriveLookup ReadRecordFor(const std::string& passphrase, bool newPassphrase, TWrappedKey& wrapped);
    // Unwraps the Drive record with the passphrase and keeps it on this machine.
    bool OpenDriveRecord(const std::string& passphrase, TWrappedKey& wrapped,
                         std::shared_ptr<const TContentKey>& key, std::string& message);
    // Sets the record's state, then puts it on Drive and on this machine.
    void Publish(TWrappedKey& wrapped, const std::shared_ptr<const TContentKey>& key, bool enabled);
    void StoreLocally(const TWrappedKey& wrapped, const std::shared_ptr<const TContentKey>& key);

    TGoogleDrive& FDrive;
    TDriveKeyRecord FRecord;
    std::string FConfigDir;
    std::vector<std::string> FAccountNames;
};

// The active account's encryption over a Drive client of its own (the sign-in's tokens), for
// vaultrixctl and the windows.
class TActiveAccountEncryption {
public:
    // Raises EVaultrixError when no account is signed in or no Drive token is stored.
    TActiveAccountEncryption();
    ~TActiveAccountEncryption();
    TActiveAccountEncryption(const TActiveAccountEncryption&) = delete;
    TActiveAccountEncryption& operator=(const TActiveAccountEncryption&) = delete;
    TAccountEncryption& Encryption() { return *FEncryption; }
    // The account keeps a key record on Drive and this machine cannot open its backups yet.
    bool NeedsUnlock();

private:
    std::unique_ptr<TGoogleAuth> FAuth;
    std::unique_ptr<TGoogleDrive> FDrive;
    std::unique_ptr<TAccountEncryption> FEncryption;
    std::string FConfigDir;
    std::vector<std::string> FNames;
};

// The names the active account goes by on this machine: the stored login and, when the account
// record can be read, its login, e-mail and node. Empty when no account is signed in.
std::vector<std::string> ActiveAccountNames();

} // namespace vaultrix
