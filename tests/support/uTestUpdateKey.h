#pragma once
// A throw-away Ed25519 key pair for tests only. Its private half is a fixed, published seed: it
// signs nothing but test files, and its public key is compiled into nothing but the test build of
// the service (VaultrixService-testkey). Never sign a real build with it or ship its public key.
#include <string>
#include <string_view>

namespace vaultrix::test {

// The 32-byte seed (the Ed25519 private key) of the test key pair.
inline constexpr char kTestUpdateKeySeed[] = "vaultrix-tests-only-update-seed!";
// Its public key in the text form a build compiles in (base64 of the 32 raw key bytes).
inline constexpr char kTestUpdatePublicKey[] = "D9ag/+6VFprTou1kymYTZilfkQtCIw+wxYfKFlpaRnY=";

// The 64-byte Ed25519 signature of bytes under the private key given by its 32-byte seed.
std::string SignWithSeed(std::string_view seed, std::string_view bytes);
// The public key text of a seed.
std::string PublicKeyOfSeed(std::string_view seed);
// Shorthand: signed with the test key pair.
std::string SignWithTestUpdateKey(std::string_view bytes);

} // namespace vaultrix::test
