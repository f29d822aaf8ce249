// Answers the emulator never gives, played by a small server of the test: uploads whose answer
// does not match what was sent (the emulator computes the MD5 honestly), a session address that
// redirects, a listing whose page tokens go round.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "drive/uDriveAnswers.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "platform/uCrypto.h"
#include "platform/uTextUtils.h"
#include "support/TestSupport.h"
#include "support/uLocalHttpServer.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// An authorisation with a fresh access token, so no token request is made.
std::unique_ptr<TGoogleAuth> TestAuth() {
    auto auth = std::make_unique<TGoogleAuth>("cid", "s", 8080, false);
    TTokenData t;
    t.AccessToken = "tok";
    t.ExpiresAt = IncSecond(Now(), 3600);
    auth->SetTokenData(t);
    return auth;
}

} // namespace

// A wrong MD5 is a failed upload; a new file with wrong content is removed again, and so is the
// revision a content update with wrong content made (it must never be offered for a restore).
TEST(GoogleDriveUpload, ChecksumMismatchIsAFailure) {
    TScopedConfigDir cfg;
    TTempDir dir;
    TLocalHttpServer srv;
    TScopedEnv api("VAULTRIX_GOOGLE_API_URL", srv.BaseUrl());
    std::mutex lock;
    std::string multipartBody;
    std::vector<std::string> deleted;
    std::vector<std::string> revisions = {"R1"}; // F1's revisions on the "Drive"
    const std::string badMd5 = "0123456789abcdef0123456789abcdef";
    const std::string bad = R"({"id":"F1","name":"x","size":"%SIZE%","md5Checksum":")" + badMd5 + "\"%HEAD%}";
    auto answer = [&](httplib::Response& res, size_t size, const std::string& head = "") {
        res.set_content(ReplaceAll(ReplaceAll(bad, "%SIZE%", std::to_string(size)), "%HEAD%",
                                   head.empty() ? "" : R"(,"headRevisionId":")" + head + "\""),
                        "application/json");
    };
    // New content makes a revision; the one-request answer names it, the session's does not.
    auto newRevision = [&] {
        revisions.push_back("R" + std::to_string(revisions.size() + 1));
        return revisions.back();
    };
    srv.Server().Post("/upload/drive/v3/files", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard g(lock);
        if (req.get_param_value("uploadType") == "resumable") {
            res.set_header("Location", srv.Url("/session/1"));
            return;
        }
        multipartBody = req.body;
        answer(res, 3);
    });
    srv.Server().Patch("/upload/drive/v3/files/F1", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard g(lock);
        if (req.get_param_value("uploadType") == "resumable") {
            res.set_header("Location", srv.Url("/session/2"));
            return;
        }
        answer(res, req.body.size(), newRevision());
    });
    srv.Server().Put("/session/1", [&](const httplib::Request& req, httplib::Response& res) {
        answer(res, req.body.size());
    });
    srv.Server().Put("/session/2", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard g(lock);
        newRevision();
        answer(res, req.body.size());
    });
    srv.Server().Get("/drive/v3/files/F1/revisions", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard g(lock);
        TJson list = TJson::array();
        for (const auto& r : revisions)
            list.push_back({{"id", r}, {"md5Checksum", r == "R1" ? Md5Hex("good") : badMd5}});
        res.set_content(TJson{{"revisions", list}}.dump(), "application/json");
    });
    srv.Server().Delete(R"(/drive/v3/files/F1/revisions/(.*))",
                        [&](const httplib::Request& req, httplib::Response& res) {
                            std::lock_guard g(lock);
                            auto it = std::find(revisions.begin(), revisions.end(), req.matches[1].str());
                            if (it == revisions.end()) {
                                res.status = 404;
                                return;
                            }
                            revisions.erase(it);
                            res.status = 204;
                        });
    srv.Server().Delete(R"(/drive/v3/files/([^/]*))",
                        [&](const httplib::Request& req, httplib::Response& res) {
                            std::lock_guard g(lock);
                            deleted.push_back(req.matches[1]);
                            res.status = 204;
                        });

    auto auth = TestAuth();
    TGoogleDrive drive(*auth);
    const std::string small = dir.File("k\xC3\xBC\xC3\xA7\xC3\xBCk.txt"); // küçük.txt
    WriteAll(small, "abc");
    EXPECT_TRUE(drive.UploadFile(small, "P1").FileID.empty());
    EXPECT_EQ(multipartBody,
              "--VaultrixBoundary7E8F9A\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
              "{\"name\":\"k\\u00fc\\u00e7\\u00fck.txt\",\"parents\":[\"P1\"]}\r\n"
              "--VaultrixBoundary7E8F9A\r\nContent-Type: application/octet-stream\r\n\r\n"
              "abc\r\n--VaultrixBoundary7E8F9A--");
    EXPECT_TRUE(drive.UpdateFileContent("F1", small).FileID.empty());
    const std::string large = dir.File("large.bin");
    WriteAll(large, RandomBytes(6 * 1048576));
    EXPECT_TRUE(drive.UpdateFileContent("F1", large).FileID.empty());
    EXPECT_TRUE(drive.UploadFile(large, "").FileID.empty());
    // Two new files were removed; the existing file stays, without the two bad revisions.
    EXPECT_EQ(deleted, (std::vector<std::string>{"F1", "F1"}));
    EXPECT_EQ(revisions, (std::vector<std::string>{"R1"}));
    EXPECT_EQ(drive.ListFileRevisions("F1").size(), 1u);
}

