/*
 * Reads, and never writes, the Google Drive account pool under GoogleDriveAccounts and the
 * customer links under GoogleDriveAccountLinks from the cloud database, turning each JSON answer
 * into structs through the pure Parse functions. LoadAccountDriveLinks first resolves the entered
 * login to the name its managed-account record files links under, then loads the pool and all
 * links, keeps the links that denote that customer and copies the Drive account's name, e-mail and
 * update time into each. Pool and link lists sit in two 120-second caches keyed by the database
 * URL, which DropDriveAccountCaches empties. Single token reads go to the database every time.
 */
#include "drive/uFirebaseGoogleTokenStore.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "clouddb/uFirebaseAccountStore.h"
#include "clouddb/uFirebaseCache.h"
#include "clouddb/uFirebaseServiceAuth.h"
#include "foundation/uLogger.h"
#include "platform/uCloudEndpoints.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// Day-fraction dates past the year 9999 are not dates.
constexpr double kLastValidDate = 2958466.0;

// Shared by all callers in the process for 120 seconds per database URL. LoadDriveAccountPool
// stores only non-empty pools here, so an empty pool is read from the database again on each call.
TTimedCache<std::vector<TGoogleDriveAuthorizedAccount>>& PoolCache() {
    static TTimedCache<std::vector<TGoogleDriveAuthorizedAccount>> cache(std::chrono::seconds(120));
    return cache;
}

// Unlike the pool cache, LoadAllLinks stores every successfully parsed list here, an empty one
// included. A link added within 120 seconds of that read stays unseen until the entry ages out or
// DropDriveAccountCaches runs.
TTimedCache<std::vector<TGoogleDriveAccountLink>>& LinkCache() {
    static TTimedCache<std::vector<TGoogleDriveAccountLink>> cache(std::chrono::seconds(120));
    return cache;
}

std::string MemberText(const TJson& object, const char* name) {
    return JsonTextMember(object, name);
}

// Blank text or null (ignoring case and surrounding space) is read as an absent node. The list
// parsers take it as an empty list; ParseDriveAccountToken takes it as a missing account.
bool IsNullAnswer(const std::string& answer) {
    const std::string trimmed = Trim(answer);
    return trimmed.empty() || SameText(trimmed, "null");
}

// The answer as a data object; nullopt for text that is not JSON, for non-objects and for the
// database's error objects (a refused read must not look like an empty pool).
std::optional<TJson> DataObject(const std::string& answer) {
    // The error check runs before the object check because the database's error answers are
    // themselves JSON objects and would otherwise pass as data.
    auto parsed = TryParseJson(answer);
    std::string serverError;
    if (parsed && IsDatabaseErrorAnswer(*parsed, &serverError)) {
        LogWarnFmt("Firebase okuma reddedildi: %s", serverError.c_str());
        return std::nullopt;
    }
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return parsed;
}

// Ids are trimmed and passed through FirebaseSafeKey before they form a path;
// ReadDriveAccountToken also URL-encodes the result.
std::string DriveKey(const std::string& text) {
    return FirebaseSafeKey(Trim(text), "kayit");
}

// An entry counts as having a token when either the access token or the refresh token is
// non-blank; the token texts are not kept. DisplayName falls back to the e-mail, so sorting by
// name still places entries that lack a name.
TGoogleDriveAuthorizedAccount ReadPoolAccount(const std::string& id, const TJson& object) {
    TGoogleDriveAuthorizedAccount a;
    a.GoogleAccountID = id;
    a.GoogleDriveEmail = MemberText(object, "GoogleDriveEmail");
    a.DisplayName = MemberText(object, "DisplayName");
    if (a.DisplayName.empty())
        a.DisplayName = a.GoogleDriveEmail;
    a.ConnectedAtText = MemberText(object, "ConnectedAt");
    a.UpdatedAtText = MemberText(object, "UpdatedAt");
    a.HasToken =
        !Trim(MemberText(object, "AccessToken")).empty() || !Trim(MemberText(object, "RefreshToken")).empty();
    return a;
}

