#pragma once
// Copies the active customer account's default Drive token from the central pool into the local
// token cache, from which the backup engine and the windows take their Drive access.
#include <string>

namespace vaultrix {

bool SyncActiveAccountGoogleToken(std::string& errorText);

} // namespace vaultrix
