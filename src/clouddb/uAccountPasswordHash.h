#pragma once
// Account passwords kept as a salted slow hash instead of the password itself:
//   pbkdf2-sha256$<iterations>$<salt, base64>$<hash, base64>
// A stored value without the prefix is a clear password and is compared as it stands.
#include <string>

namespace vaultrix {

inline constexpr const char* kAccountHashPrefix = "pbkdf2-sha256$";
// New hashes; older records with fewer iterations are still accepted.
inline constexpr int kAccountHashIterations = 600000;
// Anyone who can write a record must not be able to stall every sign-in of it: a count above
// this makes the hash malformed instead of minutes of work.
inline constexpr int kAccountHashMaxIterations = 5000000;
// Derived-key length bounds; each further 32 bytes costs the iterations once more.
inline constexpr size_t kAccountHashMinBytes = 16;
inline constexpr size_t kAccountHashMaxBytes = 64;
inline constexpr size_t kAccountSaltMaxBytes = 1024;

enum class TAccountPasswordCheck { Match, Mismatch, MalformedHash };

// The text to store for `password` (UTF-8 bytes as given), with a new random 16-byte salt and a
// 32-byte hash. Raises EVaultrixError when the password is empty or OpenSSL fails.
std::string HashAccountPassword(const std::string& password, int iterations = kAccountHashIterations);

// True when the stored value claims to be a hash (has the prefix), well-formed or not.
bool IsAccountPasswordHash(const std::string& stored);

// Compares the typed password with the stored value: clear values exactly (case-sensitive,
// untrimmed), hashes by deriving again; both in constant time for equal lengths.
TAccountPasswordCheck CheckAccountPassword(const std::string& stored, const std::string& password);

} // namespace vaultrix
