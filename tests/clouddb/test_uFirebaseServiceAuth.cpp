#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "clouddb/uFirebaseServiceAuth.h"
#include "foundation/uJson.h"
#include "foundation/uTextUtils.h"
#include "platform/uMachineProtect.h"
#include "platform/uPlatform.h"
#include "support/TestSupport.h"
#include "support/uEmulatorFixture.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

constexpr const char* kSignInPath = "/v1/accounts:signInWithPassword";

// A fresh configuration folder, a fresh emulator and an empty token cache for each test.
struct TServiceAuthTest : ::testing::Test {
    TScopedConfigDir Config;
    TEmulatorFixture Emu{
        TJson::parse(R"({"database": {"Lisanslar": {"a": {"Email": "a@x", "Sifre": "p"}}}})")};
    void SetUp() override { TFirebaseServiceAuth::ForgetMemoryCache(); }
    void TearDown() override { TFirebaseServiceAuth::ForgetMemoryCache(); }

    int SignIns() { return Emu.CountRequests("POST", kSignInPath); }
    std::string Get(const std::string& path) {
        std::unique_ptr<TFirebaseManager> manager;
        std::string error;
        EXPECT_TRUE(TFirebaseServiceAuth::GetAuthenticatedManager(manager, error)) << error;
        return manager ? manager->Client().Get(path) : std::string();
    }
};

} // namespace

TEST_F(TServiceAuthTest, SignsInOnceThenReusesMemoryAndFile) {
    EXPECT_EQ(TJson::parse(Get("Lisanslar/a"))["Email"], "a@x");
    EXPECT_EQ(SignIns(), 1);
    const std::string file = ReadAll(ServiceTokenFilePath());
    auto stored = TryParseJson(file);
    ASSERT_TRUE(stored && stored->is_object());
    EXPECT_EQ(stored->begin().key(), "token");
    EXPECT_TRUE((*stored)["expiry"].is_number());
    EXPECT_EQ(file.find(TFirebaseServiceAuth::CachedToken()), std::string::npos); // protected on disk
    // The token is dropped five minutes before its hour is up.
    const double minutesLeft = (TFirebaseServiceAuth::CachedExpiry() - Now()) * 24 * 60;
    EXPECT_NEAR(minutesLeft, 55, 1);

    Get("Lisanslar/a");
    EXPECT_EQ(SignIns(), 1);
    // A new process finds the file.
    TFirebaseServiceAuth::ForgetMemoryCache();
    EXPECT_EQ(TJson::parse(Get("Lisanslar/a"))["Sifre"], "p");
    EXPECT_EQ(SignIns(), 1);
    // Deleting the file does not matter while the memory copy is valid.
    std::remove(ServiceTokenFilePath().c_str());
    Get("Lisanslar/a");
    EXPECT_EQ(SignIns(), 1);
    // ClearCache forces a fresh sign-in.
    TFirebaseServiceAuth::ClearCache();
    Get("Lisanslar/a");
    EXPECT_EQ(SignIns(), 2);
}

TEST_F(TServiceAuthTest, ExpiredForeignOrCorruptFilesLeadToASignIn) {
    Get("");
    ASSERT_EQ(SignIns(), 1);
    const std::string good = ReadAll(ServiceTokenFilePath());

    TJson expired = TJson::parse(good);
    expired["expiry"] = Now() - 1.0 / 24;
    WriteAll(ServiceTokenFilePath(), expired.dump());
    TFirebaseServiceAuth::ForgetMemoryCache();
    Get("");
    EXPECT_EQ(SignIns(), 2);
    EXPECT_GT(TJson::parse(ReadAll(ServiceTokenFilePath()))["expiry"].get<double>(), Now()); // rewritten

    for (const char* bad :
         {"", "not json", "[]", R"({"token": 5, "expiry": "x"})", R"({"token": "AAAA", "expiry": 99999})"}) {
        WriteAll(ServiceTokenFilePath(), bad);
        TFirebaseServiceAuth::ForgetMemoryCache();
        const int before = SignIns();
        EXPECT_EQ(TJson::parse(Get("Lisanslar/a"))["Email"], "a@x") << bad;
        EXPECT_EQ(SignIns(), before + 1) << bad;
    }

    // Written on another machine: cannot be decrypted here.
    SetMachineIdentityOverride("0123456789abcdef0123456789abcdef");
    TFirebaseServiceAuth::ClearCache();
    Get("");
    SetMachineIdentityOverride(std::nullopt);
    TFirebaseServiceAuth::ForgetMemoryCache();
    const int before = SignIns();
    Get("");
    EXPECT_EQ(SignIns(), before + 1);
}

