/*
 * Makes Ed25519 keys from a raw seed with OpenSSL, then signs bytes with them or reads out the
 * public key as base64 text. Each call builds a fresh key from the seed, so no key state is kept
 * between calls. SignWithTestUpdateKey passes the header's fixed seed to SignWithSeed. Any OpenSSL
 * failure is reported as std::runtime_error.
 */
#include "support/uTestUpdateKey.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "platform/uCrypto.h"

namespace vaultrix::test {

namespace {

using TKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The unique_ptr frees the key with EVP_PKEY_free on every exit path. A seed OpenSSL rejects gives
// a null key, which becomes an exception rather than a null handed to the callers.
TKey KeyOfSeed(std::string_view seed) {
    TKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
             EVP_PKEY_free);
    if (!key)
        throw std::runtime_error("Ed25519 test key could not be made");
    return key;
}

} // namespace

std::string SignWithSeed(std::string_view seed, std::string_view bytes) {
    TKey key = KeyOfSeed(seed);
    // Ed25519 signs the whole message in one EVP_DigestSign call, so DigestSignInit is given no
    // digest and no update steps follow.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string signature(64, '\0');
    // length goes in as the buffer's capacity and comes back as the bytes written; anything other
    // than exactly 64 counts as failure.
    size_t length = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
        length != signature.size())
        throw std::runtime_error("Ed25519 test signature could not be made");
    return signature;
}

std::string PublicKeyOfSeed(std::string_view seed) {
    TKey key = KeyOfSeed(seed);
    std::string raw(32, '\0');
    size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1)
        throw std::runtime_error("Ed25519 test public key could not be read");
    // Returns the 32 raw bytes as base64, the same text form as kTestUpdatePublicKey, so a test
    // can compare the two directly.
    return Base64Encode(raw);
}

std::string SignWithTestUpdateKey(std::string_view bytes) {
    // sizeof minus one leaves out the char array's terminating null, so only the seed characters
    // reach OpenSSL.
    return SignWithSeed(std::string_view(kTestUpdateKeySeed, sizeof(kTestUpdateKeySeed) - 1), bytes);
}

} // namespace vaultrix::test
