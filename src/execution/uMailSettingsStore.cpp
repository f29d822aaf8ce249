/*
 * Decides which SMTP settings a report mail uses. Built-in defaults come from compile-time macros.
 * TMailSettingsStore replaces them with settings read from the cloud database, trying the active
 * dealer's node before the admin node. It caches the outcome, success or failure, for
 * kMailSettingsCacheSeconds under a mutex. The JSON readers accept a few loose forms per field and
 * raise on anything else, and one process-wide store, built on first use, backs the free functions
 * at the end.
 */
#include "execution/uMailSettingsStore.h"

#include <cctype>
#include <cstdint>

#include "foundation/uLogger.h"
#include "platform/uCloudEndpoints.h"
#include "platform/uErrors.h"
#include "platform/uTextUtils.h"

// A deployment passes its own mail service here (-DVAULTRIX_BUILTIN_SMTP_HOST="..." and so on);
// the source carries none, so an installation without them sends no report at all.
#ifndef VAULTRIX_BUILTIN_SMTP_HOST
#define VAULTRIX_BUILTIN_SMTP_HOST ""
#endif
#ifndef VAULTRIX_BUILTIN_SMTP_MAILBOX
#define VAULTRIX_BUILTIN_SMTP_MAILBOX ""
#endif
#ifndef VAULTRIX_BUILTIN_SMTP_PASSWORD
#define VAULTRIX_BUILTIN_SMTP_PASSWORD ""
#endif
#ifndef VAULTRIX_BUILTIN_FAILURE_COPY_ADDRESS
#define VAULTRIX_BUILTIN_FAILURE_COPY_ADDRESS ""
#endif