// GoogleDisplayName and GoogleDriveEmail stay empty here; LoadAccountDriveLinks fills them from
// the matching pool entry. A missing IsDefault member means not default.
TGoogleDriveAccountLink ReadLink(const std::string& id, const TJson& object) {
    TGoogleDriveAccountLink l;
    l.LinkID = id;
    l.AccountLoginName = MemberText(object, "AccountLoginName");
    l.GoogleAccountID = MemberText(object, "GoogleAccountID");
    l.LinkedAtText = MemberText(object, "LinkedAt");
    l.UpdatedAtText = MemberText(object, "UpdatedAt");
    auto it = object.find("IsDefault");
    l.IsDefault = it != object.end() && IsDefaultLinkValue(*it);
    return l;
}

// The login a customer's links are filed under: the record's login, else its e-mail.
struct TCanonicalLogin {
    std::string Login;
    bool Found = false;
    TFirebaseManagedAccount Record;
};

// False when the account could not be read: its links may be filed under a name only the record
// knows, so guessing would find none and take the customer for one without a Drive.
bool Canonicalize(const std::string& login, TCanonicalLogin& c, std::string& errorText) {
    // c is reset so nothing of a previous lookup survives. When no record exists, the trimmed
    // entered login stays as the key.
    c = {};
    c.Login = Trim(login);
    switch (LookupManagedAccount(login, c.Record, errorText)) {
    case TLookupResult::Found:
        c.Found = true;
        c.Login = Trim(c.Record.LoginName).empty() ? Trim(c.Record.Email) : Trim(c.Record.LoginName);
        break;
    case TLookupResult::NotFound:
        break;
    case TLookupResult::Failed:
        return false;
    }
    // Clears whatever a NotFound lookup may have put into errorText, so success never comes with
    // error text.
    errorText.clear();
    return true;
}

bool LinkDenotes(const std::string& linkLogin, const TCanonicalLogin& c) {
    const std::string l = Trim(linkLogin);
    if (SameText(l, c.Login))
        return true;
    return c.Found && (SameText(l, Trim(c.Record.Email)) || SameText(l, Trim(c.Record.NodeName)) ||
                       SameText(l, Trim(c.Record.LoginName)));
}

bool LoadAllLinks(std::vector<TGoogleDriveAccountLink>& links, std::string& errorText) {
    const std::string target = FirebaseDatabaseUrl();
    // A hit answers without creating a Firebase manager.
    if (auto cached = LinkCache().Get(target)) {
        links = std::move(*cached);
        return true;
    }
    std::unique_ptr<TFirebaseManager> manager;
    if (!GetFirebaseManager(manager, errorText))
        return false;
    try {
        // A parse failure (an unreadable or refused answer) returns false without caching, so the
        // next call asks the database again.
        if (!ParseDriveAccountLinks(manager->Client().Get("GoogleDriveAccountLinks"), links, errorText))
            return false;
        LinkCache().Put(target, links);
        return true;
    } catch (const std::exception& e) {
        links.clear();
        errorText = std::string("Musteri Google baglanti listesi okunurken hata: ") + e.what();
        return false;
    }
}

} // namespace

bool IsDefaultLinkValue(const TJson& value) {
    const std::string s = AsciiLower(Trim(JsonValueText(value)));
    return s == "true" || s == "1" || s == "evet";
}

// Example: the number 45000.25 is returned as is. The text "45000.25", if the regional parser
// rejects it, goes through strtod, which must consume the whole text; "45000x" gives 0. Zero,
// negatives, NaN, infinity and values at or past kLastValidDate all give 0, which IsExpired treats
// as long expired.
TDateTime ReadDriveTokenExpiry(const TJson& value) {
    double days = 0;
    if (value.is_number()) {
        days = value.get<double>();
    } else if (value.is_string()) {
        const std::string text = Trim(value.get<std::string>());
        TDateTime parsed = 0;
        if (TryParseDateTimeRegional(text, parsed))
            return parsed;
        char* end = nullptr;
        days = text.empty() ? 0 : std::strtod(text.c_str(), &end);
        if (text.empty() || end != text.c_str() + text.size())
            return 0;
    }
    if (!std::isfinite(days) || days <= 0 || days >= kLastValidDate)
        return 0;
    return days;
}

