/*
 * Keeps the emulator's whole in-memory state: OAuth clients and tokens, Drive users, files with
 * their revisions, upload sessions, password accounts, ID tokens and a database tree, along with
 * the policies that turn stricter behaviour on. State enters through ApplySeed and LoadJson and
 * leaves through ToJson. DirtySnapshot returns JSON only after MarkDirty, and SaveSnapshot writes
 * that text atomically to state.json. Time comes from NowMs, which adds a process-wide offset, so
 * expiries can be moved by changing the offset. Changes to Files bump FGeneration, which makes
 * ChildrenOf rebuild its index from parent to children.
 */
#include "uEmuState.h"

#include <chrono>
#include <ctime>
#include <filesystem>

#include "platform/uAtomicFile.h"
#include "platform/uDateTime.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix::emu {

namespace {
// A process-wide offset in milliseconds that NowMs adds to the wall clock. It is atomic so that
// any thread can read it without the state mutex, and it is saved as clockOffsetMs and restored by
// LoadJson.
std::atomic<long long> gClockOffsetMs{0};
}

// Every expiry in this state is compared against this value. Setting the offset to 3,600,000 makes
// a token issued with a 3600-second lifetime count as expired.
long long NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() +
           gClockOffsetMs.load();
}

long long ClockOffsetMs() {
    return gClockOffsetMs.load();
}

void SetClockOffsetMs(long long offset) {
    gClockOffsetMs.store(offset);
}

// Whole seconds are formatted through gmtime_r in UTC, and the fraction comes from ms % 1000, so
// 1500 ms ends in ":01.500Z".
std::string FormatRfc3339(long long ms) {
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return Format("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// Accepts a bare date, read as midnight UTC, or a date, "T" or "t", hh:mm:ss, an optional fraction
// and an optional "Z" or ±hh:mm offset. Any other trailing text returns nullopt; otherwise the
// result is milliseconds since the epoch.
std::optional<long long> ParseRfc3339(const std::string& text) {
    int y, mo, d, h = 0, mi = 0, s = 0;
    int consumed = 0;
    // %n stores how many characters were consumed. Requiring exactly 10 rejects dates with short
    // fields, such as a one-digit month.
    if (sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &consumed) != 3 || consumed != 10)
        return std::nullopt;
    size_t pos = 10;
    int ms = 0;
    long long offsetMinutes = 0;
    if (pos < text.size()) {
        if (text[pos] != 'T' && text[pos] != 't')
            return std::nullopt;
        // The time must be exactly eight characters; adding 9 to pos also steps over the "T".
        if (sscanf(text.c_str() + pos + 1, "%2d:%2d:%2d%n", &h, &mi, &s, &consumed) != 3 || consumed != 8)
            return std::nullopt;
        pos += 9;
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            // Only the first three fraction digits count, and the rest are skipped. ".5" gives 500
            // ms and ".1234" gives 123 ms, while a dot with no digits is rejected.
            int digits = 0;
            while (pos < text.size() && isdigit(static_cast<unsigned char>(text[pos]))) {
                if (digits < 3)
                    ms = ms * 10 + (text[pos] - '0');
                ++digits;
                ++pos;
            }
            if (digits == 0)
                return std::nullopt;
            for (; digits < 3; ++digits)
                ms *= 10;
        }
        // Any character other than Z, + or - stays at pos, so the final length check rejects it.
        if (pos < text.size()) {
            char c = text[pos];
            if (c == 'Z' || c == 'z') {
                ++pos;
            } else if (c == '+' || c == '-') {
                int oh, om;
                if (sscanf(text.c_str() + pos + 1, "%2d:%2d%n", &oh, &om, &consumed) != 2 || consumed != 5)
                    return std::nullopt;
                // "+02:00" gives 120 minutes. Subtracting that offset below moves the instant 7200
                // seconds earlier, to UTC.
                offsetMinutes = (oh * 60 + om) * (c == '+' ? 1 : -1);
                pos += 6;
            }
        }
        if (pos != text.size())
            return std::nullopt;
    }
    // A seconds value of 60 passes so that a leap second can be parsed; the day is checked only
    // against 1 to 31.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC, so only the explicit offset needs removing.
    long long secs = static_cast<long long>(timegm(&tm)) - offsetMinutes * 60;
    return secs * 1000 + ms;
}

// Each random byte picks one of the 62 letters and digits, so the id is exactly `chars` characters
// long. The modulus is written out because sizeof the array also counts its terminator.
std::string RandomId(size_t chars) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    TBytes bytes = RandomBytes(chars);
    std::string id;
    for (unsigned char b : bytes)
        id += alphabet[b % 62];
    return id;
}

// Creates the blob and upload folders below Folder. PageSecret starts out random and is replaced
// if LoadJson finds a stored one.
TEmuState::TEmuState(std::string folder) : Folder(std::move(folder)) {
    ForceDirectories(BlobDir());
    ForceDirectories(UploadDir());
    PageSecret = RandomId(24);
}

