#pragma once
// Customer account records under the node Lisanslar: reading them at any depth, looking one up
// by login or e-mail, and merging members into a record.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/uJson.h"

namespace vaultrix {

struct TFirebaseManagedAccount {
    std::string NodePath; // relative to Lisanslar ("key", "group/key") or starting with "Lisanslar/"
    std::string NodeName; // the record's own key
    std::string LoginName;
    std::string Email;
    std::string Password;
    std::string DisplayName;
    std::string StatusText;
    std::string CreatedAtText;
    std::string UpdatedAtText;
    int64_t StorageQuotaMB = 0;
    std::string ServiceStatusText;
    std::string ServiceActiveHoursText;
    std::string ServiceLastHeartbeatText;
    std::string LastPlanExecutionText;
    std::string OAuthClientID;
    std::string OAuthClientSecret;
    std::string BackupPolicyId;
    std::string BayiLoginName;

    bool IsActive() const;
};

// Text of the first member among `names` that exists (names compared trimmed, ignoring case),
// with one pair of enclosing quotes removed and trimmed; empty when none exists.
std::string FirebaseMemberText(const TJson& object, std::initializer_list<const char*> names);
// A database key made from user text: the characters the database forbids become "_".
std::string FirebaseSafeKey(const std::string& text, const std::string& emptyKey = "hesap");
// "Aktif" for empty, true or 1; "Pasif" for false or 0; anything else trimmed as it is.
std::string NormalizeAccountStatus(const std::string& text);
// Puts "Lisanslar/" in front of a path relative to it.
std::string NormalizeAccountNodePath(const std::string& path);
// Percent-encodes each segment of a database path so any key survives in an address.
std::string EncodeDatabasePath(const std::string& path);
// True for a key the database can hold (non-empty, none of . $ # [ ] / and no control character).
bool IsValidDatabaseKey(const std::string& key);
// The text of a database error answer ({"error": "..."}); false when `answer` is data.
bool IsDatabaseErrorAnswer(const TJson& answer, std::string* errorText = nullptr);

// An object counts as an account when it has a login or a password.
bool IsAccountRecord(const TJson& object);
TFirebaseManagedAccount ReadManagedAccount(const TJson& object, const std::string& nodePath,
                                           const std::string& nodeName);
// Every account in the answer to a read of Lisanslar, sorted by login then path.
bool ParseManagedAccounts(const std::string& answer, std::vector<TFirebaseManagedAccount>& accounts,
                          std::string& errorText);

// The outcome of a look-up: a read that failed is never taken for a missing record.
enum class TLookupResult { Found, NotFound, Failed };

bool LoadManagedAccounts(std::vector<TFirebaseManagedAccount>& accounts, std::string& errorText);
// False with an empty error text when the node holds no account; with the reason when the read
// failed.
bool ReadAccountByKey(const std::string& login, TFirebaseManagedAccount& account, std::string& errorText);
bool FindManagedAccount(const std::string& text, TFirebaseManagedAccount& account, std::string& errorText);
// FindManagedAccount that says whether a failure means "no such account" or "could not read".
TLookupResult LookupManagedAccount(const std::string& text, TFirebaseManagedAccount& account,
                                   std::string& errorText);
// Merges the members of `members` into the login's record; other members stay.
bool UpdateAccountRecord(const std::string& login, const TJson& members, std::string& errorText);
// The account among `accounts` whose login, e-mail or key is `text` (ignoring case).
bool FindAccountInList(const std::vector<TFirebaseManagedAccount>& accounts, const std::string& text,
                       TFirebaseManagedAccount& account);
// Forgets the account list read last (it is also forgotten after every update).
void DropAccountCache();

} // namespace vaultrix
