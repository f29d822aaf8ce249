// Uploads whose answer does not match what was sent. The emulator always computes the MD5
// honestly, so a small server of the test plays a Drive that stored something else.
#include <gtest/gtest.h>

#include <mutex>

#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "foundation/uCrypto.h"
#include "foundation/uTextUtils.h"
#include "support/TestSupport.h"
#include "support/uLocalHttpServer.h"

using namespace vaultrix;
using namespace vaultrix::test;

// A wrong MD5 is a failed upload, and a new file with wrong content is removed again.
TEST(GoogleDriveUpload, ChecksumMismatchIsAFailure) {
    TScopedConfigDir cfg;
    TTempDir dir;
    TLocalHttpServer srv;
    TScopedEnv api("VAULTRIX_GOOGLE_API_URL", srv.BaseUrl());
    std::mutex lock;
    std::string multipartBody;
    std::vector<std::string> deleted;
    const std::string bad =
        R"({"id":"F1","name":"x","size":"%SIZE%","md5Checksum":"0123456789abcdef0123456789abcdef"})";
    auto answer = [&](httplib::Response& res, size_t size) {
        res.set_content(ReplaceAll(bad, "%SIZE%", std::to_string(size)), "application/json");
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
        answer(res, req.body.size());
    });
    srv.Server().Put("/session/1", [&](const httplib::Request& req, httplib::Response& res) {
        answer(res, req.body.size());
    });
    srv.Server().Delete(R"(/drive/v3/files/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard g(lock);
        deleted.push_back(req.matches[1]);
        res.status = 204;
    });

    TGoogleAuth auth("cid", "s", 8080, false);
    TTokenData t;
    t.AccessToken = "tok";
    t.ExpiresAt = IncSecond(Now(), 3600);
    auth.SetTokenData(t);
    TGoogleDrive drive(auth);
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
    EXPECT_TRUE(drive.UploadFile(large, "").FileID.empty());
    // Two new files were removed; the existing file's content update was not deleted.
    EXPECT_EQ(deleted, (std::vector<std::string>{"F1", "F1"}));
}
