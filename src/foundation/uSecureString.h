#pragma once
// Protected text: "dpapi:" followed by base64 of a machine-bound blob. Only this machine can
// turn it back into clear text. Text without the prefix is clear text.
#include <string>

namespace vaultrix {

inline constexpr const char* kProtectedPrefix = "dpapi:";

// Empty in, empty out. Raises EVaultrixError "Gizli bilgi sifrelenemedi: ..." on failure.
std::string ProtectString(const std::string& clear);
// Success with the clear text; text without the prefix comes back unchanged.
bool TryUnprotectString(const std::string& text, std::string& clear);
// Raises EVaultrixError "Gizli bilgi okunamadi: Veri gecersiz" on failure.
std::string UnprotectString(const std::string& text);
bool IsProtectedString(const std::string& text);

} // namespace vaultrix