// A session address is a credential: a redirect must not carry the file's bytes elsewhere.
TEST(GoogleDriveUpload, SessionAddressesNeverFollowRedirects) {
    TScopedConfigDir cfg;
    TTempDir dir;
    TLocalHttpServer srv;
    TScopedEnv api("VAULTRIX_GOOGLE_API_URL", srv.BaseUrl());
    std::atomic<int> elsewhere{0};
    srv.Server().Post("/upload/drive/v3/files", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Location", srv.Url("/session/1"));
    });
    srv.Server().Put("/session/1", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", srv.Url("/elsewhere"));
    });
    srv.Server().Put("/elsewhere", [&](const httplib::Request& req, httplib::Response& res) {
        ++elsewhere;
        res.set_content(TJson{{"id", "F9"}, {"name", "big.bin"}, {"md5Checksum", Md5Hex(req.body)}}.dump(),
                        "application/json");
    });
    auto auth = TestAuth();
    TGoogleDrive drive(*auth);
    const std::string big = dir.File("big.bin");
    WriteAll(big, RandomBytes(6 * 1048576));
    EXPECT_TRUE(drive.UploadFile(big, "").FileID.empty());
    EXPECT_EQ(elsewhere.load(), 0);
    EXPECT_EQ(drive.LastError().Status, 307);
}

// A session that claims to hold bytes it cannot hold (a Range past any offset, or one that names
// no number) never moves the upload on: it ends as a failure after the usual attempts.
TEST(GoogleDriveUpload, AHostileKeptRangeEndsAsAFailure) {
    for (const std::string range : {"bytes=0-9223372036854775807", "bytes=0-99999999999999999999", "bytes=0-",
                                    "bytes=0--2", "bytes=5-3x"}) {
        SCOPED_TRACE(range);
        TScopedConfigDir cfg;
        TTempDir dir;
        TLocalHttpServer srv;
        TScopedEnv api("VAULTRIX_GOOGLE_API_URL", srv.BaseUrl());
        std::atomic<int> chunks{0};
        srv.Server().Post("/upload/drive/v3/files", [&](const httplib::Request&, httplib::Response& res) {
            res.set_header("Location", srv.Url("/session/1"));
        });
        srv.Server().Put("/session/1", [&](const httplib::Request&, httplib::Response& res) {
            ++chunks;
            res.status = 308;
            res.set_header("Range", range);
        });
        auto auth = TestAuth();
        TGoogleDrive drive(*auth);
        drive.SetSleepHook([](int) {});
        const std::string big = dir.File("big.bin");
        WriteAll(big, RandomBytes(6 * 1048576));
        EXPECT_TRUE(drive.UploadFile(big, "").FileID.empty());
        EXPECT_GE(chunks.load(), 2);
        EXPECT_LE(chunks.load(), 20) << "gave up in time";
    }
}

// A listing whose next page token comes round again is not complete: it fails instead of
// passing for the whole folder (and instead of looping for ever).
TEST(GoogleDrive, ARepeatedPageTokenFailsTheListing) {
    TScopedConfigDir cfg;
    TLocalHttpServer srv;
    TScopedEnv api("VAULTRIX_GOOGLE_API_URL", srv.BaseUrl());
    std::atomic<int> pages{0};
    srv.Server().Get("/drive/v3/files", [&](const httplib::Request& req, httplib::Response& res) {
        ++pages;
        const std::string token = req.get_param_value("pageToken");
        TJson page = {{"files", {{{"id", "id" + token}, {"name", "x" + token}, {"mimeType", "text/plain"}}}}};
        if (pages < 50) // a client that never notices the loop still ends, with a wrong result
            page["nextPageToken"] = token == "A" ? "B" : "A";
        res.set_content(page.dump(), "application/json");
    });
    srv.Server().Get("/drive/v3/files/F1/revisions", [&](const httplib::Request&, httplib::Response& res) {
        ++pages;
        res.set_content(pages < 50 ? R"({"revisions":[{"id":"R1"}],"nextPageToken":"same"})"
                                   : R"({"revisions":[{"id":"R1"}]})",
                        "application/json");
    });
    auto auth = TestAuth();
    TGoogleDrive drive(*auth);
    std::vector<TDriveFileInfo> files;
    EXPECT_FALSE(drive.TryListFiles("P1", files));
    TDriveFileInfo found;
    EXPECT_EQ(drive.LookupFileInFolder("P1", "xZ", found), TDriveLookup::Failed);
    int64_t size = 0;
    EXPECT_FALSE(drive.TryGetFolderSize("P1", size));
    std::vector<TDriveRevisionInfo> revisions;
    EXPECT_FALSE(drive.TryListFileRevisions("F1", revisions));
    EXPECT_TRUE(revisions.empty());
    EXPECT_LT(pages.load(), 20);
}
