#pragma once
// One sign-in object and one database client over a shared configuration.
#include <memory>
#include <string>

#include "clouddb/Firebase.Auth.h"
#include "clouddb/Firebase.Client.h"

namespace vaultrix {

class TFirebaseManager {
public:
    TFirebaseManager(const std::string& apiKey, const std::string& baseURL, const std::string& projectID);
    TFirebaseManager(const TFirebaseManager&) = delete;
    TFirebaseManager& operator=(const TFirebaseManager&) = delete;

    // Signs in; on success the client sends the new ID token from then on.
    TAuthResponse Login(const std::string& email, const std::string& password);

    TFirebaseClient& Client() { return *FClient; }
    TFirebaseAuth& Auth() { return *FAuth; }
    const TFirebaseConfig& Config() const { return FConfig; }

private:
    TFirebaseConfig FConfig;
    std::unique_ptr<TFirebaseClient> FClient;
    std::unique_ptr<TFirebaseAuth> FAuth;
};

} // namespace vaultrix