void TEmuState::ApplyPolicies(const TJson& p) {
    // Copies a value only when the key holds a number, converting it to the target's own type.
    // Missing or wrongly typed keys leave the current setting.
    auto num = [&](const char* key, auto& target) {
        if (p.contains(key) && p[key].is_number())
            target = p[key].get<std::remove_reference_t<decltype(target)>>();
    };
    auto flag = [&](const char* key, bool& target) {
        if (p.contains(key) && p[key].is_boolean())
            target = p[key].get<bool>();
    };
    // One switch for the tests that need the old, forgiving behaviour; single policies given
    // next to it still win.
    if (p.contains("lenient") && p["lenient"].is_boolean()) {
        // lenient=true relaxes the listed switches and sets the page size to 1000 with short pages
        // off. lenient=false restores the TPolicies defaults for page size and short pages and
        // turns the other six switches on.
        const bool strict = !p["lenient"].get<bool>();
        const TPolicies defaults;
        Policies.MaxPageSize = strict ? defaults.MaxPageSize : 1000;
        Policies.ShortPages = strict && defaults.ShortPages;
        Policies.ClientBoundRefreshTokens = strict;
        Policies.EnforceScopes = strict;
        Policies.AppFileVisibility = strict;
        Policies.CheckContentType = strict;
        Policies.SessionPutOnly = strict;
        Policies.RevisionRules = strict;
    }
    // The single keys are applied after the lenient switch, so
    // {"lenient":true,"enforceScopes":true} still enforces scopes.
    num("maxPageSize", Policies.MaxPageSize);
    flag("shortPages", Policies.ShortPages);
    flag("clientBoundRefreshTokens", Policies.ClientBoundRefreshTokens);
    flag("enforceScopes", Policies.EnforceScopes);
    flag("appFileVisibility", Policies.AppFileVisibility);
    flag("checkContentType", Policies.CheckContentType);
    flag("sessionPutOnly", Policies.SessionPutOnly);
    flag("revisionRules", Policies.RevisionRules);
    flag("nameEqualsIgnoresCase", Policies.NameEqualsIgnoresCase);
    flag("emailEnumerationProtection", Policies.EmailEnumerationProtection);
    flag("passwordSignInEnabled", Policies.PasswordSignInEnabled);
    num("maxFailedSignIns", Policies.MaxFailedSignIns);
    num("accessTokenLifetime", Policies.AccessTokenLifetime);
    num("idTokenLifetime", Policies.IdTokenLifetime);
    num("sessionLifetimeSec", Policies.SessionLifetimeSec);
    num("authCodeLifetime", Policies.AuthCodeLifetime);
    // The page size is clamped to at least 1, so a seeded 0 or a negative value still lets
    // listings return one item per page.
    if (Policies.MaxPageSize < 1)
        Policies.MaxPageSize = 1;
}

namespace {

// Accepts an integer as is, truncates a float (2.9 becomes 2) and parses a numeric string ("42"
// becomes 42). Anything else, including null, gives the fallback.
long long JsonInt64(const TJson& v, long long fallback) {
    if (v.is_number_integer())
        return v.get<long long>();
    if (v.is_number())
        return static_cast<long long>(v.get<double>());
    long long n;
    if (v.is_string() && TryStrToInt64(v.get<std::string>(), n))
        return n;
    return fallback;
}

// Gives an empty string for a non-object, a missing key or a value that is not a string, so
// callers test emptiness only.
std::string Str(const TJson& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string())
        return {};
    return obj[key].get<std::string>();
}

// The same rule as Str, applied to the database tree type.
std::string DbText(const TDbJson& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The OAuth client override of the customer account named `login`, looked for at any depth
// below Lisanslar by its login, e-mail or key.
std::string AccountClientOf(const TDbJson& node, const std::string& key, const std::string& login,
                            int depth) {
    // The depth limit of 32 stops the recursion in deeply nested trees.
    if (!node.is_object() || depth > 32)
        return {};
    // A node matches when its own key or any of the four login members equals the login under
    // SameText; member values are trimmed first.
    bool named = SameText(key, login);
    for (const char* member : {"LoginName", "KullaniciAdi", "Email", "Eposta"})
        named = named || SameText(Trim(DbText(node, member)), login);
    // A matching node without a non-empty OAuthClientID does not end the search; its children are
    // still searched.
    if (named && !Trim(DbText(node, "OAuthClientID")).empty())
        return Trim(DbText(node, "OAuthClientID"));
    // The search is depth-first in items() order, and the first non-empty client found is
    // returned.
    for (auto& [childKey, child] : node.items()) {
        std::string found = AccountClientOf(child, childKey, login, depth + 1);
        if (!found.empty())
            return found;
    }
    return {};
}

// The client a Drive account of the pool was authorised with: the own client of a customer
// account linked to it; empty (the default client) when there is none.
std::string PoolClientOf(const TDbJson& database, const std::string& poolKey) {
    // Both the links and the Lisanslar tree are needed; without either, the pool account uses the
    // default client.
    if (!database.is_object() || !database.contains("GoogleDriveAccountLinks") ||
        !database.contains("Lisanslar"))
        return {};
    const TDbJson& links = database["GoogleDriveAccountLinks"];
    if (!links.is_object())
        return {};
    // Links whose trimmed GoogleAccountID matches the pool key are tried in order, and the first
    // linked login that yields a client wins.
    for (auto& [id, link] : links.items()) {
        if (!link.is_object() || !SameText(Trim(DbText(link, "GoogleAccountID")), poolKey))
            continue;
        std::string client =
            AccountClientOf(database["Lisanslar"], "Lisanslar", Trim(DbText(link, "AccountLoginName")), 0);
        if (!client.empty())
            return client;
    }
    return {};
}

// Scopes are separated by spaces and must match whole. A scope string holding only a longer scope
// that starts with `wanted` does not match it.
bool HasScope(const std::string& scopes, const char* wanted) {
    for (const std::string& s : SplitString(scopes, ' '))
        if (s == wanted)
            return true;
    return false;
}

} // namespace

