/*
 * Works out the active account's login and copies that login's default Drive token from the
 * central pool into the local token cache, together with the OAuth client it should refresh with.
 * The managed account record, when present, supplies both the login and an optional client of its
 * own; when it is absent, the stored login and the configured client are used. When the pool holds
 * no usable token, the cache file is deleted rather than rewritten.
 */
#include "drive/uGoogleTokenSync.h"

#include <cstdio>

#include "clouddb/uFirebaseActiveAccount.h"
#include "drive/uFirebaseGoogleTokenStore.h"
#include "drive/uGoogleAuth.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

bool SyncActiveAccountGoogleToken(std::string& errorText) {
    errorText.clear();
    TStoredAccountCredentials stored;
    if (!ReadStoredAccount(stored, errorText, kNoStoredAccountMessage))
        return false;
    std::string login = Trim(stored.LoginName);
    TFirebaseManagedAccount account;
    std::string recordError;
    const TLookupResult record = LookupActiveAccountRecord(account, recordError);
    // A record that could not be read is not a missing one: its links and its own OAuth client
    // are unknown, so the cache stays as it is.
    if (record == TLookupResult::Failed) {
        errorText = recordError;
        return false;
    }
    // NotFound is not an error: the stored login stays in use and both client halves come from the
    // configuration.
    const bool haveRecord = record == TLookupResult::Found;
    if (haveRecord)
        login = Trim(account.LoginName);

    TTokenData token;
    TGoogleDriveAccountLink link;
    if (!GetDefaultDriveAccountToken(login, token, link, errorText))
        return false;
    try {
        TAppConfig& config = TAppConfig::Instance();
        const std::string path = config.GetGoogleTokenCachePath();
        // A token with neither an access nor a refresh part counts as no token. Deleting the cache
        // keeps later Drive access from picking up a token left there by an earlier sync, and the
        // call still reports success.
        if (Trim(token.AccessToken).empty() && Trim(token.RefreshToken).empty()) {
            if (FileExists(path))
                std::remove(path.c_str());
            LogWarnFmt("Aktif hesap icin varsayilan merkezi Google token bulunamadi: %s", login.c_str());
            return true;
        }
        // The account may bring its own OAuth client; each half overrides on its own.
        const std::string clientID = haveRecord && !Trim(account.OAuthClientID).empty()
                                         ? Trim(account.OAuthClientID)
                                         : config.GetClientID();
        const std::string clientSecret = haveRecord && !Trim(account.OAuthClientSecret).empty()
                                             ? Trim(account.OAuthClientSecret)
                                             : config.GetClientSecret();
        // The client pair only goes into the saved cache file, so that later refreshes go through
        // the same client the token was issued to.
        TGoogleAuth auth(clientID, clientSecret, config.GetAuthPort(), false);
        auth.SetTokenData(token);
        auth.SaveTokens(path);
        LogInfoFmt("Merkezi Google token yerel onbellege yazildi: %s -> %s", login.c_str(), path.c_str());
        return true;
    } catch (const std::exception& e) {
        errorText = std::string("Google token yerel onbellege yazilamadi: ") + e.what();
        return false;
    }
}

} // namespace vaultrix
