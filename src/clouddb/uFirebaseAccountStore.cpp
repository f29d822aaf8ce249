/*
 * Reads, finds and updates customer account records under the "Lisanslar" node.
 * LoadManagedAccounts fetches that whole node. ParseManagedAccounts then walks the JSON with
 * Collect and turns every object that looks like an account into a TFirebaseManagedAccount. The
 * sorted list is cached per database URL. LookupManagedAccount first tries a direct read by key
 * and falls back to that list. UpdateAccountRecord finds the record in the list, patches its node
 * and drops the cache so the next load reads again.
 */
#include "clouddb/uFirebaseAccountStore.h"

#include <algorithm>

#include "clouddb/uFirebaseCache.h"
#include "clouddb/uFirebaseServiceAuth.h"
#include "foundation/uLogger.h"
#include "platform/uCloudEndpoints.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// Answers nested deeper than this are not followed; the database itself allows 32 levels.
constexpr int kMaxRecordDepth = 64;

TTimedCache<std::vector<TFirebaseManagedAccount>>& AccountCache() {
    // One cache for the whole process, created on first use with a 120-second span;
    // LoadManagedAccounts keys it by the database URL.
    static TTimedCache<std::vector<TFirebaseManagedAccount>> cache(std::chrono::seconds(120));
    return cache;
}

std::string StripQuotes(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        s = s.substr(1, s.size() - 2);
    return s;
}

std::string MemberNameKey(const std::string& name) {
    std::string s;
    for (char c : name)
        if (c != '"')
            s += c;
    // Every quote character is removed, not only the outer ones, and the rest is trimmed. A key
    // that carries quotes or spaces still matches a plain name such as Email.
    return Trim(s);
}

int64_t QuotaFromText(const std::string& text) {
    long long value = 0;
    // Text that is not a whole number, or is negative, counts as a quota of 0.
    if (!TryStrToInt64(text, value) || value < 0)
        return 0;
    return value;
}

bool IsTrueLiteral(const std::string& s) {
    // Empty counts as true, so a record without any status member reads as active.
    return s.empty() || SameText(s, "true") || s == "1";
}

void Collect(const TJson& value, const std::string& path, const std::string& name, int depth,
             std::vector<TFirebaseManagedAccount>& accounts) {
    // Deeper levels are skipped without an error; their accounts simply do not appear.
    if (depth > kMaxRecordDepth)
        return;
    auto childPath = [&](const std::string& key) { return path.empty() ? key : path + "/" + key; };
    if (value.is_object()) {
        if (IsAccountRecord(value))
            accounts.push_back(ReadManagedAccount(value, path.empty() ? "Lisanslar" : path, name));
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A key the database cannot hold could never be addressed for a write.
            if (IsValidDatabaseKey(it.key()))
                Collect(it.value(), childPath(it.key()), it.key(), depth + 1, accounts);
        }
    } else if (value.is_array()) {
        // Array elements take their index as key, so element 2 under path "g" becomes "g/2".
        for (size_t i = 0; i < value.size(); ++i)
            Collect(value[i], childPath(std::to_string(i)), std::to_string(i), depth + 1, accounts);
    }
}

void SortAccounts(std::vector<TFirebaseManagedAccount>& accounts) {
    // Sorts by login and then by node path, ignoring case; stable_sort keeps the database order
    // for full ties.
    std::stable_sort(accounts.begin(), accounts.end(), [](const auto& a, const auto& b) {
        const std::string la = AsciiLower(a.LoginName), lb = AsciiLower(b.LoginName);
        if (la != lb)
            return la < lb;
        return AsciiLower(a.NodePath) < AsciiLower(b.NodePath);
    });
}

bool IsNullAnswer(const std::string& answer) {
    const std::string trimmed = Trim(answer);
    // A blank body counts like "null": no node, not an error.
    return trimmed.empty() || SameText(trimmed, "null");
}

} // namespace

bool TFirebaseManagedAccount::IsActive() const {
    // Only a status that normalizes to "Pasif", case ignored, is inactive. "false", "0" and
    // "Pasif" give that; any other text counts as active.
    return !SameText(NormalizeAccountStatus(StatusText), "Pasif");
}

