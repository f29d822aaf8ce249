/*
 * Builds the shared configuration from three values and gives the database client and the sign-in
 * object their own copies of it. Login links the two by handing a new token to the client.
 */
#include "clouddb/Firebase.Manager.h"

namespace vaultrix {

TFirebaseManager::TFirebaseManager(const std::string& apiKey, const std::string& baseURL,
                                   const std::string& projectID) {
    FConfig.ApiKey = apiKey;
    FConfig.BaseURL = baseURL;
    FConfig.ProjectID = projectID;
    FClient = std::make_unique<TFirebaseClient>(FConfig);
    FAuth = std::make_unique<TFirebaseAuth>(FConfig);
}

TAuthResponse TFirebaseManager::Login(const std::string& email, const std::string& password) {
    TAuthResponse response = FAuth->SignIn(email, password);
    if (response.Success)
        FClient->SetAuthToken(response.IdToken);
    return response;
}

} // namespace vaultrix
