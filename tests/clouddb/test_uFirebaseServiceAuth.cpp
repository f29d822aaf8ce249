/*
 * Exercises service sign-in and the database client against a local emulator. Covered are one
 * sign-in per token lifetime, a token kept in memory and in a protected file that records its
 * database and identity, and rejection of expired, foreign or damaged files. Also covered are the
 * messages for a refused sign-in and an unreachable host, and the retry, renewal and raise rules
 * for database faults. The memory cache belongs to the class, so the fixture forgets it around
 * each test, and sign-ins are counted from the emulator's request log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "clouddb/uFirebaseServiceAuth.h"
#include "platform/uJson.h"
#include "platform/uMachineProtect.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"
#include "support/TestSupport.h"
#include "support/uEmulatorFixture.h"
#include "support/uScopedSettings.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

constexpr const char* kSignInPath = "/v1/accounts:signInWithPassword";

// A fresh configuration folder, a fresh emulator and an empty token cache for each test.
struct TServiceAuthTest : ::testing::Test {
    TScopedConfigDir Config;
    TEmulatorFixture Emu{
        TJson::parse(R"({"database": {"Lisanslar": {"a": {"Email": "a@x", "Sifre": "p"}}}})")};
    // Forgetting in both SetUp and TearDown keeps a token from one test, which is held by the
    // class rather than by an object, from reaching the next test.
    void SetUp() override { TFirebaseServiceAuth::ForgetMemoryCache(); }
    void TearDown() override { TFirebaseServiceAuth::ForgetMemoryCache(); }

    // Each POST to the sign-in path counts as one sign-in, retried ones included.
    int SignIns() { return Emu.CountRequests("POST", kSignInPath); }
    std::string Get(const std::string& path) {
        std::unique_ptr<TFirebaseManager> manager;
        std::string error;
        EXPECT_TRUE(TFirebaseServiceAuth::GetAuthenticatedManager(manager, error)) << error;
        // When no manager was made, an empty string is returned after the failed expectation has
        // been recorded.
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
    // The raw token text does not appear in the file, so it is stored in protected form.
    EXPECT_EQ(file.find(TFirebaseServiceAuth::CachedToken()), std::string::npos); // protected on disk
    // The token is dropped five minutes before its hour is up.
    const double minutesLeft = (TFirebaseServiceAuth::CachedExpiry() - Now()) * 24 * 60;
    // Expiry is a day count, so multiplying by 24*60 gives minutes: a 3600-second token lasts 60
    // minutes, less the five-minute margin, which leaves 55.
    EXPECT_NEAR(minutesLeft, 55, 1);

    // The memory copy serves this call, so there is no second sign-in.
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
    // Setting the expiry one hour back (1/24 of a day) makes the file stale, so a sign-in follows
    // and the file is rewritten with a future expiry.
    expired["expiry"] = Now() - 1.0 / 24;
    WriteAll(ServiceTokenFilePath(), expired.dump());
    TFirebaseServiceAuth::ForgetMemoryCache();
    Get("");
    EXPECT_EQ(SignIns(), 2);
    EXPECT_GT(TJson::parse(ReadAll(ServiceTokenFilePath()))["expiry"].get<double>(), Now()); // rewritten

    // A valid token of another database or identity, or of a file that does not say whose it is
    // (written by an older version), is never sent here.
    TJson otherDatabase = TJson::parse(good);
    otherDatabase["database"] = "https://other-project-default-rtdb.firebaseio.com/";
    TJson otherIdentity = TJson::parse(good);
    otherIdentity["identity"] = "someone-else@vaultrix-emulator.test";
    TJson ownerless = TJson::parse(good);
    ownerless.erase("database");
    ownerless.erase("identity");
    // Each bad file costs exactly one sign-in, and the read still succeeds with the fresh token.
    for (const std::string& bad :
         {std::string(), std::string("not json"), std::string("[]"),
          std::string(R"({"token": 5, "expiry": "x"})"), std::string(R"({"token": "AAAA", "expiry": 99999})"),
          otherDatabase.dump(), otherIdentity.dump(), ownerless.dump()}) {
        WriteAll(ServiceTokenFilePath(), bad);
        TFirebaseServiceAuth::ForgetMemoryCache();
        const int before = SignIns();
        EXPECT_EQ(TJson::parse(Get("Lisanslar/a"))["Email"], "a@x") << bad;
        EXPECT_EQ(SignIns(), before + 1) << bad;
        // The file now names this database and identity.
        const TJson rewritten = TJson::parse(ReadAll(ServiceTokenFilePath()));
        EXPECT_EQ(rewritten.value("database", ""), Emu.BaseUrl()) << bad;
        EXPECT_EQ(rewritten.value("identity", ""), kEmulatorServiceEmail) << bad;
    }

    // Written on another machine: cannot be decrypted here.
    {
        // Signing in under another machine identity writes a file protected for that identity.
        // Once the scope ends the file cannot be decrypted here, so one more sign-in follows.
        TScopedMachineIdentity other("0123456789abcdef0123456789abcdef");
        TFirebaseServiceAuth::ClearCache();
        Get("");
    }
    TFirebaseServiceAuth::ForgetMemoryCache();
    const int before = SignIns();
    Get("");
    EXPECT_EQ(SignIns(), before + 1);
}

TEST_F(TServiceAuthTest, RefusedSignInAndDeadNetworkGiveTheirMessages) {
    // The emulator refuses this password. The server's reason is appended to the message, and no
    // token file is written.
    setenv("VAULTRIX_FIREBASE_PASSWORD", "wrong-password", 1);
    std::unique_ptr<TFirebaseManager> manager;
    std::string error;
    EXPECT_FALSE(TFirebaseServiceAuth::GetAuthenticatedManager(manager, error));
    EXPECT_EQ(manager, nullptr);
    EXPECT_EQ(error, "Firebase baglantisi basarisiz: INVALID_LOGIN_CREDENTIALS");
    EXPECT_FALSE(FileExists(ServiceTokenFilePath()));

    // Port 1 on the loopback address is expected to have no listener, so the failure is a
    // connection error. rfind at position 0 checks that the message starts with the connection
    // prefix.
    setenv("VAULTRIX_FIREBASE_AUTH_URL", "http://127.0.0.1:1", 1);
    EXPECT_FALSE(TFirebaseServiceAuth::GetAuthenticatedManager(manager, error));
    EXPECT_EQ(error.rfind("Firebase baglantisi kurulurken hata: ", 0), 0u) << error;
}

// What the database client does with each kind of failure: a temporary one is tried again, a
// refused token is replaced by one new sign-in, and whatever still fails raises instead of
// passing for data.
TEST_F(TServiceAuthTest, DatabaseFaultsAreRetriedRenewedOrRaised) {
    // The counts show that 500, 503, 429 and 408 are retried up to five times with a wait before
    // each retry, giving at most six reads. A 400 is raised at once. A 401 leads to one new
    // sign-in and one more read, and a second 401 is raised.
    const struct {
        const char* Title;
        std::vector<TJson> Faults;
        bool Succeeds;
        int Status;     // of the raised error
        int Reads;      // GETs of the node that reached the database
        int NewSignIns; // after the first one
        size_t Waits;   // retry waits
    } cases[] = {
        {"503 then success",
         {{{"kind", "status"}, {"status", 503}, {"count", 1}, {"method", "GET"}}},
         true,
         0,
         2,
         0,
         1},
        {"500, 429 and 408 then success",
         {{{"kind", "status"}, {"status", 500}, {"count", 1}, {"method", "GET"}},
          {{"kind", "status"}, {"status", 429}, {"count", 1}, {"method", "GET"}},
          {{"kind", "status"}, {"status", 408}, {"count", 1}, {"method", "GET"}}},
         true,
         0,
         4,
         0,
         3},
        {"503 outlasting the retries",
         {{{"kind", "status"}, {"status", 503}, {"count", 50}, {"method", "GET"}}},
         false,
         503,
         6,
         0,
         5},
        {"a bad request is not tried again",
         {{{"kind", "status"}, {"status", 400}, {"count", 1}, {"method", "GET"}, {"reason", "Invalid path"}}},
         false,
         400,
         1,
         0,
         0},
        {"an expired token is replaced once", {{{"kind", "expireIdTokens"}}}, true, 0, 2, 1, 0},
        {"a token refused again after the new sign-in",
         {{{"kind", "status"},
           {"status", 401},
           {"count", 2},
           {"method", "GET"},
           {"reason", "Permission denied"}}},
         false,
         401,
         2,
         1,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        // Each case starts from a fresh sign-in, then clears the request log and the retry waits
        // so the counts cover only the faulted read. NewSignIns therefore leaves out that first
        // sign-in.
        TFirebaseServiceAuth::ClearCache();
        Get("Lisanslar/a"); // signed in, token cached
        Emu.ClearRequestLog();
        Emu.ClearRetryWaits();
        for (const TJson& fault : c.Faults)
            Emu.InjectFault(fault);
        std::unique_ptr<TFirebaseManager> manager;
        std::string error;
        ASSERT_TRUE(TFirebaseServiceAuth::GetAuthenticatedManager(manager, error)) << error;
        try {
            const std::string answer = manager->Client().Get("Lisanslar/a");
            EXPECT_TRUE(c.Succeeds) << answer;
            EXPECT_EQ(TJson::parse(answer)["Email"], "a@x");
        } catch (const EFirebaseError& e) {
            EXPECT_FALSE(c.Succeeds) << e.what();
            EXPECT_EQ(e.Status(), c.Status);
        }
        EXPECT_EQ(Emu.CountRequests("GET", "/Lisanslar/a.json"), c.Reads);
        EXPECT_EQ(SignIns(), c.NewSignIns);
        EXPECT_EQ(Emu.RetryWaits().size(), c.Waits);
        // Faults that were not used up are removed, for example 44 of the 50 injected 503s, so
        // they cannot reach the next case.
        Emu.Admin("DELETE", "faults");
    }
    // The renewed token is the one kept for the next caller, in memory and on disk.
    TFirebaseServiceAuth::ClearCache();
    Get("");
    Emu.InjectFault({{"kind", "expireIdTokens"}});
    Get("Lisanslar/a");
    Emu.ClearRequestLog();
    TFirebaseServiceAuth::ForgetMemoryCache();
    EXPECT_EQ(TJson::parse(Get("Lisanslar/a"))["Email"], "a@x");
    EXPECT_EQ(SignIns(), 0);
}

TEST_F(TServiceAuthTest, ATemporaryFailureOfTheSignInIsTriedAgain) {
    // The two 503 answers on the sign-in path are retried, so three sign-in POSTs make one
    // successful sign-in.
    Emu.InjectFault({{"kind", "status"}, {"status", 503}, {"count", 2}, {"path", kSignInPath}});
    EXPECT_EQ(TJson::parse(Get("Lisanslar/a"))["Email"], "a@x");
    EXPECT_EQ(SignIns(), 3);
    // A refusal is an answer: asked once.
    TFirebaseServiceAuth::ClearCache();
    // A credential refusal is not retried, so exactly one POST is made.
    setenv("VAULTRIX_FIREBASE_PASSWORD", "wrong-password", 1);
    Emu.ClearRequestLog();
    std::unique_ptr<TFirebaseManager> manager;
    std::string error;
    EXPECT_FALSE(TFirebaseServiceAuth::GetAuthenticatedManager(manager, error));
    EXPECT_EQ(SignIns(), 1);
}

TEST_F(TServiceAuthTest, ParallelCallersShareOneSignIn) {
    std::vector<std::jthread> threads;
    std::atomic<int> ok{0};
    // Four threads ask for a manager at the same time. A total of one sign-in shows that the other
    // callers got the token from that single sign-in.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            std::unique_ptr<TFirebaseManager> manager;
            std::string error;
            if (TFirebaseServiceAuth::GetAuthenticatedManager(manager, error) &&
                manager->Client().Get("Lisanslar/a").find("a@x") != std::string::npos)
                ++ok;
        });
    // The threads are joined before the counters are read.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok, 4);
    EXPECT_EQ(SignIns(), 1);
}

TEST(FirebaseManager, ClientAndLoginAgainstTheEmulator) {
    TScopedConfigDir config;
    TEmulatorFixture emu;
    // The manager is built directly, outside the service cache, so Login and Client are tested on
    // their own.
    TFirebaseManager manager(kEmulatorApiKey, emu.DatabaseUrl(), "");
    TAuthResponse refused = manager.Login(kEmulatorServiceEmail, "wrong");
    EXPECT_FALSE(refused.Success);
    EXPECT_EQ(refused.ErrorMessage, "INVALID_LOGIN_CREDENTIALS");
    // A refused login leaves the client without a token.
    EXPECT_EQ(manager.Client().AuthToken(), "");
    // Without a token the database refuses, and the refusal is raised, never taken for data.
    try {
        manager.Client().Get("x");
        ADD_FAILURE() << "a refused read passed";
    } catch (const EFirebaseError& e) {
        EXPECT_EQ(e.Status(), 401);
        EXPECT_EQ(e.ServerError(), "Permission denied");
    }

    TAuthResponse ok = manager.Login(kEmulatorServiceEmail, kEmulatorServicePassword);
    ASSERT_TRUE(ok.Success);
    EXPECT_EQ(manager.Client().AuthToken(), ok.IdToken);
    // ExpiresIn is text, in the form the sign-in service sends it.
    EXPECT_EQ(ok.ExpiresIn, "3600");
    // A missing node reads as the JSON text "null", not as an error.
    EXPECT_EQ(manager.Client().Get("missing/node"), "null");
    TFirebaseClient& db = manager.Client();
    db.Put("n/a", TJson::parse(R"({"x": 1, "y": "\u00e7"})"));
    // Patch merges: "y" is replaced and "x" is kept, as the read below shows.
    db.Patch("n/a", TJson::parse(R"({"y": 2})"));
    // Post adds a child under a generated key and answers with that key in "name".
    const std::string pushed = db.Post("n/list", TJson::parse(R"({"v": true})"));
    EXPECT_TRUE(TJson::parse(pushed).contains("name"));
    EXPECT_EQ(TJson::parse(db.Get("n/a")), TJson::parse(R"({"x": 1, "y": 2})"));
    // A shallow read gives true for each child in place of its value.
    EXPECT_EQ(TJson::parse(db.Get("n/a?shallow=true"))["x"], true);
    // Trim allows for blanks around the "null" answer of the delete.
    EXPECT_EQ(Trim(db.Delete("n")), "null");
    EXPECT_EQ(emu.DatabaseGet("n"), nullptr);
}