std::string FirebaseMemberText(const TJson& object, std::initializer_list<const char*> names) {
    if (!object.is_object())
        return {};
    // The names are tried in the order given, and the first name with a member wins whatever order
    // the members are in. With names LoginName then Email, the object
    // {"Email":"a","LoginName":"b"} gives "b".
    for (const char* name : names) {
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (SameText(MemberNameKey(it.key()), name))
                return Trim(StripQuotes(JsonValueText(it.value())));
        }
    }
    return {};
}

std::string FirebaseSafeKey(const std::string& text, const std::string& emptyKey) {
    std::string key = Trim(text);
    for (char& c : key) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::string_view("#$./[\\]").find(c) != std::string_view::npos || u <= 32 || u == 127)
            c = '_';
    }
    key = Trim(key);
    return key.empty() ? emptyKey : key;
}

std::string NormalizeAccountStatus(const std::string& text) {
    const std::string s = Trim(text);
    // Empty, "true" in any case and "1" give "Aktif"; "false" and "0" give "Pasif"; any other text
    // is returned trimmed but otherwise unchanged.
    if (IsTrueLiteral(s))
        return "Aktif";
    if (SameText(s, "false") || s == "0")
        return "Pasif";
    return s;
}

std::string NormalizeAccountNodePath(const std::string& path) {
    const std::string s = Trim(path);
    // Empty stays empty, and a path already under "Lisanslar" is kept as it is; "x/y" becomes
    // "Lisanslar/x/y".
    if (s.empty() || SameText(s, "Lisanslar") || s.rfind("Lisanslar/", 0) == 0)
        return s;
    return "Lisanslar/" + s;
}

std::string EncodeDatabasePath(const std::string& path) {
    std::string out;
    // Each segment is URL-encoded on its own, so the "/" separators between segments survive.
    for (const std::string& segment : SplitString(path, '/')) {
        if (!out.empty())
            out += '/';
        out += UrlEncode(segment);
    }
    return out;
}

bool IsValidDatabaseKey(const std::string& key) {
    // Refuses empty keys, keys over 768 bytes, and keys holding . $ # [ ] /, control bytes or DEL;
    // space and backslash pass.
    if (key.empty() || key.size() > 768)
        return false;
    for (char c : key) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::string_view(".$#[]/").find(c) != std::string_view::npos || u < 32 || u == 127)
            return false;
    }
    return true;
}

bool IsDatabaseErrorAnswer(const TJson& answer, std::string* errorText) {
    // Only an object with exactly one member, a string "error", counts; an object that also has
    // other members is data.
    if (!answer.is_object() || answer.size() != 1)
        return false;
    auto it = answer.find("error");
    if (it == answer.end() || !it->is_string())
        return false;
    if (errorText)
        *errorText = it->get<std::string>();
    return true;
}

bool IsAccountRecord(const TJson& object) {
    // An object is an account when any login-like or password-like member has non-empty text.
    return object.is_object() &&
           (!FirebaseMemberText(object, {"Email", "Eposta", "KullaniciAdi", "LoginName"}).empty() ||
            !FirebaseMemberText(object, {"Sifre", "Password", "Parola"}).empty());
}