// Returns the existing user, or creates one with a fresh permission id and a "My Drive" root
// folder stored in Files. The returned reference points into DriveUsers.
TDriveUser& TEmuState::EnsureDriveUser(const std::string& email) {
    auto it = DriveUsers.find(email);
    if (it != DriveUsers.end())
        return it->second;
    TDriveUser user;
    user.Email = email;
    // The display name is the text before "@"; an address without "@" is used whole.
    user.DisplayName = email.substr(0, email.find('@'));
    user.PermissionId = RandomId(20);
    user.RootId = "0A" + RandomId(17);
    TDriveFile root;
    root.Id = user.RootId;
    root.Owner = email;
    root.Name = "My Drive";
    root.MimeType = kFolderMime;
    root.CreatedMs = root.ModifiedMs = NowMs();
    root.Seq = 0; // never listed: it has no parent
    Files[root.Id] = root;
    // Adding the root to Files changes the file set, so the generation bump makes ChildrenOf
    // rebuild its index.
    ++FGeneration;
    // The first Drive user ever created becomes the default that the authorize page and seeds
    // without a user fall back on.
    if (DefaultDriveUser.empty())
        DefaultDriveUser = email;
    return DriveUsers[email] = user;
}

void TEmuState::ApplySeed(const TJson& seed) {
    if (!seed.is_object())
        return;
    // Policies are applied first because RegisterPoolTokens, called near the end, reads
    // AccessTokenLifetime.
    if (seed.contains("policies"))
        ApplyPolicies(seed["policies"]);
    if (seed.contains("serviceIdentity")) {
        const TJson& s = seed["serviceIdentity"];
        if (!Str(s, "apiKey").empty())
            Service.ApiKey = Str(s, "apiKey");
        if (!Str(s, "email").empty())
            Service.Email = Str(s, "email");
        if (!Str(s, "password").empty())
            Service.Password = Str(s, "password");
        // The service identity also gets an account under its lower-cased e-mail. An existing
        // LocalId is kept; otherwise a 28-character one is made.
        if (!Service.Email.empty()) {
            TFirebaseAccount& acc = Accounts[AsciiLower(Service.Email)];
            if (acc.LocalId.empty())
                acc.LocalId = RandomId(28);
            acc.Email = Service.Email;
            acc.Password = Service.Password;
        }
    }
    for (const TJson& a : seed.value("accounts", TJson::array())) {
        std::string email = Str(a, "email");
        if (email.empty())
            continue;
        // Accounts are keyed by the lower-cased e-mail, so seeds differing only in case update one
        // entry. LocalId comes from the seed, then from the existing entry, then from a new random
        // id.
        TFirebaseAccount& acc = Accounts[AsciiLower(email)];
        acc.Email = email;
        acc.Password = Str(a, "password");
        acc.DisplayName = Str(a, "displayName");
        acc.Disabled = a.value("disabled", false);
        acc.LocalId = Str(a, "localId").empty() ? (acc.LocalId.empty() ? RandomId(28) : acc.LocalId)
                                                : Str(a, "localId");
    }
    for (const TJson& c : seed.value("oauthClients", TJson::array())) {
        if (Str(c, "clientId").empty())
            continue;
        Clients[Str(c, "clientId")] = {Str(c, "clientId"), Str(c, "clientSecret"), Str(c, "project")};
        // The first client seeded while no default exists becomes DefaultClientId, which
        // BoundClient and AppOf fall back on.
        if (DefaultClientId.empty())
            DefaultClientId = Str(c, "clientId");
    }
    for (const TJson& u : seed.value("driveUsers", TJson::array())) {
        std::string email = Str(u, "email");
        if (email.empty())
            continue;
        // Drive users are seeded before refresh tokens so that a "default" flag here is in place
        // for tokens that name no user.
        TDriveUser& user = EnsureDriveUser(email);
        if (!Str(u, "displayName").empty())
            user.DisplayName = Str(u, "displayName");
        if (u.contains("quotaLimit"))
            user.Limit = u["quotaLimit"].is_null() ? -1 : JsonInt64(u["quotaLimit"], -1);
        if (u.contains("usageOther"))
            user.UsageOther = JsonInt64(u["usageOther"], 0);
        if (u.value("default", false))
            DefaultDriveUser = email;
    }
    for (const TJson& t : seed.value("oauthRefreshTokens", TJson::array())) {
        std::string token = Str(t, "refreshToken");
        if (token.empty())
            continue;
        // A token without a user belongs to the default Drive user, and one without a scope gets
        // kDriveFileScope. Seeded tokens are not marked as coming from the pool.
        std::string user = Str(t, "user").empty() ? DefaultDriveUser : Str(t, "user");
        if (!user.empty())
            EnsureDriveUser(user);
        RefreshTokens[token] = {Str(t, "clientId"), user,
                                Str(t, "scope").empty() ? kDriveFileScope : Str(t, "scope")};
    }
    if (seed.contains("databaseRules") && seed["databaseRules"].is_object()) {
        // The read and write rules are replaced only for the keys the seed gives.
        if (seed["databaseRules"].contains("read"))
            Rules.Read = seed["databaseRules"]["read"];
        if (seed["databaseRules"].contains("write"))
            Rules.Write = seed["databaseRules"]["write"];
    }
    if (seed.contains("database") && !seed["database"].is_null()) {
        // The seed is converted through its text form because the database uses its own JSON type.
        // Top-level keys are replaced whole, so a patch holding key A replaces A's entire subtree.
        TDbJson patch = TDbJson::parse(seed["database"].dump());
        if (Database.is_null())
            Database = TDbJson::object();
        if (patch.is_object()) {
            for (auto& [k, v] : patch.items())
                Database[k] = v;
        }
        // Pool tokens are registered again after each database patch, so newly added links move
        // their tokens to the right client.
        RegisterPoolTokens();
    }
    MarkDirty();
}

