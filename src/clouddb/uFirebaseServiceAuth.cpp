#include "clouddb/uFirebaseServiceAuth.h"
#include "clouddb/uServiceTokenFile.h"

#include <mutex>

#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "foundation/uTextFile.h"
#include "platform/uAtomicFile.h"
#include "platform/uCloudEndpoints.h"
#include "platform/uCrypto.h"
#include "platform/uJson.h"
#include "platform/uMachineProtect.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

const char* const kServiceTokenFileName = "service_token.dat";

constexpr int kDefaultLifetimeSeconds = 3600;
constexpr int kExpiryMarginSeconds = 300;

struct TServiceTokenCache {
    std::mutex Lock; // held for a whole lookup, so parallel callers sign in only once
    std::string Token;
    TDateTime Expiry = 0;
    // The database and identity the token belongs to; a token of another target is never reused.
    std::string Target;
};

TServiceTokenCache& Cache() {
    static TServiceTokenCache cache;
    return cache;
}

// The database and the identity a token was issued for.
struct TTokenOwner {
    std::string Database;
    std::string Identity;
    bool operator==(const TTokenOwner&) const = default;
};

TTokenOwner CurrentOwner() {
    return {FirebaseDatabaseUrl(), FirebaseServiceEmail()};
}

std::string CurrentTarget() {
    const TTokenOwner owner = CurrentOwner();
    return owner.Database + "\n" + FirebaseApiKey() + "\n" + owner.Identity;
}

bool MemoryTokenValid(const TServiceTokenCache& cache, const std::string& target) {
    return !cache.Token.empty() && cache.Target == target && Now() < cache.Expiry;
}

// Base64 broken into lines of 76 characters with CR LF, as the file has always been written.
std::string WrapBase64(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i += 76) {
        if (i > 0)
            out += "\r\n";
        out += text.substr(i, 76);
    }
    return out;
}

std::string ProtectToken(const std::string& token) {
    try {
        return WrapBase64(Base64Encode(MachineProtect(token, kServiceTokenFileName, "")));
    } catch (const std::exception& e) {
        LogWarnFmt("Servis oturum anahtari korunamadi: %s", e.what());
        return {};
    }
}

std::string UnprotectToken(const std::string& text) {
    std::string compact;
    for (char c : text)
        if (static_cast<unsigned char>(c) > 32)
            compact += c;
    auto blob = Base64Decode(compact);
    if (!blob || blob->empty())
        return {};
    auto clear = MachineUnprotect(*blob, kServiceTokenFileName, "");
    return clear ? *clear : std::string();
}

} // namespace

bool ParseServiceTokenFile(const std::string& text, TServiceTokenFile& file) {
    file = TServiceTokenFile();
    auto parsed = TryParseJson(text);
    if (!parsed || !parsed->is_object())
        return false;
    auto token = parsed->find("token");
    auto expiry = parsed->find("expiry");
    file.Token =
        (token != parsed->end() && token->is_string()) ? UnprotectToken(token->get<std::string>()) : "";
    file.Expiry = (expiry != parsed->end() && expiry->is_number()) ? expiry->get<double>() : 0;
    // A file without its owner (written by an older version) or of another database or
    // identity holds a token that must not be sent here.
    const TTokenOwner owner{JsonTextMember(*parsed, "database"), JsonTextMember(*parsed, "identity")};
    file.OwnedByCurrentIdentity = owner == CurrentOwner();
    return true;
}