TFirebaseManagedAccount ReadManagedAccount(const TJson& object, const std::string& nodePath,
                                           const std::string& nodeName) {
    TFirebaseManagedAccount a;
    a.NodePath = nodePath;
    a.NodeName = nodeName;
    a.LoginName = FirebaseMemberText(object, {"LoginName", "KullaniciAdi", "Email", "Eposta"});
    a.Email = FirebaseMemberText(object, {"Email", "Eposta", "LoginName", "KullaniciAdi"});
    a.Password = FirebaseMemberText(object, {"Sifre", "Password", "Parola"});
    a.DisplayName = FirebaseMemberText(object, {"Musteri", "Unvan", "Name"});
    a.StatusText = NormalizeAccountStatus(FirebaseMemberText(object, {"Durum", "Status", "Aktif"}));
    a.CreatedAtText = FirebaseMemberText(object, {"CreatedAt", "OlusturmaTarihi"});
    a.UpdatedAtText = FirebaseMemberText(object, {"UpdatedAt", "GuncellemeTarihi"});
    a.StorageQuotaMB = QuotaFromText(FirebaseMemberText(object, {"KotaMB", "StorageQuotaMB"}));
    a.ServiceStatusText = FirebaseMemberText(object, {"ServisDurumu", "ServiceStatus"});
    a.ServiceActiveHoursText = FirebaseMemberText(object, {"ServisAktifCalismaSaati", "ServiceActiveHours"});
    a.ServiceLastHeartbeatText = FirebaseMemberText(object, {"ServisSonBildirim", "ServiceLastHeartbeat"});
    a.LastPlanExecutionText =
        FirebaseMemberText(object, {"SonPlanGerceklestirmeSaati", "LastPlanExecutionAt"});
    a.OAuthClientID = FirebaseMemberText(object, {"OAuthClientID"});
    a.OAuthClientSecret = FirebaseMemberText(object, {"OAuthClientSecret"});
    a.BackupPolicyId = FirebaseMemberText(object, {"YedeklemePolitikaId"});
    a.BayiLoginName = FirebaseMemberText(object, {"BayiLoginName"});
    // The fallbacks run in this order so each can use the one before: the login from the node
    // name, then the e-mail and display name from the login.
    if (a.LoginName.empty())
        a.LoginName = a.NodeName;
    if (a.Email.empty())
        a.Email = a.LoginName;
    if (a.DisplayName.empty())
        a.DisplayName = a.LoginName;
    if (a.StatusText.empty())
        a.StatusText = "Aktif";
    return a;
}

bool ParseManagedAccounts(const std::string& answer, std::vector<TFirebaseManagedAccount>& accounts,
                          std::string& errorText) {
    accounts.clear();
    errorText.clear();
    // An empty node is a success with no accounts.
    if (IsNullAnswer(answer))
        return true;
    auto parsed = TryParseJson(answer);
    std::string serverError;
    // A body that is not JSON and a database error object both fail. The server's text goes to the
    // log, and the caller gets a general message.
    if (!parsed || IsDatabaseErrorAnswer(*parsed, &serverError)) {
        if (!serverError.empty())
            LogWarnFmt("Hesap listesi okunamadi, sunucu yaniti: %s", serverError.c_str());
        errorText = "Firebase hesap verisi okunamadi.";
        return false;
    }
    Collect(*parsed, "", "", 0, accounts);
    SortAccounts(accounts);
    return true;
}

bool LoadManagedAccounts(std::vector<TFirebaseManagedAccount>& accounts, std::string& errorText) {
    accounts.clear();
    errorText.clear();
    const std::string target = FirebaseDatabaseUrl();
    // A cached list for this database is returned without any request.
    if (auto cached = AccountCache().Get(target)) {
        accounts = std::move(*cached);
        return true;
    }
    std::unique_ptr<TFirebaseManager> manager;
    if (!GetFirebaseManager(manager, errorText))
        return false;
    try {
        if (!ParseManagedAccounts(manager->Client().Get("Lisanslar"), accounts, errorText))
            return false;
        // An empty list is not cached, so the next call asks the database again.
        if (!accounts.empty())
            AccountCache().Put(target, accounts);
        return true;
    } catch (const std::exception& e) {
        accounts.clear();
        errorText = std::string("Hesap listesi okunurken hata: ") + e.what();
        LogException("Hesap listesi okunurken hata", e);
        return false;
    }
}

bool ReadAccountByKey(const std::string& login, TFirebaseManagedAccount& account, std::string& errorText) {
    account = {};
    errorText.clear();
    if (Trim(login).empty())
        return false;
    std::unique_ptr<TFirebaseManager> manager;
    if (!GetFirebaseManager(manager, errorText))
        return false;
    try {
        // The login is made a valid key and then URL-encoded for the address; the record is
        // reported under Lisanslar/ plus that key.
        const std::string key = FirebaseSafeKey(login);
        const std::string answer = manager->Client().Get("Lisanslar/" + UrlEncode(key));
        // A missing node means "not here", not an error. errorText stays empty so the caller can
        // tell it apart from a failed read.
        if (IsNullAnswer(answer))
            return false;
        auto parsed = TryParseJson(answer);
        // A group node or an error answer is not an account: the list search decides then.
        if (!parsed || !IsAccountRecord(*parsed))
            return false;
        account = ReadManagedAccount(*parsed, "Lisanslar/" + key, key);
        return true;
    } catch (const std::exception& e) {
        errorText = std::string("Hesap dogrudan okunurken hata: ") + e.what();
        return false;
    }
}