// Registers the tokens stored in the database's Drive account pool as emulator tokens, and creates
// a Drive user for each pool account.
void TEmuState::RegisterPoolTokens() {
    if (!Database.is_object() || !Database.contains("GoogleDriveAccounts"))
        return;
    const TDbJson& pool = Database["GoogleDriveAccounts"];
    if (!pool.is_object())
        return;
    for (auto& [key, acc] : pool.items()) {
        if (!acc.is_object())
            continue;
        // An account without a string GoogleDriveEmail uses its pool key with the emulator's test
        // domain as its address.
        std::string email = acc.contains("GoogleDriveEmail") && acc["GoogleDriveEmail"].is_string()
                                ? acc["GoogleDriveEmail"].get<std::string>()
                                : key + "@drive.emulator.test";
        EnsureDriveUser(email);
        auto text = [&](const char* k) {
            return acc.contains(k) && acc[k].is_string() ? acc[k].get<std::string>() : std::string();
        };
        const std::string scope = kDriveFileScope;
        // Pool tokens belong to the client the account was authorised with; a link or an
        // account's own client added later moves them along.
        const std::string client = PoolClientOf(Database, key);
        // A new refresh token is registered as coming from the pool. An existing pool token only
        // follows the current client, while tokens that were seeded or issued keep theirs.
        if (!Trim(text("RefreshToken")).empty()) {
            auto it = RefreshTokens.find(text("RefreshToken"));
            if (it == RefreshTokens.end())
                RefreshTokens[text("RefreshToken")] = {client, email, scope, true};
            else if (it->second.FromPool)
                it->second.ClientId = client;
        }
        // An existing pool access token is moved to the current client while its expiry stays
        // unchanged.
        if (auto it = AccessTokens.find(text("AccessToken")); it != AccessTokens.end() && it->second.FromPool)
            it->second.ClientId = client;
        // A new access token expires after AccessTokenLifetime unless ExpiresAt gives a usable
        // date.
        if (!Trim(text("AccessToken")).empty() && !AccessTokens.count(text("AccessToken"))) {
            long long expires = NowMs() + Policies.AccessTokenLifetime * 1000LL;
            if (acc.contains("ExpiresAt")) {
                const TDbJson& e = acc["ExpiresAt"];
                TDateTime dt = 0;
                bool ok = false;
                // A number is taken as a TDateTime. A string is parsed with regional settings
                // first and then as a plain number; only a result above 0 replaces the default
                // expiry.
                if (e.is_number()) {
                    dt = e.get<double>();
                    ok = true;
                } else if (e.is_string()) {
                    ok = TryParseDateTimeRegional(e.get<std::string>(), dt);
                    if (!ok) {
                        try {
                            dt = std::stod(e.get<std::string>());
                            ok = true;
                        } catch (...) {
                        }
                    }
                }
                if (ok && dt > 0)
                    expires = static_cast<long long>(LocalDateTimeToUnix(dt)) * 1000;
            }
            AccessTokens[text("AccessToken")] = {email, scope, expires, client, true};
        }
    }
}

std::string TEmuState::IssueAccessToken(const std::string& user, const std::string& scope, int lifetime,
                                        const std::string& clientId) {
    // Lifetimes are in seconds, so a lifetime of 3600 stores an expiry of NowMs() + 3,600,000. A
    // negative lifetime selects the policy value.
    std::string token = "ya29.emu-" + RandomId(48);
    if (lifetime < 0)
        lifetime = Policies.AccessTokenLifetime;
    AccessTokens[token] = {user, scope, NowMs() + lifetime * 1000LL, clientId, false};
    MarkDirty();
    return token;
}

// The token's own client comes first. An unbound token counts as bound to the default client only
// under ClientBoundRefreshTokens; otherwise the empty result means any client.
std::string TEmuState::BoundClient(const TRefreshToken& token) const {
    if (!token.ClientId.empty())
        return token.ClientId;
    return Policies.ClientBoundRefreshTokens ? DefaultClientId : std::string();
}

// An empty client id means the default client. An id with no client record is returned itself, so
// that id then serves as the app.
std::string TEmuState::AppOf(const std::string& clientId) const {
    auto it = Clients.find(clientId.empty() ? DefaultClientId : clientId);
    if (it != Clients.end())
        return it->second.App();
    return clientId.empty() ? DefaultClientId : clientId;
}