TEST_F(TServiceAuthTest, RefusedSignInAndDeadNetworkGiveTheirMessages) {
    setenv("VAULTRIX_FIREBASE_PASSWORD", "wrong-password", 1);
    std::unique_ptr<TFirebaseManager> manager;
    std::string error;
    EXPECT_FALSE(TFirebaseServiceAuth::GetAuthenticatedManager(manager, error));
    EXPECT_EQ(manager, nullptr);
    EXPECT_EQ(error, "Firebase baglantisi basarisiz: INVALID_LOGIN_CREDENTIALS");
    EXPECT_FALSE(FileExists(ServiceTokenFilePath()));

    setenv("VAULTRIX_FIREBASE_AUTH_URL", "http://127.0.0.1:1", 1);
    EXPECT_FALSE(TFirebaseServiceAuth::GetAuthenticatedManager(manager, error));
    EXPECT_EQ(error.rfind("Firebase baglantisi kurulurken hata: ", 0), 0u) << error;
}

TEST_F(TServiceAuthTest, ParallelCallersShareOneSignIn) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            std::unique_ptr<TFirebaseManager> manager;
            std::string error;
            if (TFirebaseServiceAuth::GetAuthenticatedManager(manager, error) &&
                manager->Client().Get("Lisanslar/a").find("a@x") != std::string::npos)
                ++ok;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok, 4);
    EXPECT_EQ(SignIns(), 1);
}

TEST(FirebaseManager, ClientAndLoginAgainstTheEmulator) {
    TScopedConfigDir config;
    TEmulatorFixture emu;
    TFirebaseManager manager(kEmulatorApiKey, emu.DatabaseUrl(), "");
    TAuthResponse refused = manager.Login(kEmulatorServiceEmail, "wrong");
    EXPECT_FALSE(refused.Success);
    EXPECT_EQ(refused.ErrorMessage, "INVALID_LOGIN_CREDENTIALS");
    EXPECT_EQ(manager.Client().AuthToken(), "");
    // Without a token the database refuses, and the refusal comes back as text.
    EXPECT_NE(manager.Client().Get("x").find("Permission denied"), std::string::npos);

    TAuthResponse ok = manager.Login(kEmulatorServiceEmail, kEmulatorServicePassword);
    ASSERT_TRUE(ok.Success);
    EXPECT_EQ(manager.Client().AuthToken(), ok.IdToken);
    EXPECT_EQ(ok.ExpiresIn, "3600");
    EXPECT_EQ(manager.Client().Get("missing/node"), "null");
    TFirebaseClient& db = manager.Client();
    db.Put("n/a", TJson::parse(R"({"x": 1, "y": "\u00e7"})"));
    db.Patch("n/a", TJson::parse(R"({"y": 2})"));
    const std::string pushed = db.Post("n/list", TJson::parse(R"({"v": true})"));
    EXPECT_TRUE(TJson::parse(pushed).contains("name"));
    EXPECT_EQ(TJson::parse(db.Get("n/a")), TJson::parse(R"({"x": 1, "y": 2})"));
    EXPECT_EQ(TJson::parse(db.Get("n/a?shallow=true"))["x"], true);
    EXPECT_EQ(Trim(db.Delete("n")), "null");
    EXPECT_EQ(emu.DatabaseGet("n"), nullptr);
}