namespace vaultrix {

namespace {

constexpr const char* kDefaultFromName = "Nubiscor";

// Marked noreturn so the member readers below may end on this call without a return statement.
[[noreturn]] void RaiseBadMember(const char* key) {
    throw EVaultrixError(Format("Mail ayarinda '%s' alaninin degeri gecersiz.", key));
}

// Null counts as absent.
const TJson* Member(const TJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// Strings, numbers and booleans become their text through JsonValueText; arrays and objects raise,
// and a missing or null member gives an empty string.
std::string TextMember(const TJson& object, const char* key) {
    const TJson* v = Member(object, key);
    if (!v)
        return {};
    if (v->is_string() || v->is_number() || v->is_boolean())
        return JsonValueText(*v);
    RaiseBadMember(key);
}

int IntMember(const TJson& object, const char* key, int def) {
    const TJson* v = Member(object, key);
    if (!v)
        return def;
    if (v->is_number_integer()) {
        long long n = v->get<long long>();
        // An integer such as 1<<40 raises instead of being truncated.
        if (n >= INT32_MIN && n <= INT32_MAX)
            return static_cast<int>(n);
    } else if (v->is_number_float()) {
        // Range first: converting a double outside int (1e20) is undefined.
        const double d = v->get<double>();
        if (d >= INT32_MIN && d <= INT32_MAX && d == static_cast<double>(static_cast<int>(d)))
            return static_cast<int>(d);
    } else if (v->is_string()) {
        int n = 0;
        if (TryStrToInt(Trim(v->get<std::string>()), n))
            return n;
    }
    RaiseBadMember(key);
}

// Only booleans and trimmed strings that SameText matches to "true" or "false" are read; a number
// such as 1 raises.
bool BoolMember(const TJson& object, const char* key, bool def) {
    const TJson* v = Member(object, key);
    if (!v)
        return def;
    if (v->is_boolean())
        return v->get<bool>();
    if (v->is_string()) {
        std::string t = Trim(v->get<std::string>());
        if (SameText(t, "true"))
            return true;
        if (SameText(t, "false"))
            return false;
    }
    RaiseBadMember(key);
}

} // namespace

// POP-before-SMTP is on, against the same host on port 110, and the mailbox serves as login,
// sender and recipient.
TSMTPReportConfig BuiltInReportMailConfig() {
    TSMTPReportConfig c;
    c.Enabled = true;
    c.Host = VAULTRIX_BUILTIN_SMTP_HOST;
    c.Port = 587;
    c.UseSSL = false;
    c.UserName = VAULTRIX_BUILTIN_SMTP_MAILBOX;
    c.Password = VAULTRIX_BUILTIN_SMTP_PASSWORD;
    c.FromAddress = VAULTRIX_BUILTIN_SMTP_MAILBOX;
    c.FromName = kDefaultFromName;
    c.ToAddresses = VAULTRIX_BUILTIN_SMTP_MAILBOX;
    c.PopBeforeSmtp = true;
    c.Pop3Host = c.Host;
    c.Pop3Port = 110;
    return c;
}

std::string BuiltInFailureReportCopyAddress() {
    return VAULTRIX_BUILTIN_FAILURE_COPY_ADDRESS;
}

// Missing members take the defaults given here, and a member of the wrong type raises. Password is
// the only text left untrimmed, so spaces in it survive.
TRemoteMailSettings RemoteMailSettingsFromJSON(const TJson& o) {
    TRemoteMailSettings r;
    r.Enabled = BoolMember(o, "Enabled", false);
    r.Host = Trim(TextMember(o, "Host"));
    r.Port = IntMember(o, "Port", 587);
    r.UseSsl = BoolMember(o, "UseSsl", false);
    r.UserName = Trim(TextMember(o, "UserName"));
    r.Password = TextMember(o, "Password");
    r.FromAddress = Trim(TextMember(o, "FromAddress"));
    r.FromName = Trim(TextMember(o, "FromName"));
    r.DefaultToAddresses = Trim(TextMember(o, "DefaultToAddresses"));
    r.PopBeforeSmtp = BoolMember(o, "PopBeforeSmtp", false);
    r.Pop3Host = Trim(TextMember(o, "Pop3Host"));
    r.Pop3Port = IntMember(o, "Pop3Port", 110);
    return r;
}

// POP3 fields are not checked here; IsReportMailConfigured checks them once the settings are
// applied.
bool IsUsableRemoteMailSettings(const TRemoteMailSettings& r) {
    return r.Enabled && !Trim(r.Host).empty() && r.Port > 0 && !Trim(r.FromAddress).empty();
}

// Example: "ali.veli/1" becomes "ali_veli_1", and a blank login becomes "hesap".
std::string SanitizeMailSettingsKey(const std::string& text) {
    std::string key = Trim(text);
    for (char& c : key) {
        bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
        if (blank || c == '#' || c == '$' || c == '.' || c == '/' || c == '[' || c == '\\' || c == ']')
            c = '_';
    }
    return key.empty() ? "hesap" : key;
}

// Only reached with settings that passed IsUsableRemoteMailSettings, so Enabled is forced on.
// ToAddresses falls back to the sender, and any Bcc from the defaults is dropped.
TSMTPReportConfig ApplyRemoteMailSettings(TSMTPReportConfig c, const TRemoteMailSettings& r) {
    c.Enabled = true;
    c.Host = r.Host;
    c.Port = r.Port;
    c.UseSSL = r.UseSsl;
    c.UserName = r.UserName;
    c.Password = r.Password;
    c.FromAddress = r.FromAddress;
    c.FromName = r.FromName.empty() ? kDefaultFromName : r.FromName;
    c.ToAddresses = r.DefaultToAddresses.empty() ? r.FromAddress : r.DefaultToAddresses;
    c.BccAddresses.clear();
    c.PopBeforeSmtp = r.PopBeforeSmtp;
    c.Pop3Host = r.Pop3Host;
    c.Pop3Port = r.Pop3Port;
    return c;
}

bool IsReportMailConfigured(const TSMTPReportConfig& c) {
    // Example: PopBeforeSmtp true with an empty Pop3Host fails; with PopBeforeSmtp false, the POP3
    // fields are ignored.
    bool popOk = !c.PopBeforeSmtp || (!c.Pop3Host.empty() && c.Pop3Port > 0);
    return c.Enabled && !c.Host.empty() && c.Port > 0 && popOk && !c.FromAddress.empty() &&
           !c.ToAddresses.empty();
}

TMailSettingsStore::TOptions TMailSettingsStore::DefaultOptions() {
    TOptions o;
    o.ReadNode = ServiceCloudNodeReader();
    o.ReadDealer = ActiveAccountDealerReader();
    o.Clock = [] { return Now(); };
    o.Defaults = BuiltInReportMailConfig();
    o.FailureCopyAddress = BuiltInFailureReportCopyAddress();
    return o;
}

TMailSettingsStore::TMailSettingsStore(TOptions options) : FOptions(std::move(options)) {}

// False both for a sign-in failure, which is logged, and for an absent, "null" or non-object node,
// which is silent. settings is reset first, so a false return never leaves old values in it.
bool TMailSettingsStore::ReadRemoteMailSettings(const std::string& path, TRemoteMailSettings& settings) {
    settings = TRemoteMailSettings();
    std::string answer, signInError;
    if (!FOptions.ReadNode(path, answer, signInError)) {
        LogWarnFmt("Mail ayari okunamadi (yetkilendirme): %s", signInError.c_str());
        return false;
    }
    std::string trimmed = Trim(answer);
    if (trimmed.empty() || SameText(trimmed, "null"))
        return false;
    auto json = TryParseJson(trimmed);
    if (!json || !json->is_object())
        return false;
    settings = RemoteMailSettingsFromJSON(*json);
    return true;
}

// A dealer node that exists but is unusable also falls back to the admin node. source becomes
// "bayi:" plus the trimmed login, or "admin".
bool TMailSettingsStore::ReadEffectiveFromCloud(TRemoteMailSettings& settings, std::string& source) {
    std::string dealer;
    if (FOptions.ReadDealer(dealer) && !Trim(dealer).empty()) {
        // Encoded like the account writers do: a "?" or "%" in a login must stay part of the key.
        std::string path = kDealerMailSettingsPrefix + UrlEncode(SanitizeMailSettingsKey(dealer));
        if (ReadRemoteMailSettings(path, settings) && IsUsableRemoteMailSettings(settings)) {
            source = "bayi:" + Trim(dealer);
            return true;
        }
    }
    if (ReadRemoteMailSettings(kAdminMailSettingsPath, settings) && IsUsableRemoteMailSettings(settings)) {
        source = "admin";
        return true;
    }
    return false;
}

// A failed lookup is cached as well, so an unreachable cloud is asked at most once per cache
// period. The lock is not held during the network read, so two callers may both read, and the
// later one's result wins.
bool TMailSettingsStore::GetEffectiveRemoteMailSettings(TRemoteMailSettings& settings, std::string& source) {
    TDateTime now = FOptions.Clock();
    {
        std::lock_guard<std::mutex> lock(FCacheLock);
        // A clock set back counts as stale rather than keeping the entry for ever.
        long long age = FCached ? SecondsBetween(FCachedAt, now) : -1;
        // Example: an entry cached 10 seconds ago is reused while 10 is below
        // kMailSettingsCacheSeconds; a negative age forces a fresh read.
        if (age >= 0 && age < kMailSettingsCacheSeconds) {
            settings = FCachedSettings;
            source = FCachedSource;
            return FCachedSuccess;
        }
    }
    TRemoteMailSettings found;
    std::string foundSource;
    bool ok = false;
    try {
        ok = ReadEffectiveFromCloud(found, foundSource);
    } catch (const std::exception& e) {
        LogException("Mail gonderim ayari okunamadi; varsayilan kullanilacak", e);
        ok = false;
    }
    if (!ok) {
        // Reset, because a dealer read that parsed but proved unusable can leave partial settings
        // in found.
        found = TRemoteMailSettings();
        foundSource.clear();
    }
    std::lock_guard<std::mutex> lock(FCacheLock);
    FCached = true;
    FCachedAt = now;
    FCachedSuccess = ok;
    FCachedSettings = found;
    FCachedSource = foundSource;
    settings = found;
    source = foundSource;
    return ok;
}

// Only the flag is cleared; the next lookup reads the cloud again.
void TMailSettingsStore::ClearCache() {
    std::lock_guard<std::mutex> lock(FCacheLock);
    FCached = false;
}

// Starts from the built-in defaults each time, so remote settings only overlay them when the
// lookup succeeds.
TSMTPReportConfig TMailSettingsStore::GetReportMailConfig() {
    TSMTPReportConfig cfg = FOptions.Defaults;
    TRemoteMailSettings remote;
    std::string source;
    if (GetEffectiveRemoteMailSettings(remote, source)) {
        cfg = ApplyRemoteMailSettings(cfg, remote);
        LogInfoFmt("Mail gonderimi ozel SMTP tanimiyla yapilacak (%s: %s).", source.c_str(),
                   cfg.Host.c_str());
    }
    return cfg;
}

bool TMailSettingsStore::IsReportMailConfigured() {
    return vaultrix::IsReportMailConfigured(GetReportMailConfig());
}

TMailSettingsStore& ProcessMailSettingsStore() {
    // A function-local static, built once on first use, with thread-safe initialization guaranteed
    // by C++11.
    static TMailSettingsStore store(TMailSettingsStore::DefaultOptions());
    return store;
}

bool GetEffectiveRemoteMailSettings(TRemoteMailSettings& settings, std::string& source) {
    return ProcessMailSettingsStore().GetEffectiveRemoteMailSettings(settings, source);
}

TSMTPReportConfig GetReportMailConfig() {
    return ProcessMailSettingsStore().GetReportMailConfig();
}

bool IsReportMailConfigured() {
    return ProcessMailSettingsStore().IsReportMailConfigured();
}

} // namespace vaultrix
