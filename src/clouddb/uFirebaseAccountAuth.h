#pragma once
// Customer sign-in against the account records, and the revalidation of the stored account.
#include <string>

#include "clouddb/uFirebaseAccountStore.h"

namespace vaultrix {

struct TAccountAuthResult {
    bool Success = false;
    std::string LoginName;   // trimmed login as entered
    std::string DisplayName; // the account's display name
    std::string MessageText; // for the user
};

// Whether `password` opens the account, whose stored password may be clear or a hash. A malformed
// hash opens nothing and is logged as a WARN naming the account, never the stored value.
bool AccountPasswordMatches(const TFirebaseManagedAccount& account, const std::string& password);
// Checks login and password against the account record; stores nothing.
TAccountAuthResult AuthenticateAccount(const std::string& login, const std::string& password);
// Checks, stores the credentials as the machine's active account and copies its Drive token.
TAccountAuthResult SignInAccount(const std::string& login, const std::string& password);
// Repeats the checks with the stored credentials; on success refreshes the stored display name
// and the Drive token. loginName receives the stored login.
bool RevalidateStoredAccount(std::string& messageText, std::string& loginName);

} // namespace vaultrix