// A file is visible only to its owner. Beyond that, AllFiles or a disabled AppFileVisibility shows
// everything; otherwise the root folder and files of the caller's app are shown, with an empty App
// read as the default client's app.
bool TEmuState::Visible(const TDriveCaller& caller, const TDriveFile& file) const {
    if (file.Owner != caller.User)
        return false;
    if (caller.AllFiles || !Policies.AppFileVisibility)
        return true;
    auto user = DriveUsers.find(caller.User);
    if (user != DriveUsers.end() && file.Id == user->second.RootId)
        return true; // the top folder is every app's to put files in
    return (file.App.empty() ? AppOf("") : file.App) == caller.App;
}

// With EnforceScopes off, every token sees all files and is not read-only.
TDriveCaller CallerOfToken(const TEmuState& state, const TAccessToken& token) {
    TDriveCaller c;
    c.User = token.User;
    c.App = state.AppOf(token.ClientId);
    if (!state.Policies.EnforceScopes) {
        c.AllFiles = true;
        return c;
    }
    // A token holding only kDriveFileScope gets AllFiles false and ReadOnly false. One holding
    // only kDriveReadonlyScope gets both true, and one holding kDriveScope gets AllFiles true and
    // ReadOnly false.
    c.AllFiles = HasScope(token.Scope, kDriveScope) || HasScope(token.Scope, kDriveReadonlyScope);
    c.ReadOnly = !HasScope(token.Scope, kDriveScope) && !HasScope(token.Scope, kDriveFileScope);
    return c;
}

bool HasDriveScope(const std::string& scopes) {
    // A token passes if it holds any one of the three Drive scopes; DriveCallerOf refuses it with
    // 403 otherwise.
    return HasScope(scopes, kDriveScope) || HasScope(scopes, kDriveFileScope) ||
           HasScope(scopes, kDriveReadonlyScope);
}

std::string TEmuState::IssueIdToken(const std::string& localId) {
    // Shaped like a JWT so that clients treating it as opaque text meet a realistic length.
    TJson header = {{"alg", "RS256"}, {"kid", "emulator"}, {"typ", "JWT"}};
    // iat and exp are in seconds, as JWT claims are, while the stored expiry is kept in
    // milliseconds from the same lifetime.
    long long now = NowMs() / 1000;
    TJson payload = {{"iss", "https://securetoken.google.com/vaultrix-emulator"},
                     {"aud", "vaultrix-emulator"},
                     {"user_id", localId},
                     {"sub", localId},
                     {"iat", now},
                     {"exp", now + Policies.IdTokenLifetime},
                     {"jti", RandomId(16)}};
    // The third segment is 64 random bytes and not a signature over the first two, so the token is
    // recognised only through the IdTokens entry stored below.
    std::string token = Base64UrlEncodeNoPad(header.dump()) + "." + Base64UrlEncodeNoPad(payload.dump()) +
                        "." + Base64UrlEncodeNoPad(RandomBytes(64));
    IdTokens[token] = {localId, NowMs() + Policies.IdTokenLifetime * 1000LL};
    MarkDirty();
    return token;
}

// Only the head revision and keep-forever revisions count. Sizes 10 (kept forever), 20 and 30
// (head) give 40.
long long TEmuState::FileQuotaBytes(const TDriveFile& file) const {
    long long total = 0;
    for (size_t i = 0; i < file.Revisions.size(); ++i) {
        const TRevision& r = file.Revisions[i];
        if (i + 1 == file.Revisions.size() || r.KeepForever)
            total += r.Size;
    }
    return total;
}

namespace {
// Google Docs formats keep their history differently and have no keep-forever mark.
bool HasBinaryContent(const TDriveFile& file) {
    // Folders and the native document types under the application/vnd.google-apps. prefix are not
    // treated as binary content.
    return !file.IsFolder() && file.MimeType.rfind("application/vnd.google-apps.", 0) != 0;
}
} // namespace

// Under RevisionRules, an older binary revision that is not kept forever cannot be downloaded. rev
// is compared by address, so it must be an element of file.Revisions and not a copy.
bool TEmuState::RevisionDownloadable(const TDriveFile& file, const TRevision& rev) const {
    if (!Policies.RevisionRules || !HasBinaryContent(file) || rev.KeepForever)
        return true;
    return !file.Revisions.empty() && &file.Revisions.back() == &rev;
}

// Drops old, unpinned revisions and deletes their blobs, and returns true only when Revisions
// changed. Files with fewer than two revisions, or rules that do not apply, are left alone.
bool TEmuState::PurgeRevisions(TDriveFile& file, bool afterUpload) {
    if (!Policies.RevisionRules || !HasBinaryContent(file) || file.Revisions.size() < 2)
        return false;
    const long long now = NowMs();
    std::vector<TRevision> kept;
    std::vector<size_t> unpinned; // indexes into `kept`, oldest first
    bool changed = false;
    for (size_t i = 0; i < file.Revisions.size(); ++i) {
        const TRevision& r = file.Revisions[i];
        // The head revision is always kept; keep-forever revisions are kept at every step.
        const bool head = i + 1 == file.Revisions.size();
        // Newer content is the next revision; its time starts the 30 days.
        if (!head && !r.KeepForever && file.Revisions[i + 1].ModifiedMs + kRevisionPurgeAfterMs <= now) {
            // The blob is deleted through the C remove function before the entry is dropped, and
            // its result is not checked.
            std::remove(BlobPath(r.Id).c_str());
            changed = true;
            continue;
        }
        // unpinned holds positions in `kept`, oldest first, of the older revisions that may still
        // be dropped by the cap below.
        if (!head && !r.KeepForever)
            unpinned.push_back(kept.size());
        kept.push_back(r);
    }
    // The cap applies only after an upload. If unpinned has kMaxUnpinnedRevisions + 2 entries, the
    // two oldest are dropped along with their blobs.
    if (afterUpload && unpinned.size() > kMaxUnpinnedRevisions) {
        const size_t extra = unpinned.size() - kMaxUnpinnedRevisions;
        std::vector<bool> drop(kept.size(), false);
        for (size_t k = 0; k < extra; ++k) {
            drop[unpinned[k]] = true;
            std::remove(BlobPath(kept[unpinned[k]].Id).c_str());
        }
        std::vector<TRevision> rest;
        for (size_t i = 0; i < kept.size(); ++i)
            if (!drop[i])
                rest.push_back(kept[i]);
        kept.swap(rest);
        changed = true;
    }
    // Revisions are replaced and the state is marked dirty only if something was dropped.
    if (changed) {
        file.Revisions.swap(kept);
        MarkDirty();
    }
    return changed;
}

