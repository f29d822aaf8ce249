#pragma once
// Connection values of the cloud database: which project and which database a manager talks to.
#include <string>

namespace vaultrix {

struct TFirebaseConfig {
    std::string ApiKey;     // Web API key, the `key` parameter of sign-in requests
    std::string ProjectID;  // carried along; no request uses it
    std::string BaseURL;    // database root, with or without a trailing "/"
    std::string AuthDomain; // carried along; no request uses it
};

} // namespace vaultrix
