#pragma once
// Machine-bound protection of bytes: AES-256-GCM with a key derived from the machine identity.
// Any account of this machine can unprotect a blob; another machine cannot (the tag check fails).
// Blob: version byte, 12-byte random nonce, ciphertext, 16-byte tag.
#include <optional>
#include <string>
#include <string_view>

namespace vaultrix {

// Raises EVaultrixError when the machine identity is missing or the cipher fails.
std::string MachineProtect(std::string_view clear);
// nullopt when the blob is malformed, damaged or was made on another machine.
std::optional<std::string> MachineUnprotect(std::string_view blob);

// The machine identity: /etc/machine-id, else /var/lib/dbus/machine-id; empty when neither holds one.
std::string ReadMachineIdentity();

// Test seam: act as another machine. An empty optional restores the real identity.
void SetMachineIdentityOverride(std::optional<std::string> identity);

} // namespace vaultrix
