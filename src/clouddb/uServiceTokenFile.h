#pragma once
// The reader of service_token.dat (written and used by uFirebaseServiceAuth), on its own so that
// any file content can be tried on it.
#include <string>

#include "platform/uDateTime.h"

namespace vaultrix {

// What the token file holds: the clear token (empty when it cannot be unprotected), its expiry and
// whether it was issued for the database and identity in use.
struct TServiceTokenFile {
    std::string Token;
    TDateTime Expiry = 0;
    bool OwnedByCurrentIdentity = false;
};
// False when the text is not a token file.
bool ParseServiceTokenFile(const std::string& text, TServiceTokenFile& file);

} // namespace vaultrix
