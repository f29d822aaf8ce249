/*
 * Protects the data key with a key derived from a passphrase and gives it a stored, printable
 * form. WrapDataKey derives a key-encryption key with scrypt and seals the data key with
 * AES-256-GCM, binding the key ID as associated data; SetWrappedKeyState adds an HMAC, made with
 * the data key, over the Enabled flag. WrappedKeyToJson and RecoveryKitText turn the record into
 * text, and WrappedKeyFromKit, WrappedKeyFromJson, UnwrapDataKey and WrappedKeyStateMatches undo
 * this in that order. Every scrypt parameter from a record is bounds-checked before any derivation
 * runs.
 */
#include "foundation/uKeyWrap.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstring>

#include "platform/uCrypto.h"
#include "platform/uDateTime.h"
#include "platform/uErrors.h"
#include "platform/uJson.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

constexpr size_t kSaltSize = 16;
// Twelve bytes is the standard GCM nonce length; the tag is the full 16 bytes.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// What a record from Drive may ask of this machine: at most 1 GiB of memory per derivation.
constexpr uint64_t kMaxN = uint64_t{1} << 20;
constexpr uint64_t kMaxR = 32;
constexpr uint64_t kMaxP = 16;
// The memory ceiling that ParamsInBounds applies to N, R and P together.
constexpr uint64_t kMaxScryptMemory = uint64_t{1} << 30;
constexpr const char* kKitBegin = "-----BEGIN VAULTRIX WRAPPED KEY-----";
constexpr const char* kKitEnd = "-----END VAULTRIX WRAPPED KEY-----";

// Holds key material and overwrites it with OPENSSL_cleanse on destruction; copying is deleted so
// no second buffer of this type escapes the wipe.
class TSecret {
public:
    explicit TSecret(size_t size) : FBytes(size, '\0') {}
    ~TSecret() { OPENSSL_cleanse(FBytes.data(), FBytes.size()); }
    TSecret(const TSecret&) = delete;
    TSecret& operator=(const TSecret&) = delete;
    std::string& Bytes() { return FBytes; }
    unsigned char* Data() { return reinterpret_cast<unsigned char*>(FBytes.data()); }

private:
    std::string FBytes;
};

bool ParamsInBounds(const TScryptParams& p) {
    // scrypt needs N to be a power of two above one. Because && stops early, the products are
    // formed only once N, R and P are already in range, so they stay far below 2^64. The defaults
    // give 128·131072·8 + 128·8 = 128 MiB plus 1 KiB; N = 2^20 with R = 8 gives exactly 1 GiB plus
    // 1 KiB and is refused.
    const bool powerOfTwo = p.N >= 2 && (p.N & (p.N - 1)) == 0;
    return powerOfTwo && p.N <= kMaxN && p.R >= 1 && p.R <= kMaxR && p.P >= 1 && p.P <= kMaxP &&
           128 * p.N * p.R + 128 * p.R * p.P <= kMaxScryptMemory;
}

// The key-encryption key of a passphrase; false when scrypt refuses the parameters.
bool DeriveKek(const std::string& passphrase, const std::string& salt, const TScryptParams& p, TSecret& kek) {
    // The limit passed to scrypt lies 16 MiB above the bound checked earlier, so accepted
    // parameters are not refused by OpenSSL's own accounting; the output length is the 32 bytes of
    // an AES-256 key.
    return EVP_PBE_scrypt(passphrase.data(), passphrase.size(),
                          reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), p.N, p.R, p.P,
                          kMaxScryptMemory + (uint64_t{1} << 24), kek.Data(), kek.Bytes().size()) == 1;
}

std::string AssociatedData(const std::string& keyIDHex) {
    // Binding the key ID into the GCM tag means a record whose KeyID was edited no longer opens.
    return "vaultrix wrapped key v1|" + keyIDHex;
}

std::string StateText(const TWrappedKey& w) {
    // Changing Enabled, ChangedAt or the key ID changes this text and so the StateTag.
    return "vaultrix key state v1|" + w.KeyIDHex + "|" + (w.Enabled ? "on" : "off") + "|" + w.ChangedAt;
}