// Runs PurgeRevisions on every file, passing only the file.
void TEmuState::PurgeAllRevisions() {
    for (auto& [id, f] : Files)
        PurgeRevisions(f);
}

// Sums FileQuotaBytes over the user's files; with trashOnly set, only trashed files are counted.
long long TEmuState::DriveUsage(const std::string& user, bool trashOnly) const {
    long long total = 0;
    for (const auto& [id, f] : Files) {
        if (f.Owner != user)
            continue;
        if (trashOnly && !f.Trashed)
            continue;
        total += FileQuotaBytes(f);
    }
    return total;
}

// An unknown user or a negative limit never exceeds the quota. With limit 100, UsageOther 30,
// usage 60 and 20 extra bytes, 110 > 100 is true.
bool TEmuState::WouldExceedQuota(const std::string& user, long long extraBytes) const {
    auto it = DriveUsers.find(user);
    if (it == DriveUsers.end() || it->second.Limit < 0)
        return false;
    return it->second.UsageOther + DriveUsage(user) + extraBytes > it->second.Limit;
}

// ---- persistence -------------------------------------------------------------------------

namespace {

TJson RevisionToJson(const TRevision& r) {
    return {{"id", r.Id},
            {"size", r.Size},
            {"md5", r.Md5},
            {"modified", r.ModifiedMs},
            {"keepForever", r.KeepForever},
            {"mimeType", r.MimeType},
            {"originalFilename", r.OriginalFilename}};
}

// Missing keys give empty strings, 0 and false, so a partial entry still loads.
TRevision RevisionFromJson(const TJson& j) {
    TRevision r;
    r.Id = j.value("id", "");
    r.Size = j.value("size", 0LL);
    r.Md5 = j.value("md5", "");
    r.ModifiedMs = j.value("modified", 0LL);
    r.KeepForever = j.value("keepForever", false);
    r.MimeType = j.value("mimeType", "");
    r.OriginalFilename = j.value("originalFilename", "");
    return r;
}

} // namespace

