// A download whose asker has gone: wherever the stop comes, it ends without a partial file and
// without touching the file under the final name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "drive/DriveTestEnv.h"
#include "platform/uTextUtils.h"
#include "support/uLocalHttpServer.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// The four points at which the stop can come: before any request, while the body is arriving,
// inside the wait after a 503, and after the progress callback has seen every byte.
enum class TStopAt { BeforeFirstRequest, WhileBytesArrive, DuringRetryWait, AfterLastByte };

struct TCancelCase {
    const char* Name;
    TStopAt When;
    // For BeforeFirstRequest this is 0 because the cancel check is already true. For
    // DuringRetryWait it is 1 because the 503 answer is the only media request and the stop is
    // raised before a second one.
    int MediaRequests; // how many times the content was asked for
};

// A failing row prints its name, not a dump of its bytes.
void PrintTo(const TCancelCase& c, std::ostream* os) {
    *os << c.Name;
}

class DriveDownloadCancel : public ::testing::TestWithParam<TCancelCase> {};

// 16 blocks of 65536 bytes give a 1,048,576-byte body. At one block per 20 ms, the body takes at
// least 320 ms to send.
constexpr size_t kBlock = 65536;
constexpr size_t kBlocks = 16;

TEST_P(DriveDownloadCancel, LeavesNoPartialFileAndTheOldFileAlone) {
    const TCancelCase c = GetParam();
    TScopedConfigDir config;
    InitLogger(config.Path());
    TTempDir dir;
    TLocalHttpServer server;
    std::atomic<int> mediaRequests{0};
    // Only BeforeFirstRequest starts already stopped.
    std::atomic<bool> stop{c.When == TStopAt::BeforeFirstRequest};
    server.Server().Get(R"(/drive/v3/files/([^/]+))", [&](const httplib::Request& req,
                                                          httplib::Response& res) {
        // The metadata request, without alt=media, gets the size as a JSON string, just as Drive
        // returns it.
        if (req.get_param_value("alt") != "media") {
            res.set_content(R"({"size":")" + std::to_string(kBlock * kBlocks) + R"("})", "application/json");
            return;
        }
        // Counting happens before the check, so the 503 is given only to the first media request,
        // and only in the DuringRetryWait case.
        if (++mediaRequests == 1 && c.When == TStopAt::DuringRetryWait) {
            res.status = 503;
            res.set_content(R"({"error":{"code":503,"message":"later"}})", "application/json");
            return;
        }
        // Slow enough that a stop in the middle is seen in the middle.
        res.set_content_provider(kBlock * kBlocks, "application/octet-stream",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                     // Each block is filled with one letter taken from its offset.
                                     // For example, offset 131072 is block 2 and is filled with
                                     // 'c'.
                                     const std::string block(kBlock, char('a' + offset / kBlock));
                                     return sink.write(block.data(), block.size());
                                 });
    });
    TScopedEnv api("VAULTRIX_GOOGLE_API_URL", server.BaseUrl());
    TGoogleAuth auth{kEmulatorClientId, kEmulatorClientSecret, 8080, false};
    GiveFreshAccessToken(auth);
    TGoogleDrive drive{auth};
    drive.SetRandomHook([] { return 0.0; });
    // The DuringRetryWait stop is raised from inside the wait that follows the 503, so the cancel
    // check is true before any retry.
    drive.SetSleepHook([&](int) {
        if (c.When == TStopAt::DuringRetryWait)
            stop = true;
    });
    drive.SetCancelCheck([&] { return stop.load(); });

    const std::string dest = dir.File("veri.bak");
    // This old content must survive every stop point unchanged.
    WriteAll(dest, "eski");
    int64_t lastDone = 0;
    const bool ok = drive.DownloadFile("f1", dest, [&](int64_t done, int64_t total) {
        EXPECT_LE(done, total);
        lastDone = done;
        // A stop is raised only on a strictly partial report, so the download is cut in the middle
        // of the body.
        if (c.When == TStopAt::WhileBytesArrive && done > 0 && done < total)
            stop = true;
        if (c.When == TStopAt::AfterLastByte && done == total)
            stop = true;
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(ReadAll(dest), "eski");
    EXPECT_FALSE(FileExists(dest + ".part"));
    EXPECT_EQ(mediaRequests.load(), c.MediaRequests);
    if (c.When == TStopAt::WhileBytesArrive) {
        // A last report below the 1,048,576-byte total shows that the stop really cut the transfer
        // short.
        EXPECT_LT(lastDone, int64_t(kBlock * kBlocks)) << "the transfer ran to its end";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DriveDownloadCancel,
                         ::testing::Values(TCancelCase{"BeforeFirstRequest", TStopAt::BeforeFirstRequest, 0},
                                           TCancelCase{"WhileBytesArrive", TStopAt::WhileBytesArrive, 1},
                                           TCancelCase{"DuringRetryWait", TStopAt::DuringRetryWait, 1},
                                           TCancelCase{"AfterLastByte", TStopAt::AfterLastByte, 1}),
                         [](const ::testing::TestParamInfo<TCancelCase>& info) {
                             // Each row's Name becomes its test name.
                             return std::string(info.param.Name);
                         });

// Downloads report their bytes while they come, not only at the end.
TEST(DriveDownloadProgress, ReportsTheBytesAsTheyArriveAndTheWholeAtTheEnd) {
    TDriveTestEnv env;
    // 3 << 20 is 3,145,728 bytes.
    const std::string content = RandomBytes(3 << 20);
    TDriveFileInfo up = env.UploadBytes("buyuk.bak", content, env.RootId());
    ASSERT_FALSE(up.FileID.empty());
    std::vector<std::pair<int64_t, int64_t>> calls;
    ASSERT_TRUE(env.Drive.DownloadFile(up.FileID, env.Dir.File("inen.bak"), [&](int64_t done, int64_t total) {
        calls.emplace_back(done, total);
    }));
    EXPECT_EQ(ReadAll(env.Dir.File("inen.bak")), content);
    // At least two calls means at least one report came before the final one.
    ASSERT_GE(calls.size(), 2u) << "no report before the end";
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].second, int64_t(content.size()));
        if (i > 0) {
            // Done never goes down, and every report carries the same total.
            EXPECT_GE(calls[i].first, calls[i - 1].first);
        }
    }
    // The final report covers the whole file.
    EXPECT_EQ(calls.back().first, int64_t(content.size()));
}

} // namespace