// One routine both seals and opens: `out` must hold `len` bytes and `tag` 16. On opening, the
// expected tag is set before the final step, which then fails on any mismatch. The context is
// freed on every path after it is created.
bool Seal(bool encrypt, TSecret& kek, const std::string& nonce, const std::string& aad, const char* in,
          size_t len, char* out, char* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    int n = 0;
    const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
    bool ok = (encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kek.Data(), iv)
                       : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kek.Data(), iv)) == 1;
    const auto* a = reinterpret_cast<const unsigned char*>(aad.data());
    ok = ok && (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &n, a, static_cast<int>(aad.size()))
                        : EVP_DecryptUpdate(ctx, nullptr, &n, a, static_cast<int>(aad.size()))) == 1;
    auto* o = reinterpret_cast<unsigned char*>(out);
    const auto* i = reinterpret_cast<const unsigned char*>(in);
    ok = ok && (encrypt ? EVP_EncryptUpdate(ctx, o, &n, i, static_cast<int>(len))
                        : EVP_DecryptUpdate(ctx, o, &n, i, static_cast<int>(len))) == 1;
    if (ok && encrypt) {
        ok = EVP_EncryptFinal_ex(ctx, o + n, &n) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
    } else if (ok) {
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
             EVP_DecryptFinal_ex(ctx, o + n, &n) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

bool BytesMember(const TJson& j, const char* key, size_t size, std::string& out) {
    if (!j.contains(key) || !j[key].is_string())
        return false;
    auto bytes = Base64Decode(j[key].get<std::string>());
    // A size of 0 accepts any decoded length; StateTag is read that way.
    if (!bytes || (size != 0 && bytes->size() != size))
        return false;
    out = std::move(*bytes);
    return true;
}

bool NumberMember(const TJson& j, const char* key, uint64_t& out) {
    // Only unsigned JSON integers pass; negative and fractional numbers are refused.
    if (!j.contains(key) || !j[key].is_number_unsigned())
        return false;
    out = j[key].get<uint64_t>();
    return true;
}

} // namespace

TWrappedKey WrapDataKey(const TContentKey& key, const std::string& passphrase, const TScryptParams& params) {
    if (passphrase.empty())
        throw EVaultrixError("Sifreleme parolasi bos olamaz.");
    if (!ParamsInBounds(params))
        throw EVaultrixError("Parola turetme ayarlari gecersiz.");
    TWrappedKey w;
    w.KeyIDHex = key.KeyIDHex();
    w.Params = params;
    // A fresh salt and nonce for every wrap, so wrapping the same key twice gives different
    // records.
    w.Salt = RandomBytes(kSaltSize);
    w.Nonce = RandomBytes(kNonceSize);
    TSecret kek(32);
    if (!DeriveKek(passphrase, w.Salt, params, kek))
        throw EVaultrixError("Paroladan anahtar turetilemedi.");
    // 32 bytes of ciphertext followed by the 16-byte tag: 48 in all, the size UnwrapDataKey and
    // WrappedKeyFromJson demand.
    w.Sealed.assign(kDataKeySize + kTagSize, '\0');
    if (!Seal(true, kek, w.Nonce, AssociatedData(w.KeyIDHex), key.Bytes().data(), kDataKeySize,
              w.Sealed.data(), w.Sealed.data() + kDataKeySize))
        throw EVaultrixError("Sifreleme anahtari paketlenemedi.");
    // New records start enabled, with ChangedAt and StateTag set by the same call.
    SetWrappedKeyState(w, key, true);
    return w;
}

