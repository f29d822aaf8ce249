#pragma once
// Machine-bound protection of bytes: AES-256-GCM with a key derived from the machine identity
// and this installation's random secret. Blob: version byte, 12-byte random nonce, ciphertext,
// 16-byte tag.
//
// Version 2 (written now): key from /etc/machine-id and the installation secret, and the file and
// key name the blob belongs to as authenticated data, so a blob copied to another value, or to a
// machine cloned with the same machine-id but without the secret, does not open.
// Version 1 (still read): key from the machine identity alone, only the version byte authenticated.
#include <optional>
#include <string>
#include <string_view>

namespace vaultrix {

// Raises EVaultrixError when the machine identity or the installation secret is missing or unsafe,
// or the cipher fails. `file` and `key` name where the blob will be stored.
std::string MachineProtect(std::string_view clear, std::string_view file, std::string_view key);
// nullopt when the blob is malformed, damaged, belongs to another file or key, or was made on
// another machine or installation. An installation secret that cannot be used raises
// EVaultrixError instead, so that callers do not set a sound file aside as damaged.
std::optional<std::string> MachineUnprotect(std::string_view blob, std::string_view file,
                                            std::string_view key);

// The machine identity: /etc/machine-id, else /var/lib/dbus/machine-id; empty when neither holds one.
std::string ReadMachineIdentity();

inline constexpr const char* kInstallSecretFileName = "install_secret.dat";
// The installation secret's file: install_secret.dat in the configuration folder.
std::string InstallSecretPath();
// The 32 secret bytes of `path`, made on first use (never replacing a file that exists) by root
// or the owner of its folder: 0640 with the shared group, else 0600. Raises EVaultrixError when
// the file is a link or not a regular file, belongs to another user than root or us, is writable
// by group or others, readable by others, readable by a group that is not the shared group, or
// does not hold exactly 32 bytes. Root opens its own 0600 secret to the shared group (0640).
std::string LoadInstallSecret(const std::string& path);

// Test seam: act as another machine. An empty optional restores the real identity. Returns the
// override it replaces.
std::optional<std::string> SetMachineIdentityOverride(std::optional<std::string> identity);

} // namespace vaultrix
