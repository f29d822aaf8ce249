#pragma once
// Signed self-updates: every program file the update step installs carries a detached Ed25519
// signature (the 64 raw signature bytes, served at the file's address + ".sig") made with the
// vendor's private key; the matching public key is compiled into the build.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vaultrix {

inline constexpr size_t kUpdateSignatureBytes = 64;
inline constexpr size_t kUpdatePublicKeyBytes = 32;
inline constexpr const char* kUpdateSignatureSuffix = ".sig";

// The public key compiled into this build in its text form (standard base64 of the 32 raw key
// bytes, as scripts/sign-update.sh prints it); empty when the build has none.
std::string CompiledUpdatePublicKey();

// The 32 raw key bytes of a key text (surrounding blanks ignored); nullopt when it is not one.
std::optional<std::string> ParseUpdatePublicKey(std::string_view text);

// True only when signature is a valid Ed25519 signature of data under the raw public key.
bool VerifyUpdateSignature(std::string_view rawPublicKey, std::string_view data, std::string_view signature);

} // namespace vaultrix