std::shared_ptr<const TContentKey> UnwrapDataKey(const TWrappedKey& wrapped, const std::string& passphrase,
                                                 std::string& message) {
    message.clear();
    // Checks run from cheapest to dearest: format, then field sizes and bounds, then scrypt, then
    // the GCM check.
    if (wrapped.Format != 1) {
        message = Format("Anahtar kaydi bu surumun okuyamadigi bir bicimde (bicim %d).", wrapped.Format);
        return nullptr;
    }
    if (!ParamsInBounds(wrapped.Params) || wrapped.Salt.size() != kSaltSize ||
        wrapped.Nonce.size() != kNonceSize || wrapped.Sealed.size() != kDataKeySize + kTagSize) {
        message = "Anahtar kaydi bozuk veya gecersiz ayarlar iceriyor.";
        return nullptr;
    }
    TSecret kek(32);
    if (!DeriveKek(passphrase, wrapped.Salt, wrapped.Params, kek)) {
        message = "Paroladan anahtar turetilemedi.";
        return nullptr;
    }
    TSecret dataKey(kDataKeySize);
    std::array<char, kTagSize> tag{};
    // The tag is copied out because Seal takes a writable tag buffer and the record is const.
    std::memcpy(tag.data(), wrapped.Sealed.data() + kDataKeySize, kTagSize);
    if (!Seal(false, kek, wrapped.Nonce, AssociatedData(wrapped.KeyIDHex), wrapped.Sealed.data(),
              kDataKeySize, dataKey.Bytes().data(), tag.data())) {
        message = "Sifreleme parolasi yanlis (veya anahtar kaydi bozuk).";
        return nullptr;
    }
    auto key = std::make_shared<const TContentKey>(dataKey.Bytes());
    // The ID recomputed from the opened key must equal the record's, beyond what the associated
    // data already covers.
    if (key->KeyIDHex() != wrapped.KeyIDHex) {
        message = "Anahtar kaydi bozuk (anahtar kimligi uyusmuyor).";
        return nullptr;
    }
    return key;
}

void SetWrappedKeyState(TWrappedKey& wrapped, const TContentKey& key, bool enabled) {
    wrapped.Enabled = enabled;
    // The timestamp is set before the tag is made, so the tag covers it.
    wrapped.ChangedAt = FormatDateTimeISO(Now());
    wrapped.StateTag = HmacSha256(key.Bytes(), StateText(wrapped));
}

bool WrappedKeyStateMatches(const TWrappedKey& wrapped, const TContentKey& key) {
    // 32 is the HMAC-SHA256 length; a record read without a StateTag holds an empty one and so
    // fails here.
    if (wrapped.KeyIDHex != key.KeyIDHex() || wrapped.StateTag.size() != 32)
        return false;
    const std::string expected = HmacSha256(key.Bytes(), StateText(wrapped));
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return CRYPTO_memcmp(expected.data(), wrapped.StateTag.data(), expected.size()) == 0;
}

std::string WrappedKeyToJson(const TWrappedKey& w) {
    TJson j = TJson::object();
    j["Format"] = w.Format;
    j["KeyID"] = w.KeyIDHex;
    j["Kdf"] = "scrypt";
    j["N"] = w.Params.N;
    j["R"] = w.Params.R;
    j["P"] = w.Params.P;
    j["Salt"] = Base64Encode(w.Salt);
    j["Nonce"] = Base64Encode(w.Nonce);
    j["Sealed"] = Base64Encode(w.Sealed);
    j["Enabled"] = w.Enabled;
    j["ChangedAt"] = w.ChangedAt;
    j["StateTag"] = Base64Encode(w.StateTag);
    return ToCompactAsciiJson(j);
}

