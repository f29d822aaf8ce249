#pragma once
// Every cloud database access runs under one built-in service identity. This hands out managers
// that already carry a valid ID token, signing in only when neither the process-wide cache nor
// the shared file service_token.dat holds one. Safe to call from several threads at once.
#include <memory>
#include <string>

#include "clouddb/Firebase.Manager.h"
#include "platform/uDateTime.h"

namespace vaultrix {

class TFirebaseServiceAuth {
public:
    // True with a new manager owned by the caller; false with a null manager and the reason.
    static bool GetAuthenticatedManager(std::unique_ptr<TFirebaseManager>& manager,
                                        std::string& errorMessage);
    // Forgets the token in memory and on disk, so the next request signs in afresh.
    static void ClearCache();

    // Test seams: forget only the memory copy (as a new process would start), and look at it.
    static void ForgetMemoryCache();
    static std::string CachedToken();
    static TDateTime CachedExpiry();
};

// The path of the token file in the configuration folder.
std::string ServiceTokenFilePath();

// The wrapper every store uses to reach the database.
bool GetFirebaseManager(std::unique_ptr<TFirebaseManager>& manager, std::string& errorMessage);

} // namespace vaultrix
