#pragma once
// A Drive client wired to a fresh cloud emulator (its default OAuth client, Drive user and refresh
// token), a valid access token cached in syc.dat, and retry waits that do not sleep.
#include <string>
#include <vector>

#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "foundation/uLogger.h"
#include "platform/uCrypto.h"
#include "platform/uJson.h"
#include "platform/uPlatform.h"
#include "support/TestSupport.h"
#include "support/uEmulatorFixture.h"

namespace vaultrix::test {

// A signed-in auth for a client that talks to a test's own local server instead of the emulator.
inline void GiveFreshAccessToken(TGoogleAuth& auth) {
    TTokenData t;
    t.AccessToken = "ya29.test";
    t.ExpiresAt = IncSecond(Now(), 3000);
    auth.SetTokenData(t);
}

struct TDriveTestEnv {
    TScopedConfigDir Config;
    TTempDir Dir;
    TEmulatorFixture Emu;
    TGoogleAuth Auth{kEmulatorClientId, kEmulatorClientSecret, 8080, false};
    TGoogleDrive Drive{Auth};

    explicit TDriveTestEnv(const TJson& seed = TJson::object()) : Emu(seed) {
        InitLogger(Config.Path());
        TTokenData t;
        t.AccessToken = Emu.IssueAccessToken(kEmulatorRefreshToken);
        t.RefreshToken = kEmulatorRefreshToken;
        t.ExpiresAt = IncSecond(Now(), 3000);
        Auth.SetTokenData(t);
        Auth.SaveTokens(TokenPath());
        Drive.SetSleepHook([this](int ms) {
            SleptMs += ms;
            Sleeps.push_back(ms);
        });
        Drive.SetRandomHook([] { return 0.0; }); // waits without jitter: 1, 2, 4, ... s
        // A peer that stops reading mid-body is noticed after 10 s instead of 30 minutes.
        Drive.SetTimeouts(10000, 10000);
    }

    std::string TokenPath() const { return Config.File("syc.dat"); }
    std::string RootId() { return Emu.RootFolderId(); }
    std::string Log() const { return ReadAll(Config.File("log.txt")); }

    // Writes `bytes` to a local file named `name` and uploads it as a new file.
    TDriveFileInfo UploadBytes(const std::string& name, const std::string& bytes, const std::string& parent) {
        const std::string path = Dir.File(name);
        WriteAll(path, bytes);
        return Drive.UploadFile(path, parent);
    }

    int CountRequests(const std::string& method, const std::string& path) {
        int n = 0;
        for (const auto& r : Emu.RequestLog())
            if (JsonTextMember(r, "method") == method && JsonTextMember(r, "path") == path)
                ++n;
        return n;
    }

    long long SleptMs = 0;
    std::vector<long long> Sleeps; // each retry wait, in order
};

} // namespace vaultrix::test