bool WrappedKeyFromJson(const std::string& text, TWrappedKey& wrapped, std::string& message) {
    // The record is reset first; on false it may hold only some fields.
    wrapped = TWrappedKey{};
    auto parsed = TryParseJson(text);
    auto bad = [&] {
        message = "Anahtar kaydi okunamadi (bicim gecersiz).";
        return false;
    };
    if (!parsed || !parsed->is_object())
        return bad();
    const TJson& j = *parsed;
    uint64_t format = 0;
    // Format is bounded before narrowing to int; a value other than 1 is still accepted here and
    // is refused by UnwrapDataKey with its own message.
    if (!NumberMember(j, "Format", format) || format > 1000)
        return bad();
    wrapped.Format = static_cast<int>(format);
    if (!j.contains("KeyID") || !j["KeyID"].is_string() || !j.contains("Kdf") || j["Kdf"] != "scrypt" ||
        !j.contains("Enabled") || !j["Enabled"].is_boolean())
        return bad();
    wrapped.KeyIDHex = j["KeyID"].get<std::string>();
    // The key ID must be exactly 32 lower-case hex digits, the form KeyIDHex compares against.
    if (wrapped.KeyIDHex.size() != 2 * kKeyIDSize ||
        wrapped.KeyIDHex.find_first_not_of("0123456789abcdef") != std::string::npos)
        return bad();
    if (!NumberMember(j, "N", wrapped.Params.N) || !NumberMember(j, "R", wrapped.Params.R) ||
        !NumberMember(j, "P", wrapped.Params.P))
        return bad();
    if (!BytesMember(j, "Salt", kSaltSize, wrapped.Salt) ||
        !BytesMember(j, "Nonce", kNonceSize, wrapped.Nonce) ||
        !BytesMember(j, "Sealed", kDataKeySize + kTagSize, wrapped.Sealed))
        return bad();
    wrapped.Enabled = j["Enabled"].get<bool>();
    // ChangedAt may be absent; a missing or undecodable StateTag leaves it empty.
    wrapped.ChangedAt = JsonTextMember(j, "ChangedAt");
    if (!BytesMember(j, "StateTag", 0, wrapped.StateTag))
        wrapped.StateTag.clear();
    message.clear();
    return true;
}

std::string RecoveryKitText(const TWrappedKey& wrapped, const std::string& accountName) {
    std::string text = "VAULTRIX KURTARMA KITI\n";
    text += "Hesap: " + accountName + "\n";
    text += "Anahtar kimligi: " + wrapped.KeyIDHex + "\n";
    text += "Olusturma: " + wrapped.ChangedAt + "\n\n";
    text += "Bu hesabin yedekleri Drive'a gonderilmeden once bu makinede sifrelenir. Yedekleri baska bir\n"
            "makinede acmak icin sectiginiz kurtarma parolasi gerekir. Parola hicbir yerde saklanmaz; "
            "unutulursa\n"
            "sifreli yedekler kimse tarafindan geri getirilemez. Parolayi bu kitten ayri, guvenli bir yerde "
            "tutun.\n"
            "Yeni makinede: vaultrixctl encryption unlock --passphrase-stdin\n"
            "Drive'daki anahtar kaydi kaybolursa: vaultrixctl encryption unlock --recovery-kit BU_DOSYA\n\n";
    text += std::string(kKitBegin) + "\n";
    const std::string encoded = Base64Encode(WrappedKeyToJson(wrapped));
    // The Base64 of the JSON is cut into 64-character lines between the two markers.
    for (size_t pos = 0; pos < encoded.size(); pos += 64)
        text += encoded.substr(pos, 64) + "\n";
    text += std::string(kKitEnd) + "\n";
    return text;
}

bool WrappedKeyFromKit(const std::string& kitText, TWrappedKey& wrapped, std::string& message) {
    const size_t begin = kitText.find(kKitBegin);
    // The end marker is searched only after the begin marker, so text before the block is ignored.
    const size_t end = begin == std::string::npos ? std::string::npos : kitText.find(kKitEnd, begin);
    if (begin == std::string::npos || end == std::string::npos) {
        message = "Kurtarma kitinde anahtar bolumu bulunamadi.";
        return false;
    }
    std::string encoded;
    // Every whitespace character between the markers is dropped, which lets re-wrapped or indented
    // lines decode the same.
    for (size_t i = begin + std::strlen(kKitBegin); i < end; ++i)
        if (!std::isspace(static_cast<unsigned char>(kitText[i])))
            encoded += kitText[i];
    auto json = Base64Decode(encoded);
    if (!json) {
        message = "Kurtarma kitindeki anahtar bolumu bozuk.";
        return false;
    }
    return WrappedKeyFromJson(*json, wrapped, message);
}

} // namespace vaultrix
