/*
 * Turns a base64 key text into the 32 raw bytes of an Ed25519 public key and checks detached
 * 64-byte signatures through OpenSSL's EVP interface. Verifying works on raw key bytes, such as
 * those ParseUpdatePublicKey returns, not on the text form.
 */
#include "execution/uUpdateSignature.h"

#include <openssl/evp.h>

#include <memory>

#include "platform/uCrypto.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

std::optional<std::string> ParseUpdatePublicKey(std::string_view text) {
    std::optional<TBytes> raw = Base64Decode(Trim(text));
    // Text that is not base64 and text that decodes to any length other than 32 bytes both give
    // nullopt.
    if (!raw || raw->size() != kUpdatePublicKeyBytes)
        return std::nullopt;
    return *raw;
}

bool VerifyUpdateSignature(std::string_view rawPublicKey, std::string_view data, std::string_view signature) {
    // The lengths are checked before OpenSSL sees either value, and any mismatch means not
    // verified.
    if (rawPublicKey.size() != kUpdatePublicKeyBytes || signature.size() != kUpdateSignatureBytes)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(rawPublicKey.data()),
                                    rawPublicKey.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 takes no digest or engine, hence the null arguments; a failure to build the key or
    // context, or to start verifying, also counts as not verified.
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Ed25519 signs the whole message in one pass; there is no streaming form.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
}

} // namespace vaultrix