namespace {

// Loads the file into the cache (even when what it holds is no longer valid).
bool LoadTokenFile(TServiceTokenCache& cache, const std::string& target) {
    try {
        const std::string path = ServiceTokenFilePath();
        if (!FileExists(path))
            return false;
        std::string text;
        if (!ReadTextFile(path, text))
            return false;
        TServiceTokenFile file;
        if (!ParseServiceTokenFile(text, file))
            return false;
        cache.Token = file.Token;
        cache.Expiry = file.Expiry;
        cache.Target = file.OwnedByCurrentIdentity ? target : std::string();
        return MemoryTokenValid(cache, target);
    } catch (const std::exception&) {
        return false;
    }
}

void StoreToken(TServiceTokenCache& cache, const std::string& target, const std::string& token,
                int lifetime) {
    cache.Token = token;
    cache.Expiry = IncSecond(Now(), lifetime - kExpiryMarginSeconds);
    cache.Target = target;
    const TTokenOwner owner = CurrentOwner();
    TJson file = TJson::object();
    file["token"] = ProtectToken(token);
    file["expiry"] = cache.Expiry;
    file["database"] = owner.Database;
    file["identity"] = owner.Identity;
    WriteFileAtomic(ServiceTokenFilePath(), ToCompactAsciiJson(file), TFileSecrecy::Secret);
}

int LifetimeSeconds(const std::string& expiresIn) {
    int seconds = 0;
    // An answer that promises more than a day is not believed: ID tokens live one hour.
    if (!TryStrToInt(Trim(expiresIn), seconds) || seconds <= 0 || seconds > 86400)
        return kDefaultLifetimeSeconds;
    return seconds;
}

// Signs in with the built-in identity and keeps the token (caller holds the cache lock).
bool SignIn(TServiceTokenCache& cache, const std::string& target, TFirebaseManager& manager,
            std::string& errorMessage) {
    try {
        TAuthResponse response = manager.Login(FirebaseServiceEmail(), FirebaseServicePassword());
        if (response.Success) {
            StoreToken(cache, target, response.IdToken, LifetimeSeconds(response.ExpiresIn));
            return true;
        }
        errorMessage = "Firebase baglantisi basarisiz: " + response.ErrorMessage;
    } catch (const std::exception& e) {
        errorMessage = std::string("Firebase baglantisi kurulurken hata: ") + e.what();
    }
    return false;
}

void ForgetToken(TServiceTokenCache& cache) {
    cache.Token.clear();
    cache.Expiry = 0;
    cache.Target.clear();
    const std::string path = ServiceTokenFilePath();
    if (FileExists(path))
        std::remove(path.c_str());
}

// The database refused `rejected`: unless another caller has already replaced it, forget it in
// memory and on disk and sign in once more.
std::string RenewRejectedToken(TFirebaseManager& manager, const std::string& rejected) {
    TServiceTokenCache& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.Lock);
    const std::string target = CurrentTarget();
    if (MemoryTokenValid(cache, target) && cache.Token != rejected)
        return cache.Token;
    LogWarn("Firebase oturum anahtari reddedildi, yeniden oturum aciliyor");
    ForgetToken(cache);
    std::string error;
    if (SignIn(cache, target, manager, error))
        return cache.Token;
    LogWarnFmt("Firebase yeniden oturum acilamadi: %s", error.c_str());
    return {};
}

} // namespace

bool TFirebaseServiceAuth::GetAuthenticatedManager(std::unique_ptr<TFirebaseManager>& manager,
                                                   std::string& errorMessage) {
    errorMessage.clear();
    manager = std::make_unique<TFirebaseManager>(FirebaseApiKey(), FirebaseDatabaseUrl(), "");
    // The manager owns the client that holds this hook, so the reference never outlives it.
    TFirebaseManager& owned = *manager;
    manager->Client().SetTokenRenewal(
        [&owned](const std::string& rejected) { return RenewRejectedToken(owned, rejected); });
    TServiceTokenCache& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.Lock);
    const std::string target = CurrentTarget();
    if (MemoryTokenValid(cache, target) || LoadTokenFile(cache, target)) {
        manager->Client().SetAuthToken(cache.Token);
        return true;
    }
    if (SignIn(cache, target, *manager, errorMessage))
        return true;
    manager.reset();
    return false;
}

void TFirebaseServiceAuth::ClearCache() {
    TServiceTokenCache& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.Lock);
    ForgetToken(cache);
}

void TFirebaseServiceAuth::ForgetMemoryCache() {
    TServiceTokenCache& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.Lock);
    cache.Token.clear();
    cache.Expiry = 0;
    cache.Target.clear();
}

std::string TFirebaseServiceAuth::CachedToken() {
    std::lock_guard<std::mutex> guard(Cache().Lock);
    return Cache().Token;
}

TDateTime TFirebaseServiceAuth::CachedExpiry() {
    std::lock_guard<std::mutex> guard(Cache().Lock);
    return Cache().Expiry;
}

std::string ServiceTokenFilePath() {
    return JoinPath(TAppConfig::Instance().GetConfigDir(), kServiceTokenFileName);
}

bool GetFirebaseManager(std::unique_ptr<TFirebaseManager>& manager, std::string& errorMessage) {
    errorMessage.clear();
    return TFirebaseServiceAuth::GetAuthenticatedManager(manager, errorMessage);
}

} // namespace vaultrix
