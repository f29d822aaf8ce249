#include "platform/uMachineProtect.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>

#include "foundation/uErrors.h"
#include "foundation/uTextUtils.h"
#include "platform/uAtomicFile.h"

namespace vaultrix {

namespace {

constexpr unsigned char kBlobVersion = 1;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr const char kSalt[] = "Vaultrix machine protection salt v1";
constexpr const char kInfo[] = "Vaultrix machine key";

std::mutex gOverrideLock;
std::optional<std::string> gOverride;

std::string CurrentIdentity() {
    {
        std::lock_guard<std::mutex> lock(gOverrideLock);
        if (gOverride)
            return *gOverride;
    }
    return ReadMachineIdentity();
}

std::string DeriveKey(const std::string& identity) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
    std::string key(32, '\0');
    size_t len = key.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(kSalt),
                                    sizeof kSalt - 1) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(identity.data()),
                                   static_cast<int>(identity.size())) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(kInfo),
                                    sizeof kInfo - 1) <= 0 ||
        EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), &len) <= 0)
        throw EVaultrixError("Anahtar turetilemedi");
    return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

} // namespace

std::string ReadMachineIdentity() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::string bytes;
        if (ReadFileBytes(path, bytes)) {
            std::string id = Trim(bytes);
            if (!id.empty())
                return id;
        }
    }
    return {};
}

void SetMachineIdentityOverride(std::optional<std::string> identity) {
    std::lock_guard<std::mutex> lock(gOverrideLock);
    gOverride = std::move(identity);
}

std::string MachineProtect(std::string_view clear) {
    const std::string identity = CurrentIdentity();
    if (identity.empty())
        throw EVaultrixError("makine kimligi bulunamadi (/etc/machine-id)");
    const std::string key = DeriveKey(identity);
    unsigned char nonce[kNonceSize];
    if (RAND_bytes(nonce, sizeof nonce) != 1)
        throw EVaultrixError("rastgele veri uretilemedi");

    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out;
    out.reserve(1 + kNonceSize + clear.size() + kTagSize);
    out += static_cast<char>(kBlobVersion);
    out.append(reinterpret_cast<const char*>(nonce), kNonceSize);
    std::string cipher(clear.size() + 16, '\0');
    int len = 0, total = 0;
    unsigned char tag[kTagSize];
    // The version byte is authenticated too, so a blob cannot be relabelled.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(out.data()),
                                1) == 1 &&
              EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len,
                                reinterpret_cast<const unsigned char*>(clear.data()),
                                static_cast<int>(clear.size())) == 1;
    total = len;
    ok = ok &&
         EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + total, &len) == 1;
    total += len;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    if (!ok)
        throw EVaultrixError("sifreleme basarisiz");
    out.append(cipher.data(), static_cast<size_t>(total));
    out.append(reinterpret_cast<const char*>(tag), kTagSize);
    return out;
}

std::optional<std::string> MachineUnprotect(std::string_view blob) {
    if (blob.size() < 1 + kNonceSize + kTagSize)
        return std::nullopt;
    if (static_cast<unsigned char>(blob[0]) != kBlobVersion)
        return std::nullopt;
    const std::string identity = CurrentIdentity();
    if (identity.empty())
        return std::nullopt;
    const std::string key = DeriveKey(identity);
    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + 1);
    std::string_view cipher = blob.substr(1 + kNonceSize, blob.size() - 1 - kNonceSize - kTagSize);
    std::string tag(blob.substr(blob.size() - kTagSize));

    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string clear(cipher.size() + 16, '\0');
    int len = 0, total = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(blob.data()),
                                1) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()), &len,
                                reinterpret_cast<const unsigned char*>(cipher.data()),
                                static_cast<int>(cipher.size())) == 1;
    total = len;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
    ok = ok &&
         EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()) + total, &len) == 1;
    if (!ok)
        return std::nullopt;
    total += len;
    clear.resize(static_cast<size_t>(total));
    return clear;
}

} // namespace vaultrix
