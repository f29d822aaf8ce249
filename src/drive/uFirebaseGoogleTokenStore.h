#pragma once
// The central pool of authorised Google Drive accounts and the links that assign them to customer
// accounts, both kept in the cloud database and filled outside this system. Read only.
#include <string>
#include <vector>

#include "drive/uGoogleAuth.h"
#include "platform/uJson.h"

namespace vaultrix {

struct TGoogleDriveAuthorizedAccount {
    std::string GoogleAccountID; // key in GoogleDriveAccounts
    std::string DisplayName;
    std::string GoogleDriveEmail;
    std::string ConnectedAtText;
    std::string UpdatedAtText;
    bool HasToken = false;
};

struct TGoogleDriveAccountLink {
    std::string LinkID;
    std::string AccountLoginName;
    std::string GoogleAccountID;
    std::string GoogleDisplayName;
    std::string GoogleDriveEmail;
    std::string LinkedAtText;
    std::string UpdatedAtText;
    bool IsDefault = false;
};

// Pure readers of the answers, exposed so malformed answers can be checked one by one.
bool ParseDriveAccountPool(const std::string& answer, std::vector<TGoogleDriveAuthorizedAccount>& pool,
                           std::string& errorText);
bool ParseDriveAccountLinks(const std::string& answer, std::vector<TGoogleDriveAccountLink>& links,
                            std::string& errorText);
bool ParseDriveAccountToken(const std::string& id, const std::string& answer,
                            TGoogleDriveAuthorizedAccount& account, TTokenData& token,
                            std::string& errorText);
// True for JSON true and for the texts true, 1 and evet (trimmed, ignoring case).
bool IsDefaultLinkValue(const TJson& value);
// The token expiry: a day-fraction number, a regional date-time text or a decimal text; else 0.
TDateTime ReadDriveTokenExpiry(const TJson& value);

bool LoadDriveAccountPool(std::vector<TGoogleDriveAuthorizedAccount>& pool, std::string& errorText);
// The links of one customer account, default links first, then by Drive account name.
bool LoadAccountDriveLinks(const std::string& accountLogin, std::vector<TGoogleDriveAccountLink>& links,
                           std::string& errorText);
bool ReadDriveAccountToken(const std::string& googleAccountID, TGoogleDriveAuthorizedAccount& account,
                           TTokenData& token, std::string& errorText);
// The token of the customer's default Drive account; true with an empty token when it has no link.
bool GetDefaultDriveAccountToken(const std::string& accountLogin, TTokenData& token,
                                 TGoogleDriveAccountLink& link, std::string& errorText);
// Forgets the pool and link lists read last.
void DropDriveAccountCaches();

} // namespace vaultrix
