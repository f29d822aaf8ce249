/*
 * Signs a customer in against the account records and keeps the machine's stored account current.
 * AuthenticateAccount is the shared check. It trims the login, finds the record through
 * FindManagedAccount, then tests the password and then the account status. SignInAccount adds
 * storing the credentials and copying the Drive token. RevalidateStoredAccount runs the same check
 * with the stored credentials and refreshes what is kept.
 */
#include "clouddb/uFirebaseAccountAuth.h"

#include "clouddb/uAccountPasswordHash.h"
#include "clouddb/uFirebaseAccountStore.h"
#include "clouddb/uFirebaseActiveAccount.h"
#include "drive/uGoogleTokenSync.h"
#include "foundation/uLogger.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

void SyncDriveTokenOrWarn() {
    std::string error;
    // A failed token copy is only logged; the sign-in or revalidation it follows still succeeds.
    if (!SyncActiveAccountGoogleToken(error))
        LogWarnFmt("Google token yerel onbellege cekilemedi: %s", error.c_str());
}

// Record values reach the log; a line break in one must not forge further lines.
std::string LogSafe(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 32 || c == 127)
            c = '?';
    return text;
}

} // namespace

bool AccountPasswordMatches(const TFirebaseManagedAccount& account, const std::string& password) {
    switch (CheckAccountPassword(account.Password, password)) {
    case TAccountPasswordCheck::Match:
        return true;
    case TAccountPasswordCheck::Mismatch:
        return false;
    // A malformed hash leaves the switch and ends in the warning and a refusal below.
    case TAccountPasswordCheck::MalformedHash:
        break;
    }
    LogWarnFmt("Hesabin sifre ozeti gecersiz, giris reddedildi: %s (%s)", LogSafe(account.LoginName).c_str(),
               LogSafe(account.NodePath).c_str());
    return false;
}

TAccountAuthResult AuthenticateAccount(const std::string& login, const std::string& password) {
    TAccountAuthResult result;
    // Only the login is trimmed; the password is used exactly as typed.
    result.LoginName = Trim(login);
    if (result.LoginName.empty()) {
        result.MessageText = "Kullanici adi/e-posta zorunlu.";
        return result;
    }
    if (password.empty()) {
        result.MessageText = "Sifre zorunlu.";
        return result;
    }
    TFirebaseManagedAccount account;
    std::string error;
    if (!FindManagedAccount(result.LoginName, account, error)) {
        result.MessageText = error.empty() ? "Hesap bulunamadi." : error;
        return result;
    }
    bool matches = false;
    // Deriving the hash throws when OpenSSL fails, and that failure is returned as the message
    // instead of escaping.
    try {
        matches = AccountPasswordMatches(account, password);
    } catch (const std::exception& e) {
        LogException("Sifre dogrulanamadi", e);
        result.MessageText = e.what();
        return result;
    }
    if (!matches) {
        result.MessageText = "Hatali sifre.";
        return result;
    }
    // The status is tested after the password, so an inactive account given a wrong password
    // reports the wrong password.
    if (!account.IsActive()) {
        result.MessageText = "Hesap pasif durumda.";
        return result;
    }
    result.Success = true;
    result.DisplayName = account.DisplayName;
    result.MessageText = "Giris basarili.";
    return result;
}

TAccountAuthResult SignInAccount(const std::string& login, const std::string& password) {
    TAccountAuthResult result = AuthenticateAccount(login, password);
    if (!result.Success)
        return result;
    // The password is stored as typed, not as the record holds it, so a later revalidation repeats
    // this same check.
    TStoredAccountCredentials stored{result.LoginName, password, result.DisplayName};
    std::string error;
    // Without the stored credentials the service would not know the account: not a sign-in.
    if (!SaveStoredAccount(stored, &error)) {
        result.Success = false;
        result.MessageText = "Hesap bilgisi kaydedilemedi: " + error;
        return result;
    }
    SyncDriveTokenOrWarn();
    return result;
}

bool RevalidateStoredAccount(std::string& messageText, std::string& loginName) {
    messageText.clear();
    loginName.clear();
    TStoredAccountCredentials stored;
    // Both outputs were cleared first, so when nothing is stored the login stays empty and only
    // the message is filled.
    if (!ReadStoredAccount(stored, messageText, kNoStoredAccountMessage))
        return false;
    loginName = stored.LoginName;
    TAccountAuthResult result = AuthenticateAccount(stored.LoginName, stored.Password);
    messageText = result.MessageText;
    if (!result.Success)
        return false;
    stored.DisplayName = result.DisplayName;
    std::string error;
    // A failed save is only logged; the account was still confirmed, so the result stays true.
    if (!SaveStoredAccount(stored, &error))
        LogWarnFmt("Hesap bilgisi guncellenemedi: %s", error.c_str());
    SyncDriveTokenOrWarn();
    return true;
}

} // namespace vaultrix
