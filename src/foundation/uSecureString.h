#pragma once
// Protected text: "dpapi:" followed by base64 of a machine-bound blob. Only this machine can
// turn it back into clear text. Text without the prefix is clear text.
#include <string>

namespace vaultrix {

inline constexpr const char* kProtectedPrefix = "dpapi:";

// `file` and `key` name where the protected text is stored (config.ini and "Section/Key",
// backupplans.json and "" for the whole file); it opens only there.

// Empty in, empty out. Raises EVaultrixError "Gizli bilgi sifrelenemedi: ..." on failure.
std::string ProtectString(const std::string& clear, const std::string& file, const std::string& key);
// Success with the clear text; text without the prefix comes back unchanged. An installation
// secret that cannot be used raises EVaultrixError rather than calling the text damaged.
bool TryUnprotectString(const std::string& text, std::string& clear, const std::string& file,
                        const std::string& key);
// Raises EVaultrixError "Gizli bilgi okunamadi: Veri gecersiz" on failure.
std::string UnprotectString(const std::string& text, const std::string& file, const std::string& key);
bool IsProtectedString(const std::string& text);

} // namespace vaultrix