bool ParseDriveAccountPool(const std::string& answer, std::vector<TGoogleDriveAuthorizedAccount>& pool,
                           std::string& errorText) {
    pool.clear();
    errorText.clear();
    if (IsNullAnswer(answer))
        return true;
    auto object = DataObject(answer);
    if (!object) {
        errorText = "Google Drive hesap havuzu okunamadi.";
        return false;
    }
    // Children that are not objects, or whose keys IsValidDatabaseKey rejects, are skipped
    // silently rather than failing the whole pool.
    for (auto it = object->begin(); it != object->end(); ++it)
        if (it.value().is_object() && IsValidDatabaseKey(it.key()))
            pool.push_back(ReadPoolAccount(it.key(), it.value()));
    // The sort is stable on the lower-cased name, so entries with equal names keep the order in
    // which the JSON object iterated them.
    std::stable_sort(pool.begin(), pool.end(), [](const auto& a, const auto& b) {
        return AsciiLower(a.DisplayName) < AsciiLower(b.DisplayName);
    });
    return true;
}

bool ParseDriveAccountLinks(const std::string& answer, std::vector<TGoogleDriveAccountLink>& links,
                            std::string& errorText) {
    links.clear();
    errorText.clear();
    if (IsNullAnswer(answer))
        return true;
    auto object = DataObject(answer);
    if (!object) {
        errorText = "Musteri Google baglanti listesi okunamadi.";
        return false;
    }
    // Link keys are not checked the way pool keys are: every object child becomes a link. The list
    // stays unsorted here; LoadAccountDriveLinks orders it.
    for (auto it = object->begin(); it != object->end(); ++it)
        if (it.value().is_object())
            links.push_back(ReadLink(it.key(), it.value()));
    return true;
}

bool ParseDriveAccountToken(const std::string& id, const std::string& answer,
                            TGoogleDriveAuthorizedAccount& account, TTokenData& token,
                            std::string& errorText) {
    account = {};
    token = {};
    errorText.clear();
    // Unlike the list parsers, a null answer is a failure here, because the requested id has no
    // node.
    if (IsNullAnswer(answer)) {
        errorText = "Google Drive hesabi bulunamadi.";
        return false;
    }
    auto object = DataObject(answer);
    if (!object) {
        errorText = "Google Drive hesabi okunamadi.";
        return false;
    }
    account = ReadPoolAccount(id, *object);
    token.AccessToken = MemberText(*object, "AccessToken");
    token.RefreshToken = MemberText(*object, "RefreshToken");
    auto expiry = object->find("ExpiresAt");
    // A missing ExpiresAt gives 0, so the token counts as expired and is refreshed before use.
    token.ExpiresAt = expiry == object->end() ? 0 : ReadDriveTokenExpiry(*expiry);
    return true;
}

bool LoadDriveAccountPool(std::vector<TGoogleDriveAuthorizedAccount>& pool, std::string& errorText) {
    pool.clear();
    errorText.clear();
    const std::string target = FirebaseDatabaseUrl();
    if (auto cached = PoolCache().Get(target)) {
        pool = std::move(*cached);
        return true;
    }
    std::unique_ptr<TFirebaseManager> manager;
    if (!GetFirebaseManager(manager, errorText))
        return false;
    try {
        if (!ParseDriveAccountPool(manager->Client().Get("GoogleDriveAccounts"), pool, errorText))
            return false;
        if (!pool.empty())
            PoolCache().Put(target, pool);
        return true;
    } catch (const std::exception& e) {
        pool.clear();
        errorText = std::string("Google Drive hesap havuzu okunurken hata: ") + e.what();
        return false;
    }
}

