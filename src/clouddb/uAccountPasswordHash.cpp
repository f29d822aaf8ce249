/*
 * Produces and checks stored account passwords. HashAccountPassword derives a PBKDF2-SHA256 key
 * over a random salt and writes the prefix, count, salt and key joined by "$".
 * CheckAccountPassword splits such text with ParseHash and derives again with the stored count,
 * salt and key length. It then compares in constant time. Text without the prefix is compared as a
 * clear password.
 */
#include "clouddb/uAccountPasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <optional>
#include <string_view>
#include <vector>

#include "platform/uCrypto.h"
#include "platform/uErrors.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

constexpr size_t kNewSaltBytes = 16;
constexpr size_t kNewHashBytes = 32;

struct THashParts {
    int Iterations = 0;
    TBytes Salt;
    TBytes Hash;
};

TBytes DerivePbkdf2(const std::string& password, const TBytes& salt, int iterations, size_t bytes) {
    TBytes out(bytes, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(bytes),
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        throw EVaultrixError("Sifre ozeti hesaplanamadi.");
    return out;
}

// Digits only, no sign, within 1..kAccountHashMaxIterations.
std::optional<int> ParseIterations(std::string_view text) {
    // More than nine digits is refused before the loop, so the value stays far below the long long
    // limit and cannot overflow before the range test.
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > kAccountHashMaxIterations)
        return std::nullopt;
    return static_cast<int>(value);
}

std::optional<THashParts> ParseHash(const std::string& stored) {
    const std::vector<std::string> fields = SplitString(stored, '$');
    // Base64 uses no "$", so a well-formed value splits into exactly four fields: "pbkdf2-sha256",
    // the count, the salt and the hash. The first field plus "$" must equal the prefix.
    if (fields.size() != 4 || fields[0] + "$" != kAccountHashPrefix)
        return std::nullopt;
    const auto iterations = ParseIterations(fields[1]);
    auto salt = Base64Decode(fields[2]);
    auto hash = Base64Decode(fields[3]);
    if (!iterations || !salt || !hash || salt->empty() || salt->size() > kAccountSaltMaxBytes ||
        hash->size() < kAccountHashMinBytes || hash->size() > kAccountHashMaxBytes)
        return std::nullopt;
    return THashParts{*iterations, std::move(*salt), std::move(*hash)};
}

bool SameBytes(std::string_view a, std::string_view b) {
    // Unequal lengths return at once. Equal lengths are compared by CRYPTO_memcmp, whose running
    // time does not depend on where the bytes differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

std::string HashAccountPassword(const std::string& password, int iterations) {
    if (password.empty())
        throw EVaultrixError("Sifre bos.");
    if (iterations < 1 || iterations > kAccountHashMaxIterations)
        throw EVaultrixError("Gecersiz yineleme sayisi.");
    const TBytes salt = RandomBytes(kNewSaltBytes);
    const TBytes hash = DerivePbkdf2(password, salt, iterations, kNewHashBytes);
    return std::string(kAccountHashPrefix) + std::to_string(iterations) + "$" + Base64Encode(salt) + "$" +
           Base64Encode(hash);
}

bool IsAccountPasswordHash(const std::string& stored) {
    // An rfind at position 0 matches only a prefix at the very start.
    return stored.rfind(kAccountHashPrefix, 0) == 0;
}

TAccountPasswordCheck CheckAccountPassword(const std::string& stored, const std::string& password) {
    if (!IsAccountPasswordHash(stored))
        return SameBytes(stored, password) ? TAccountPasswordCheck::Match : TAccountPasswordCheck::Mismatch;
    const auto parts = ParseHash(stored);
    if (!parts)
        return TAccountPasswordCheck::MalformedHash;
    // The key is derived at the stored hash's own length, so a hash of any length from 16 to 64
    // bytes can be verified.
    const TBytes derived = DerivePbkdf2(password, parts->Salt, parts->Iterations, parts->Hash.size());
    return SameBytes(derived, parts->Hash) ? TAccountPasswordCheck::Match : TAccountPasswordCheck::Mismatch;
}

} // namespace vaultrix
