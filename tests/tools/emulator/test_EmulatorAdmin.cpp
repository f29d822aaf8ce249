// The fixture's environment handling and admin features not covered with their families.
#include "tools/emulator/EmulatorTestUtil.h"

namespace vaultrix::test {
namespace {

TEST(EmulatorFixture, PointsTheCloudVariablesAtTheEmulatorAndRestoresThem) {
    setenv("VAULTRIX_FIREBASE_DB_URL", "https://before.example", 1);
    unsetenv("VAULTRIX_GOOGLE_API_URL");
    {
        TEmulatorFixture emu;
        EXPECT_EQ(std::string(getenv("VAULTRIX_GOOGLE_API_URL")), emu.BaseUrl());
        EXPECT_EQ(std::string(getenv("VAULTRIX_FIREBASE_DB_URL")), emu.BaseUrl() + "/");
        EXPECT_EQ(std::string(getenv("VAULTRIX_FIREBASE_API_KEY")), kEmulatorApiKey);
        EXPECT_EQ(EmuHttp("GET", emu.BaseUrl() + "/__admin/health").Status, 200);
    }
    EXPECT_EQ(std::string(getenv("VAULTRIX_FIREBASE_DB_URL")), "https://before.example");
    EXPECT_EQ(getenv("VAULTRIX_GOOGLE_API_URL"), nullptr);
    unsetenv("VAULTRIX_FIREBASE_DB_URL");
}

TEST(EmulatorAdmin, DownloadsServeStoredFilesWithRanges) {
    TEmulatorFixture emu;
    const std::string package = Bytes(70000, 7);
    auto put = EmuHttp("PUT", emu.BaseUrl() + "/__admin/downloads/Vaultrix-1.0.0.2", package);
    ASSERT_EQ(put.Status, 200) << put.Body;
    EXPECT_EQ(put.Json()["url"], emu.BaseUrl() + "/downloads/Vaultrix-1.0.0.2");
    auto get = EmuHttp("GET", emu.BaseUrl() + "/downloads/Vaultrix-1.0.0.2");
    EXPECT_EQ(get.Status, 200);
    EXPECT_EQ(get.Body, package);
    auto tail = EmuHttp("GET", emu.BaseUrl() + "/downloads/Vaultrix-1.0.0.2", {}, {"Range: bytes=69990-"});
    EXPECT_EQ(tail.Status, 206);
    EXPECT_EQ(tail.Body, package.substr(69990));
    EXPECT_EQ(EmuHttp("GET", emu.BaseUrl() + "/downloads/missing").Status, 404);
}

TEST(EmulatorAdmin, SeededDrivePoolTokensAreValid) {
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
    auto refresh = EmuHttp("POST", emu.BaseUrl() + "/token",
                           "grant_type=refresh_token&refresh_token=" + EmuUrlEncode("1//pool-refresh") +
                               "&client_id=" + EmuUrlEncode(kEmulatorClientId) +
                               "&client_secret=" + EmuUrlEncode(kEmulatorClientSecret),
                           {"Content-Type: application/x-www-form-urlencoded"});
    EXPECT_EQ(refresh.Status, 200) << refresh.Body;
}

} // namespace
} // namespace vaultrix::test
