// The fixture's environment handling and admin features not covered with their families.
#include <atomic>

#include "support/uScopedSettings.h"
#include "tools/emulator/EmulatorTestUtil.h"

namespace vaultrix::test {
namespace {

// TScopedEnv restores both variables when the test ends. The checks below expect the fixture
// itself to put back the earlier value and to leave unset a variable that was unset before it.
TEST(EmulatorFixture, PointsTheCloudVariablesAtTheEmulatorAndRestoresThem) {
    TScopedEnv db("VAULTRIX_FIREBASE_DB_URL", "https://before.example");
    TScopedEnv api("VAULTRIX_GOOGLE_API_URL");
    {
        TEmulatorFixture emu;
        EXPECT_EQ(std::string(getenv("VAULTRIX_GOOGLE_API_URL")), emu.BaseUrl());
        // The database URL gets a trailing slash; the API URL does not.
        EXPECT_EQ(std::string(getenv("VAULTRIX_FIREBASE_DB_URL")), emu.BaseUrl() + "/");
        EXPECT_EQ(std::string(getenv("VAULTRIX_FIREBASE_API_KEY")), kEmulatorApiKey);
        EXPECT_EQ(EmuHttp("GET", emu.BaseUrl() + "/__admin/health").Status, 200);
    }
    EXPECT_EQ(std::string(getenv("VAULTRIX_FIREBASE_DB_URL")), "https://before.example");
    EXPECT_EQ(getenv("VAULTRIX_GOOGLE_API_URL"), nullptr);
}

TEST(EmulatorAdmin, DownloadsServeStoredFilesWithRanges) {
    TEmulatorFixture emu;
    // 70000 bytes, so the open-ended range from 69990 asks for exactly the last 10 bytes.
    const std::string package = Bytes(70000, 7);
    auto put = EmuHttp("PUT", emu.BaseUrl() + "/__admin/downloads/Vaultrix-1.0.0.2", package);
    ASSERT_EQ(put.Status, 200) << put.Body;
    EXPECT_EQ(put.Json()["url"], emu.BaseUrl() + "/downloads/Vaultrix-1.0.0.2");
    auto get = EmuHttp("GET", emu.BaseUrl() + "/downloads/Vaultrix-1.0.0.2");
    EXPECT_EQ(get.Status, 200);
    EXPECT_EQ(get.Body, package);
    auto tail = EmuHttp("GET", emu.BaseUrl() + "/downloads/Vaultrix-1.0.0.2", {}, {"Range: bytes=69990-"});
    // A Range request is expected to answer 206 with only the requested bytes.
    EXPECT_EQ(tail.Status, 206);
    EXPECT_EQ(tail.Body, package.substr(69990));
    EXPECT_EQ(EmuHttp("GET", emu.BaseUrl() + "/downloads/missing").Status, 404);
}

TEST(EmulatorAdmin, SeededDrivePoolTokensAreValid) {
    // Seeding GoogleDriveAccounts makes that account's access token valid for Drive calls and its
    // refresh token valid under the emulator's default client.
    TJson seed = {{"database",
                   {{"GoogleDriveAccounts",
                     {{"acc1",
                       {{"GoogleDriveEmail", "pool@drive.emulator.test"},
                        {"AccessToken", "ya29.pool-access"},
                        {"RefreshToken", "1//pool-refresh"},
                        {"ExpiresAt", 99999.5}}}}}}}};
    TEmulatorFixture emu(seed);
    auto about = EmuHttp("GET", emu.BaseUrl() + "/drive/v3/about?fields=user", {},
                         {"Authorization: Bearer ya29.pool-access"});
    ASSERT_EQ(about.Status, 200) << about.Body;
    EXPECT_EQ(about.Json()["user"]["emailAddress"], "pool@drive.emulator.test");
    // Builds a form-encoded refresh_token grant, encoding each value so that characters such as
    // '/' in tokens pass through intact.
    const auto refresh = [&](const std::string& token, const std::string& client, const std::string& secret) {
        return EmuHttp("POST", emu.BaseUrl() + "/token",
                       "grant_type=refresh_token&refresh_token=" + EmuUrlEncode(token) +
                           "&client_id=" + EmuUrlEncode(client) + "&client_secret=" + EmuUrlEncode(secret),
                       {"Content-Type: application/x-www-form-urlencoded"});
    };
    auto pooled = refresh("1//pool-refresh", kEmulatorClientId, kEmulatorClientSecret);
    EXPECT_EQ(pooled.Status, 200) << pooled.Body;

    // A pool account linked to a customer with an OAuth client of its own was authorised with that
    // client: only it may refresh the token.
    emu.Seed({{"oauthClients", TJson::array({{{"clientId", "own.apps"}, {"clientSecret", "own-secret"}}})}});
    emu.DatabasePut("Lisanslar/firma",
                    {{"LoginName", "firma"}, {"Sifre", "x"}, {"OAuthClientID", "own.apps"}});
    // The link names the login in upper case while the license key is lower case; the refusal
    // below relies on the emulator still joining them.
    emu.DatabasePut("GoogleDriveAccountLinks/l1",
                    {{"AccountLoginName", "FIRMA"}, {"GoogleAccountID", "acc2"}});
    emu.DatabasePut("GoogleDriveAccounts/acc2",
                    {{"GoogleDriveEmail", "pool@drive.emulator.test"}, {"RefreshToken", "1//own-refresh"}});
    // Once acc2 is linked to a customer whose license has an OAuthClientID, the default client may
    // no longer refresh acc2's token.
    EXPECT_EQ(refresh("1//own-refresh", kEmulatorClientId, kEmulatorClientSecret).Json().value("error", ""),
              "unauthorized_client");
    EXPECT_EQ(refresh("1//own-refresh", "own.apps", "own-secret").Status, 200);
    // The reverse holds too: the unlinked pool token is refused under the customer's client.
    EXPECT_EQ(refresh("1//pool-refresh", "own.apps", "own-secret").Json().value("error", ""),
              "unauthorized_client");
}

// A window test holds a sign-in or a quota read for seconds; the other requests of the window,
// and more delayed ones than the emulator would have threads for by default, must not wait too.
TEST(EmulatorFaults, DelayedRequestsAnswerLateAndHoldUpNoOther) {
    TEmulatorFixture emu;
    const std::string url = emu.BaseUrl() + "/downloads/yavas";
    ASSERT_EQ(EmuHttp("PUT", emu.BaseUrl() + "/__admin/downloads/yavas", "icerik").Status, 200);
    // A delay without delayMs, or one above 60000 ms, must be rejected; 60000 itself is used below
    // as the longest allowed wait.
    for (const TJson& bad : {TJson{{"kind", "delay"}}, TJson{{"kind", "delay"}, {"delayMs", 60001}}})
        EXPECT_THROW(emu.InjectFault(bad), std::runtime_error) << bad.dump();

    // With no count given, this fault delays the next GET whose path begins with /downloads/.
    emu.InjectFault({{"kind", "delay"}, {"delayMs", 300}, {"method", "GET"}, {"path", "/downloads/"}});
    const auto start = std::chrono::steady_clock::now();
    const auto late = EmuHttp("GET", url);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(late.Status, 200);
    EXPECT_EQ(late.Body, "icerik") << "answered as usual after the wait";

    // If each delayed request held a server thread, twelve waits would use up the pool, and the
    // thirteenth request below would block too.
    constexpr int kWaiting = 12; // more than httplib's default pool of eight
    // count 12 gives one share to each of the twelve threads. A 60 s wait keeps them waiting well
    // past the checks.
    emu.InjectFault({{"kind", "delay"}, {"delayMs", 60000}, {"count", kWaiting}, {"path", "/downloads/"}});
    std::atomic<int> answered{0};
    std::vector<TEmuHttpReply> replies(kWaiting);
    std::vector<std::jthread> waiting;
    for (int i = 0; i < kWaiting; ++i)
        waiting.emplace_back([&, i] {
            replies[static_cast<size_t>(i)] = EmuHttp("GET", url);
            ++answered;
        });
    // Each request takes its share of the fault as it starts to wait.
    bool allWaiting = false;
    // Polls up to 1500 times, 20 ms apart, which is about 30 s, until the fault list is empty. An
    // empty list means every thread has taken its share.
    for (int poll = 0; poll < 1500 && !allWaiting; ++poll) {
        allWaiting = emu.Admin("GET", "faults").empty();
        if (!allWaiting)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(allWaiting);
    // No fault is left to take, so this request must answer at once while the twelve are still
    // waiting.
    const auto other = EmuHttp("GET", url);
    EXPECT_EQ(other.Status, 200);
    EXPECT_EQ(answered, 0) << "the delayed requests were still waiting";

    // The faults are cleared before the threads are joined, and each delayed reply is still
    // expected to be a normal 200 with the stored content.
    emu.Admin("DELETE", "faults");
    // The explicit joins make sure every thread has written its reply before the replies are read.
    for (auto& t : waiting)
        t.join();
    for (const auto& r : replies) {
        EXPECT_EQ(r.Status, 200) << r.CurlError;
        EXPECT_EQ(r.Body, "icerik");
    }
}

// A benchmark sets a round-trip time once; every answer but the admin API's waits that long, and
// it stays until it is cleared, whatever happens to the fault queue.
TEST(EmulatorFaults, LatencyDelaysEveryAnswerUntilCleared) {
    TEmulatorFixture emu;
    const std::string url = emu.BaseUrl() + "/downloads/yakin";
    ASSERT_EQ(EmuHttp("PUT", emu.BaseUrl() + "/__admin/downloads/yakin", "icerik").Status, 200);
    // The bodies rejected here are a missing ms, a negative ms, one above 10000, and ms given as a
    // string.
    for (const TJson& bad : {TJson::object(), TJson{{"ms", -1}}, TJson{{"ms", 10001}}, TJson{{"ms", "50"}}})
        EXPECT_THROW(emu.Admin("POST", "latency", bad), std::runtime_error) << bad.dump();

    emu.Admin("POST", "latency", {{"ms", 250}});
    // Clearing the fault queue after setting latency shows that the latency setting is not held in
    // that queue.
    emu.Admin("DELETE", "faults");
    // value("ms", -1) makes a missing key show as -1, so it cannot pass for the 0 expected after
    // clearing.
    EXPECT_EQ(emu.Admin("GET", "latency").value("ms", -1), 250);
    const auto start = std::chrono::steady_clock::now();
    const auto late = EmuHttp("GET", url);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(late.Status, 200);
    EXPECT_EQ(late.Body, "icerik");

    emu.Admin("DELETE", "latency");
    // A cleared latency reads back as 0, not as a missing field.
    EXPECT_EQ(emu.Admin("GET", "latency").value("ms", -1), 0);
}

} // namespace
} // namespace vaultrix::test