bool LoadAccountDriveLinks(const std::string& accountLogin, std::vector<TGoogleDriveAccountLink>& links,
                           std::string& errorText) {
    links.clear();
    errorText.clear();
    // A blank login is an error, not an empty list.
    if (Trim(accountLogin).empty()) {
        errorText = "Musteri hesap baglanti listesi icin kullanici adi bos.";
        return false;
    }
    // One lookup serves both: the canonical login finds the same record the entered one found.
    TCanonicalLogin canonical;
    if (!Canonicalize(accountLogin, canonical, errorText))
        return false;
    // The pool and then all links must load. Any failure returns false with the error of the step
    // that failed, and links stays empty.
    std::vector<TGoogleDriveAuthorizedAccount> pool;
    if (!LoadDriveAccountPool(pool, errorText))
        return false;
    std::vector<TGoogleDriveAccountLink> all;
    if (!LoadAllLinks(all, errorText))
        return false;
    for (auto& link : all) {
        if (!LinkDenotes(link.AccountLoginName, canonical))
            continue;
        // Linear search by id, ignoring case. A link whose id is not in the pool is still
        // returned, with an empty name and e-mail and its own UpdatedAt.
        for (const auto& account : pool) {
            if (SameText(account.GoogleAccountID, link.GoogleAccountID)) {
                link.GoogleDisplayName = account.DisplayName;
                link.GoogleDriveEmail = account.GoogleDriveEmail;
                // The link's own UpdatedAt is replaced by the Drive account's.
                link.UpdatedAtText = account.UpdatedAtText;
                break;
            }
        }
        links.push_back(link);
    }
    // Defaults come first; within each group links sort by lower-cased Drive name, so links
    // without a pool match (empty name) lead their group.
    std::stable_sort(links.begin(), links.end(), [](const auto& a, const auto& b) {
        if (a.IsDefault != b.IsDefault)
            return a.IsDefault;
        return AsciiLower(a.GoogleDisplayName) < AsciiLower(b.GoogleDisplayName);
    });
    return true;
}

bool ReadDriveAccountToken(const std::string& googleAccountID, TGoogleDriveAuthorizedAccount& account,
                           TTokenData& token, std::string& errorText) {
    account = {};
    token = {};
    errorText.clear();
    const std::string id = Trim(googleAccountID);
    if (id.empty()) {
        errorText = "Google Drive hesap kimligi bos.";
        return false;
    }
    std::unique_ptr<TFirebaseManager> manager;
    if (!GetFirebaseManager(manager, errorText))
        return false;
    try {
        const std::string answer = manager->Client().Get("GoogleDriveAccounts/" + UrlEncode(DriveKey(id)));
        return ParseDriveAccountToken(id, answer, account, token, errorText);
    } catch (const std::exception& e) {
        errorText = std::string("Google Drive hesabi okunurken hata: ") + e.what();
        return false;
    }
}

bool GetDefaultDriveAccountToken(const std::string& accountLogin, TTokenData& token,
                                 TGoogleDriveAccountLink& link, std::string& errorText) {
    token = {};
    link = {};
    std::vector<TGoogleDriveAccountLink> links;
    if (!LoadAccountDriveLinks(accountLogin, links, errorText))
        return false;
    // No link is a success with the token and link left empty; callers tell this case apart by the
    // empty token.
    if (links.empty())
        return true;
    // LoadAccountDriveLinks already sorts defaults first, so both branches pick links.front();
    // with several defaults, the one with the lowest name wins.
    auto chosen = std::find_if(links.begin(), links.end(), [](const auto& l) { return l.IsDefault; });
    link = chosen != links.end() ? *chosen : links.front();
    TGoogleDriveAuthorizedAccount account;
    // The token is read fresh from the database rather than from the pool cache, and the display
    // fields are overwritten from that read.
    if (!ReadDriveAccountToken(link.GoogleAccountID, account, token, errorText))
        return false;
    link.GoogleDisplayName = account.DisplayName;
    link.GoogleDriveEmail = account.GoogleDriveEmail;
    link.UpdatedAtText = account.UpdatedAtText;
    return true;
}

// After this, the next pool or link load goes to the database.
void DropDriveAccountCaches() {
    PoolCache().Drop();
    LinkCache().Drop();
}

} // namespace vaultrix
