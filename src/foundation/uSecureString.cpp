/*
 * Turns secret text into the prefixed, base64-encoded machine-bound form and back, tied to a file
 * and key. Empty and unprefixed text pass through reading unchanged.
 */
#include "foundation/uSecureString.h"

#include "platform/uCrypto.h"
#include "platform/uErrors.h"
#include "platform/uMachineProtect.h"

namespace vaultrix {

bool IsProtectedString(const std::string& text) {
    // A case-sensitive starts-with test on the prefix.
    return text.rfind(kProtectedPrefix, 0) == 0;
}

std::string ProtectString(const std::string& clear, const std::string& file, const std::string& key) {
    // Empty input gives empty output with no prefix; any failure from MachineProtect is rethrown
    // as EVaultrixError carrying the original message.
    if (clear.empty())
        return {};
    std::string blob;
    try {
        blob = MachineProtect(clear, file, key);
    } catch (const std::exception& e) {
        throw EVaultrixError(std::string("Gizli bilgi sifrelenemedi: ") + e.what());
    }
    return std::string(kProtectedPrefix) + Base64Encode(blob);
}

bool TryUnprotectString(const std::string& text, std::string& clear, const std::string& file,
                        const std::string& key) {
    if (text.empty()) {
        clear.clear();
        return true;
    }
    if (!IsProtectedString(text)) {
        clear = text;
        return true;
    }
    std::string body;
    // Skips the six-character prefix and removes line breaks, spaces and tabs, so protected text
    // that was wrapped or indented still decodes.
    for (char c : text.substr(6))
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t')
            body += c;
    auto blob = Base64Decode(body);
    // Bad base64, or base64 that decodes to nothing, counts as damaged text.
    if (!blob || blob->empty())
        return false;
    auto plain = MachineUnprotect(*blob, file, key);
    if (!plain)
        return false;
    clear = std::move(*plain);
    return true;
}

std::string UnprotectString(const std::string& text, const std::string& file, const std::string& key) {
    std::string clear;
    // Turns the false of the Try form into an exception.
    if (!TryUnprotectString(text, clear, file, key))
        throw EVaultrixError("Gizli bilgi okunamadi: Veri gecersiz");
    return clear;
}

} // namespace vaultrix
