#pragma once
// E-mail and password sign-in against the Identity Toolkit endpoint.
#include <memory>
#include <string>

#include "clouddb/Firebase.Config.h"

namespace vaultrix {

class THttpClient;

struct TAuthResponse {
    std::string IdToken;
    std::string Email;
    std::string RefreshToken;
    std::string ExpiresIn; // seconds as text, as the service sends it
    std::string LocalId;
    bool Registered = false;
    bool Success = false;
    std::string ErrorMessage; // the service's error code text on failure
};

// Reads a sign-in answer; exposed so the parser can be checked against malformed answers.
TAuthResponse ParseAuthAnswer(int status, const std::string& body);

class TFirebaseAuth {
public:
    explicit TFirebaseAuth(const TFirebaseConfig& config);
    ~TFirebaseAuth();
    TFirebaseAuth(const TFirebaseAuth&) = delete;
    TFirebaseAuth& operator=(const TFirebaseAuth&) = delete;

    // A temporary failure is tried again with backoff; when no answer comes in the end EHttpError
    // is raised. A refused sign-in comes back with Success false.
    TAuthResponse SignIn(const std::string& email, const std::string& password);
    TAuthResponse SignUp(const std::string& email, const std::string& password);

    const TFirebaseConfig& Config() const { return FConfig; }

private:
    TAuthResponse Send(const char* path, const std::string& email, const std::string& password);

    TFirebaseConfig FConfig;
    std::unique_ptr<THttpClient> FHTTP;
};

} // namespace vaultrix
