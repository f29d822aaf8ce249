#pragma once
// The active account of this machine: its credentials in the protected file account.dat, shared
// by the desktop program and the service under a machine-wide lock, and its cloud record.
#include <string>

#include "clouddb/uFirebaseAccountStore.h"

namespace vaultrix {

struct TStoredAccountCredentials {
    std::string LoginName;
    std::string Password;
    std::string DisplayName;
};

inline constexpr const char* kNoStoredAccountMessage =
    "Kayitli hesap oturumu bulunamadi. Lutfen hesapla giris yapin.";
inline constexpr const char* kNoStoredServiceAccountMessage =
    "Kayitli servis hesabi bulunamadi. Lutfen programda hesapla giris yapin.";

std::string StoredAccountFilePath();
std::string StoredAccountLockPath();

// The file's plain content and back; exposed so the format can be checked on its own.
std::string EncodeStoredAccount(const TStoredAccountCredentials& credentials);
// False when the text is not an object or lacks a login or a password.
bool DecodeStoredAccount(const std::string& plain, TStoredAccountCredentials& credentials);

// False when no usable credentials are stored; errorText then says why when the file exists but
// cannot be read.
bool ReadStoredAccount(TStoredAccountCredentials& credentials, std::string* errorText = nullptr);
// The same with a reason always: the read error, or `missingText` when nothing is stored.
bool ReadStoredAccount(TStoredAccountCredentials& credentials, std::string& errorText,
                       const char* missingText);
// Replaces the file; false with the reason when it cannot be protected or written.
bool SaveStoredAccount(const TStoredAccountCredentials& credentials, std::string* errorText = nullptr);
// Sign-out: forgets the memory copy and deletes the file.
bool ClearStoredAccount(std::string* errorText = nullptr);
// Test seam: forget the memory copy only (as another process would see the file).
void ForgetStoredAccountCache();

// The cloud record of the stored login.
bool GetActiveAccountRecord(TFirebaseManagedAccount& account, std::string& errorText);
// The same, telling "no stored sign-in or no such record" (NotFound) from a read that failed.
TLookupResult LookupActiveAccountRecord(TFirebaseManagedAccount& account, std::string& errorText);
// The trimmed stored login.
bool GetStoredLoginName(std::string& login, std::string& errorText);

} // namespace vaultrix