bool FindAccountInList(const std::vector<TFirebaseManagedAccount>& accounts, const std::string& text,
                       TFirebaseManagedAccount& account) {
    const std::string wanted = Trim(text);
    for (const auto& a : accounts) {
        // The first account whose login, e-mail or node name equals the text, case ignored, wins;
        // among duplicates the list's sort order decides.
        if (SameText(a.LoginName, wanted) || SameText(a.Email, wanted) || SameText(a.NodeName, wanted)) {
            account = a;
            return true;
        }
    }
    return false;
}

TLookupResult LookupManagedAccount(const std::string& text, TFirebaseManagedAccount& account,
                                   std::string& errorText) {
    account = {};
    errorText.clear();
    const std::string wanted = Trim(text);
    if (wanted.empty()) {
        errorText = "Kullanici adi bos.";
        return TLookupResult::NotFound;
    }
    // The direct read is one small request; the whole list is loaded only when it finds nothing.
    if (ReadAccountByKey(wanted, account, errorText))
        return TLookupResult::Found;
    // Saved because LoadManagedAccounts clears errorText.
    const std::string directError = errorText;
    std::vector<TFirebaseManagedAccount> accounts;
    if (!LoadManagedAccounts(accounts, errorText))
        return TLookupResult::Failed;
    // A match in the list counts even when the direct read failed.
    if (FindAccountInList(accounts, wanted, account))
        return TLookupResult::Found;
    // The list may be an older copy: only when the direct read also said "nothing there" is the
    // account missing.
    if (!directError.empty()) {
        errorText = directError;
        return TLookupResult::Failed;
    }
    // Reached only when the direct read found nothing without an error and the list has no match
    // either.
    errorText = "Hesap bulunamadi: " + wanted;
    return TLookupResult::NotFound;
}

bool FindManagedAccount(const std::string& text, TFirebaseManagedAccount& account, std::string& errorText) {
    // Failed and NotFound both map to false; errorText tells them apart.
    return LookupManagedAccount(text, account, errorText) == TLookupResult::Found;
}

bool UpdateAccountRecord(const std::string& login, const TJson& members, std::string& errorText) {
    errorText.clear();
    const std::string wanted = Trim(login);
    if (wanted.empty()) {
        errorText = "Servis hesabinin kullanici adi bulunamadi.";
        return false;
    }
    std::vector<TFirebaseManagedAccount> accounts;
    // The node path comes from the list, which may be the cached copy.
    if (!LoadManagedAccounts(accounts, errorText))
        return false;
    TFirebaseManagedAccount account;
    if (!FindAccountInList(accounts, wanted, account)) {
        errorText = "Servis hesabi Firebase'de bulunamadi: " + wanted;
        return false;
    }
    std::unique_ptr<TFirebaseManager> manager;
    if (!GetFirebaseManager(manager, errorText))
        return false;
    try {
        // The stored node path is put under "Lisanslar" where needed and encoded segment by
        // segment before the PATCH.
        const std::string answer =
            manager->Client().Patch(EncodeDatabasePath(NormalizeAccountNodePath(account.NodePath)), members);
        // The cache is dropped before the answer is checked, so even a refused write leaves the
        // next load to read fresh data.
        DropAccountCache();
        // A refused write answers with an error object; it must not pass for a stored one.
        std::string serverError;
        auto parsed = TryParseJson(answer);
        if (!parsed || IsDatabaseErrorAnswer(*parsed, &serverError)) {
            errorText = "Servis bilgileri Firebase'e yazilamadi: " +
                        (serverError.empty() ? std::string("gecersiz yanit") : serverError);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        // The cache is dropped here too, because after a failed request the record's state is
        // unknown.
        DropAccountCache();
        errorText = std::string("Servis bilgileri Firebase'e yazilamadi: ") + e.what();
        return false;
    }
}

void DropAccountCache() {
    AccountCache().Drop();
}

} // namespace vaultrix