// Builds the snapshot that LoadJson reads back, using the same key names in both.
TJson TEmuState::ToJson() const {
    TJson j = TJson::object();
    j["service"] = {{"apiKey", Service.ApiKey}, {"email", Service.Email}, {"password", Service.Password}};
    j["defaultDriveUser"] = DefaultDriveUser;
    j["nextSeq"] = NextSeq;
    j["pageSecret"] = PageSecret;
    j["clockOffsetMs"] = ClockOffsetMs();
    j["defaultClientId"] = DefaultClientId;
    j["policies"] = {{"maxPageSize", Policies.MaxPageSize},
                     {"shortPages", Policies.ShortPages},
                     {"clientBoundRefreshTokens", Policies.ClientBoundRefreshTokens},
                     {"enforceScopes", Policies.EnforceScopes},
                     {"appFileVisibility", Policies.AppFileVisibility},
                     {"checkContentType", Policies.CheckContentType},
                     {"sessionPutOnly", Policies.SessionPutOnly},
                     {"revisionRules", Policies.RevisionRules},
                     {"nameEqualsIgnoresCase", Policies.NameEqualsIgnoresCase},
                     {"emailEnumerationProtection", Policies.EmailEnumerationProtection},
                     {"passwordSignInEnabled", Policies.PasswordSignInEnabled},
                     {"maxFailedSignIns", Policies.MaxFailedSignIns},
                     {"accessTokenLifetime", Policies.AccessTokenLifetime},
                     {"idTokenLifetime", Policies.IdTokenLifetime},
                     {"sessionLifetimeSec", Policies.SessionLifetimeSec},
                     {"authCodeLifetime", Policies.AuthCodeLifetime}};
    // Clients are written as an array of id, secret and project; LoadJson keys them by id again.
    TJson& clients = j["clients"] = TJson::array();
    for (const auto& [id, c] : Clients)
        clients.push_back({{"id", c.Id}, {"secret", c.Secret}, {"project", c.Project}});
    TJson& refresh = j["refreshTokens"] = TJson::object();
    for (const auto& [t, r] : RefreshTokens)
        refresh[t] = {
            {"clientId", r.ClientId}, {"user", r.User}, {"scope", r.Scope}, {"fromPool", r.FromPool}};
    TJson& access = j["accessTokens"] = TJson::object();
    for (const auto& [t, a] : AccessTokens)
        access[t] = {{"user", a.User},
                     {"scope", a.Scope},
                     {"expires", a.ExpiresMs},
                     {"clientId", a.ClientId},
                     {"fromPool", a.FromPool}};
    TJson& users = j["driveUsers"] = TJson::array();
    for (const auto& [e, u] : DriveUsers)
        users.push_back({{"email", u.Email},
                         {"displayName", u.DisplayName},
                         {"rootId", u.RootId},
                         {"permissionId", u.PermissionId},
                         {"limit", u.Limit},
                         {"usageOther", u.UsageOther}});
    // Each file's revisions are nested in their order, so the last one stays the head after
    // loading.
    TJson& files = j["files"] = TJson::array();
    for (const auto& [id, f] : Files) {
        TJson revs = TJson::array();
        for (const TRevision& r : f.Revisions)
            revs.push_back(RevisionToJson(r));
        files.push_back({{"id", f.Id},
                         {"owner", f.Owner},
                         {"name", f.Name},
                         {"mimeType", f.MimeType},
                         {"description", f.Description},
                         {"parents", f.Parents},
                         {"trashed", f.Trashed},
                         {"starred", f.Starred},
                         {"created", f.CreatedMs},
                         {"modified", f.ModifiedMs},
                         {"version", f.Version},
                         {"seq", f.Seq},
                         {"appProperties", f.AppProperties},
                         {"properties", f.Properties},
                         {"app", f.App},
                         {"revisions", revs}});
    }
    TJson& sessions = j["sessions"] = TJson::array();
    // The atomic counters and flags are read with load(); the running MD5 is not stored.
    for (const auto& [id, s] : Sessions)
        sessions.push_back({{"id", s->Id},
                            {"user", s->User},
                            {"app", s->App},
                            {"allFiles", s->AllFiles},
                            {"target", s->TargetFileId},
                            {"fields", s->Fields},
                            {"metadata", s->Metadata},
                            {"uploadMime", s->UploadMime},
                            {"keepForever", s->KeepForever},
                            {"declaredTotal", s->DeclaredTotal},
                            {"total", s->Total.load()},
                            {"received", s->Received.load()},
                            {"created", s->CreatedMs},
                            {"expires", s->ExpiresMs},
                            {"completed", s->Completed.load()},
                            {"dead", s->Dead.load()},
                            {"resultFileId", s->ResultFileId},
                            {"dataPath", s->DataPath}});
    TJson& accounts = j["accounts"] = TJson::array();
    for (const auto& [k, a] : Accounts)
        accounts.push_back({{"localId", a.LocalId},
                            {"email", a.Email},
                            {"password", a.Password},
                            {"displayName", a.DisplayName},
                            {"disabled", a.Disabled}});
    TJson& ids = j["idTokens"] = TJson::object();
    for (const auto& [t, i] : IdTokens)
        ids[t] = {{"localId", i.LocalId}, {"expires", i.ExpiresMs}};
    TJson& fbr = j["firebaseRefreshTokens"] = TJson::object();
    for (const auto& [t, uid] : FirebaseRefreshTokens)
        fbr[t] = uid;
    j["rules"] = {{"read", Rules.Read}, {"write", Rules.Write}};
    // The database's own JSON type is converted through its text form into TJson.
    j["database"] = TJson::parse(Database.dump());
    return j;
}

