#pragma once
// The account's data key wrapped with a key derived from the customer's recovery passphrase
// (scrypt), as it is kept on Drive and printed in the recovery kit. Only the passphrase opens it.
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/uContentCipher.h"

namespace vaultrix {

struct TScryptParams {
    uint64_t N = 131072; // 2^17: about 128 MiB and a fraction of a second per derivation
    uint64_t R = 8;
    uint64_t P = 1;
};

// What is stored: nothing here opens without the passphrase.
struct TWrappedKey {
    int Format = 1;
    std::string KeyIDHex; // of the data key inside
    TScryptParams Params;
    std::string Salt;      // 16 raw bytes
    std::string Nonce;     // 12 raw bytes
    std::string Sealed;    // the data key sealed with AES-256-GCM, tag appended
    bool Enabled = true;   // uploads of the account are encrypted
    std::string StateTag;  // binds Enabled to the data key: only a holder of the key can turn it off
    std::string ChangedAt; // text, for people
};

// Raises EVaultrixError when the passphrase is empty or derivation fails.
TWrappedKey WrapDataKey(const TContentKey& key, const std::string& passphrase,
                        const TScryptParams& params = {});
// nullptr and a message for a wrong passphrase, a damaged record or parameters out of bounds (a
// hostile record must not make a machine derive for hours or run out of memory).
std::shared_ptr<const TContentKey> UnwrapDataKey(const TWrappedKey& wrapped, const std::string& passphrase,
                                                 std::string& message);

// Sets Enabled and a StateTag made with the key; StateMatches checks the tag against the key.
void SetWrappedKeyState(TWrappedKey& wrapped, const TContentKey& key, bool enabled);
bool WrappedKeyStateMatches(const TWrappedKey& wrapped, const TContentKey& key);

// JSON text of the record (compact, ASCII) and back; false with a message for anything else.
std::string WrappedKeyToJson(const TWrappedKey& wrapped);
bool WrappedKeyFromJson(const std::string& text, TWrappedKey& wrapped, std::string& message);

// The recovery kit, printed once: what the passphrase is for, and the wrapped key as text lines
// that `WrappedKeyFromKit` reads back (the lines may be re-wrapped or indented on paper).
std::string RecoveryKitText(const TWrappedKey& wrapped, const std::string& accountName);
bool WrappedKeyFromKit(const std::string& kitText, TWrappedKey& wrapped, std::string& message);

} // namespace vaultrix
