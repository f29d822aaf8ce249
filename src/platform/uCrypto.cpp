/*
 * Wraps OpenSSL for base64, MD5, SHA-256, HMAC-SHA256 and random data, and builds GUIDs and short
 * tokens from that randomness. Failures in MD5 setup, SHA-256, HMAC and random generation raise
 * EVaultrixError. Base64Decode reports bad input with nullopt.
 */
#include "platform/uCrypto.h"

#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdio>

#include "platform/uErrors.h"

namespace vaultrix {

std::string Base64Encode(std::string_view bytes) {
    if (bytes.empty())
        return {};
    // Four characters per started 3-byte group, plus one for the NUL that EVP_EncodeBlock writes.
    // For example, 5 bytes need 4*((5+2)/3)+1 = 9. The resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<TBytes> Base64Decode(std::string_view text) {
    if (text.empty())
        return TBytes{};
    // The length must be a multiple of 4 because EVP_DecodeBlock works on whole groups.
    if (text.size() % 4 != 0)
        return std::nullopt;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/' || c == '=';
        if (!ok)
            return std::nullopt;
    }
    // Counts at most two trailing "=". EVP_DecodeBlock outputs full 3-byte groups including the
    // fill, so these bytes are cut afterwards. Example: "TWE=" decodes to 3 bytes, minus 1 gives
    // "Ma".
    size_t pad = 0;
    if (text.back() == '=')
        ++pad;
    if (pad == 1 && text[text.size() - 2] == '=')
        ++pad;
    // "=" only at the end.
    if (text.substr(0, text.size() - pad).find('=') != std::string_view::npos)
        return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string Base64UrlEncodeNoPad(std::string_view bytes) {
    std::string s = Base64Encode(bytes);
    for (char& c : s) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    while (!s.empty() && s.back() == '=')
        s.pop_back();
    return s;
}

// Owns the digest context and frees it with the object; a null context is caught in the TMd5
// constructor.
struct TMd5::Impl {
    EVP_MD_CTX* Ctx = EVP_MD_CTX_new();
    ~Impl() { EVP_MD_CTX_free(Ctx); }
};

TMd5::TMd5() : FImpl(std::make_unique<Impl>()) {
    if (!FImpl->Ctx || EVP_DigestInit_ex(FImpl->Ctx, EVP_md5(), nullptr) != 1)
        throw EVaultrixError("MD5 hesaplanamadi");
}

TMd5::~TMd5() = default;

void TMd5::Update(const void* data, size_t size) {
    if (size > 0)
        EVP_DigestUpdate(FImpl->Ctx, data, size);
}

// Writes the 16 MD5 bytes into a buffer sized for any digest, then encodes them as 32 hex
// characters.
std::string TMd5::FinalHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(FImpl->Ctx, digest, &len);
    return HexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string Md5Hex(std::string_view bytes) {
    TMd5 md5;
    md5.Update(bytes.data(), bytes.size());
    return md5.FinalHex();
}

TBytes Sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        throw EVaultrixError("SHA-256 hesaplanamadi");
    return TBytes(reinterpret_cast<const char*>(digest), len);
}

std::string HexLower(std::string_view bytes) {
    // Each byte becomes its high nibble then its low nibble, so 0xA5 gives "a5".
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TBytes RandomBytes(size_t count) {
    TBytes out(count, '\0');
    // RAND_bytes is skipped for zero, so RandomBytes(0) returns an empty string.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw EVaultrixError("Rastgele veri uretilemedi");
    return out;
}

std::string GenerateGuid() {
    TBytes b = RandomBytes(16);
    b[6] = static_cast<char>((b[6] & 0x0F) | 0x40); // version 4
    b[8] = static_cast<char>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    const unsigned char* u = reinterpret_cast<const unsigned char*>(b.data());
    char buf[40];
    // Upper-case hex in 8-4-4-4-12 groups inside braces: 38 characters plus the NUL fit the
    // 40-byte buffer.
    std::snprintf(buf, sizeof buf, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                  u[14], u[15]);
    return buf;
}

std::string RandomToken11() {
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string out;
    // Draws 16 bytes at a time and keeps only those below 248 until 11 characters are collected. A
    // batch with many rejects just leads to another draw.
    while (out.size() < 11) {
        for (unsigned char b : RandomBytes(16)) {
            // 62 * 4 = 248: reject the top values so every character is equally likely.
            if (b < 248 && out.size() < 11)
                out += alphabet[b % 62];
        }
    }
    return out;
}

TBytes HmacSha256(std::string_view key, std::string_view data) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac)
        throw EVaultrixError("HMAC kullanilamiyor");
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // The context keeps its own reference to the algorithm, so the fetched handle can be freed at
    // once.
    EVP_MAC_free(mac);
    // A writable array because OSSL_PARAM_construct_utf8_string takes a non-const pointer; size 0
    // lets OpenSSL measure the string.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    std::string out(32, '\0');
    size_t outLen = 0;
    const bool ok =
        ctx &&
        EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1 &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
        EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.data()), &outLen, out.size()) == 1;
    EVP_MAC_CTX_free(ctx);
    // The context is freed before this check, so no failure path leaks it. An output shorter than
    // 32 bytes also counts as failure.
    if (!ok || outLen != out.size())
        throw EVaultrixError("HMAC hesaplanamadi");
    return out;
}

} // namespace vaultrix
