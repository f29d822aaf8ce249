#pragma once
// The Google client of a benchmark: the emulator's access token from the script, valid an hour.
#include <memory>

#include "drive/uGoogleAuth.h"
#include "platform/uDateTime.h"

namespace vaultrix {

inline std::unique_ptr<TGoogleAuth> BenchAuth(const char* accessToken) {
    auto auth = std::make_unique<TGoogleAuth>("bench", "bench", 8080, false);
    TTokenData t;
    t.AccessToken = accessToken;
    t.ExpiresAt = IncSecond(Now(), 3600);
    auth->SetTokenData(t);
    return auth;
}

} // namespace vaultrix