// Entries are assigned into the existing maps, so keys that were already present are overwritten
// and others stay. The database, by contrast, is replaced as a whole.
void TEmuState::LoadJson(const TJson& j) {
    // Members iterated with items() are looked up by reference: items() of a temporary would
    // outlive the temporary.
    const TJson none = TJson::object();
    // A missing or non-object member yields the local empty object, so the loops below simply run
    // zero times.
    auto member = [&](const char* key) -> const TJson& {
        auto it = j.find(key);
        return it != j.end() && it->is_object() ? *it : none;
    };
    const TJson& s = j.value("service", TJson::object());
    Service = {s.value("apiKey", ""), s.value("email", ""), s.value("password", "")};
    DefaultDriveUser = j.value("defaultDriveUser", "");
    NextSeq = j.value("nextSeq", 1LL);
    DefaultClientId = j.value("defaultClientId", "");
    // Without a stored pageSecret, the random secret made by the constructor stays.
    PageSecret = j.value("pageSecret", PageSecret);
    // The saved offset is written to the process-wide clock, which moves NowMs for everything in
    // the process.
    SetClockOffsetMs(j.value("clockOffsetMs", 0LL));
    // Snapshots store each policy by name and never "lenient", so every stored value is applied
    // directly.
    ApplyPolicies(j.value("policies", TJson::object()));
    for (const TJson& c : j.value("clients", TJson::array()))
        Clients[c.value("id", "")] = {c.value("id", ""), c.value("secret", ""), c.value("project", "")};
    for (const auto& [t, r] : member("refreshTokens").items())
        RefreshTokens[t] = {r.value("clientId", ""), r.value("user", ""), r.value("scope", ""),
                            r.value("fromPool", false)};
    for (const auto& [t, a] : member("accessTokens").items())
        AccessTokens[t] = {a.value("user", ""), a.value("scope", ""), a.value("expires", 0LL),
                           a.value("clientId", ""), a.value("fromPool", false)};
    for (const TJson& u : j.value("driveUsers", TJson::array())) {
        TDriveUser user;
        user.Email = u.value("email", "");
        user.DisplayName = u.value("displayName", "");
        user.RootId = u.value("rootId", "");
        user.PermissionId = u.value("permissionId", "");
        user.Limit = u.value("limit", -1LL);
        user.UsageOther = u.value("usageOther", 0LL);
        DriveUsers[user.Email] = user;
    }
    for (const TJson& fj : j.value("files", TJson::array())) {
        TDriveFile f;
        f.Id = fj.value("id", "");
        f.Owner = fj.value("owner", "");
        f.Name = fj.value("name", "");
        f.MimeType = fj.value("mimeType", "");
        f.Description = fj.value("description", "");
        f.Parents = fj.value("parents", std::vector<std::string>{});
        f.Trashed = fj.value("trashed", false);
        f.Starred = fj.value("starred", false);
        f.CreatedMs = fj.value("created", 0LL);
        f.ModifiedMs = fj.value("modified", 0LL);
        f.Version = fj.value("version", 1LL);
        f.Seq = fj.value("seq", 0LL);
        f.AppProperties = fj.value("appProperties", TJson::object());
        f.Properties = fj.value("properties", TJson::object());
        f.App = fj.value("app", "");
        for (const TJson& r : fj.value("revisions", TJson::array()))
            f.Revisions.push_back(RevisionFromJson(r));
        // Each loaded file bumps the generation, so ChildrenOf rebuilds its index on the next
        // call.
        Files[f.Id] = f;
        ++FGeneration;
    }
    for (const TJson& sj : j.value("sessions", TJson::array())) {
        auto s = std::make_shared<TUploadSession>();
        s->Id = sj.value("id", "");
        s->User = sj.value("user", "");
        s->App = sj.value("app", "");
        s->AllFiles = sj.value("allFiles", false);
        s->TargetFileId = sj.value("target", "");
        s->Fields = sj.value("fields", "");
        s->Metadata = sj.value("metadata", TJson::object());
        s->UploadMime = sj.value("uploadMime", "");
        s->KeepForever = sj.value("keepForever", false);
        s->DeclaredTotal = sj.value("declaredTotal", -1LL);
        s->Total = sj.value("total", -1LL);
        s->Received = sj.value("received", 0LL);
        s->CreatedMs = sj.value("created", 0LL);
        s->ExpiresMs = sj.value("expires", 0LL);
        s->Completed = sj.value("completed", false);
        s->Dead = sj.value("dead", false);
        s->ResultFileId = sj.value("resultFileId", "");
        s->DataPath = sj.value("dataPath", "");
        // The running digest is not stored: it is rebuilt from the bytes already held.
        s->Md5 = std::make_unique<TUploadMd5>(s->DataPath);
        // Only sessions still open have their received bytes hashed again; completed or dead ones
        // keep an unhashed digest.
        if (!s->Completed && !s->Dead)
            s->Md5->HashUpTo(s->Received);
        Sessions[s->Id] = s;
    }
    for (const TJson& a : j.value("accounts", TJson::array())) {
        TFirebaseAccount acc;
        acc.LocalId = a.value("localId", "");
        acc.Email = a.value("email", "");
        acc.Password = a.value("password", "");
        acc.DisplayName = a.value("displayName", "");
        acc.Disabled = a.value("disabled", false);
        // The lower-cased e-mail is the key, matching what ApplySeed uses.
        Accounts[AsciiLower(acc.Email)] = acc;
    }
    for (const auto& [t, i] : member("idTokens").items())
        IdTokens[t] = {i.value("localId", ""), i.value("expires", 0LL)};
    for (const auto& [t, uid] : member("firebaseRefreshTokens").items())
        FirebaseRefreshTokens[t] = uid.get<std::string>();
    if (j.contains("rules")) {
        // When a rules object is present, a read or write key missing from it defaults to "auth";
        // without a rules object, the current rules stay.
        Rules.Read = j["rules"].value("read", TJson("auth"));
        Rules.Write = j["rules"].value("write", TJson("auth"));
    }
    // A snapshot without a database sets Database to null, which ApplySeed replaces with an object
    // before patching.
    Database = TDbJson::parse(j.value("database", TJson()).dump());
}

// Returns nullopt while nothing is marked dirty. The flag is cleared before serialising, so a
// change marked afterwards produces the next snapshot.
std::optional<std::string> TEmuState::DirtySnapshot() {
    if (!FDirty)
        return std::nullopt;
    FDirty = false;
    return ToJson().dump();
}

void TEmuState::SaveSnapshot(const std::string& text) const {
    // Writes through WriteFileAtomic with secret file permissions to state.json in Folder. The
    // file holds passwords, client secrets and tokens.
    WriteFileAtomic(Folder + "/state.json", text, TFileSecrecy::Secret);
}

// The index is rebuilt only when FGeneration has moved since the last build, so changes to Files
// or to parents must bump it. The returned reference is valid until the next rebuild, and a parent
// with no children gets the shared empty vector.
const std::vector<std::string>& TEmuState::ChildrenOf(const std::string& parentId) {
    if (FChildrenGeneration != FGeneration) {
        FChildren.clear();
        for (const auto& [id, f] : Files)
            for (const auto& parent : f.Parents)
                FChildren[parent].push_back(id);
        FChildrenGeneration = FGeneration;
    }
    static const std::vector<std::string> kNone;
    auto it = FChildren.find(parentId);
    return it == FChildren.end() ? kNone : it->second;
}

} // namespace vaultrix::emu
