#pragma once
// Encodings, digests and randomness, all through OpenSSL.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vaultrix {

using TBytes = std::string; // raw bytes travel in std::string

// Standard base64 on one line, "=" fill.
std::string Base64Encode(std::string_view bytes);
// Decodes standard base64; nullopt on bad characters or length. Blanks and line breaks are not
// accepted here: callers strip them first.
std::optional<TBytes> Base64Decode(std::string_view text);
// URL-safe alphabet, "=" fill removed.
std::string Base64UrlEncodeNoPad(std::string_view bytes);

// Incremental MD5 for data that is read once in blocks.
class TMd5 {
public:
    TMd5();
    ~TMd5();
    TMd5(const TMd5&) = delete;
    TMd5& operator=(const TMd5&) = delete;
    void Update(const void* data, size_t size);
    std::string FinalHex(); // lower-case hexadecimal, 32 characters
private:
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};

std::string Md5Hex(std::string_view bytes);
TBytes Sha256(std::string_view bytes);
// HMAC-SHA256 (32 raw bytes); raises EVaultrixError when the library fails.
TBytes HmacSha256(std::string_view key, std::string_view data);
std::string HexLower(std::string_view bytes);

// Cryptographically strong random bytes; raises EVaultrixError when the generator fails.
TBytes RandomBytes(size_t count);

// A new random GUID in registry format: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string GenerateGuid();
// 11 characters drawn from digits and ASCII letters (a random 8.3 name without its dot).
std::string RandomToken11();

} // namespace vaultrix
