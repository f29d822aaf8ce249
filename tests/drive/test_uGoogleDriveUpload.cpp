// Uploads: the one-request threshold, resumable chunks, injected faults and content checks.
#include <gtest/gtest.h>

#include <algorithm>

#include "drive/DriveTestEnv.h"
#include "platform/uTextUtils.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// One mebibyte, 1024 × 1024 bytes; 5 * kMiB = 5242880 is the size the first test puts exactly at
// the one-request limit.
constexpr int64_t kMiB = 1048576;

// Upload requests of the emulator's log as "METHOD uploadType".
std::vector<std::string> UploadKinds(TEmulatorFixture& emu) {
    // Collects one entry per logged request under the upload endpoint, in log order, so a test can
    // compare the whole request sequence of one upload as a single string.
    std::vector<std::string> kinds;
    for (const auto& r : emu.RequestLog()) {
        std::string path = JsonTextMember(r, "path");
        // rfind from position 0 can only match at the start, so this is a prefix test that skips
        // metadata and download requests.
        if (path.rfind("/upload/drive/v3/files", 0) != 0)
            continue;
        // The query object is dumped to text and searched for substrings; the first match in the
        // order multipart, media, resumable wins, and a request with none of them (or with no
        // query) counts as chunk.
        std::string query = r.contains("query") ? r["query"].dump() : "";
        std::string kind = query.find("multipart") != std::string::npos   ? "multipart"
                           : query.find("media") != std::string::npos     ? "media"
                           : query.find("resumable") != std::string::npos ? "resumable"
                                                                          : "chunk";
        kinds.push_back(JsonTextMember(r, "method") + " " + kind);
    }
    return kinds;
}

// An empty list gives an empty string, so a test that expects requests fails visibly when none
// were logged.
std::string Joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v)
        s += (s.empty() ? "" : ", ") + x;
    return s;
}

} // namespace

// At 5 MiB the file goes in one multipart POST; one byte more opens a resumable session (POST) and
// sends the content in a single PUT, since 5 MiB + 1 is below the 8 MiB chunk step seen in the
// next test.
TEST(GoogleDriveUpload, FiveMebibytesGoInOneRequestOneByteMoreResumes) {
    TDriveTestEnv env;
    const std::string atLimit = RandomBytes(5 * kMiB), above = RandomBytes(5 * kMiB + 1);
    // Cleared before each upload so UploadKinds sees only that upload's requests.
    env.Emu.ClearRequestLog();
    TDriveFileInfo a = env.UploadBytes("tam5.bin", atLimit, env.RootId());
    EXPECT_EQ(a.MD5, Md5Hex(atLimit));
    EXPECT_EQ(a.Size, 5 * kMiB);
    EXPECT_EQ(Joined(UploadKinds(env.Emu)), "POST multipart");

    env.Emu.ClearRequestLog();
    TDriveFileInfo b = env.UploadBytes("fazla.bin", above, env.RootId());
    EXPECT_EQ(b.MD5, Md5Hex(above));
    EXPECT_EQ(b.Size, 5 * kMiB + 1);
    EXPECT_EQ(Joined(UploadKinds(env.Emu)), "POST resumable, PUT resumable");

    // New content of an existing file: media at the limit, a resumable PATCH above it.
    env.Emu.ClearRequestLog();
    // Both updates reuse one file ID: the larger content gives PATCH resumable and its PUT, then
    // the 5 MiB content gives a single PATCH media, which fixes the order of the expected string.
    WriteAll(env.Dir.File("tam5.bin"), above);
    EXPECT_EQ(env.Drive.UpdateFileContent(a.FileID, env.Dir.File("tam5.bin")).MD5, Md5Hex(above));
    WriteAll(env.Dir.File("tam5.bin"), atLimit);
    EXPECT_EQ(env.Drive.UpdateFileContent(a.FileID, env.Dir.File("tam5.bin")).MD5, Md5Hex(atLimit));
    EXPECT_EQ(Joined(UploadKinds(env.Emu)), "PATCH resumable, PUT resumable, PATCH media");

    EXPECT_TRUE(env.Drive.DownloadFile(b.FileID, env.Dir.File("geri.bin")));
    EXPECT_EQ(ReadAll(env.Dir.File("geri.bin")), above);
}

// 20 MiB goes in chunks of 8, 8 and 4 MiB; the callback gets the cumulative (done, total) after
// each, so 8/20, 16/20 and 20/20 MiB, and 8/20 is logged as 40.0%.
TEST(GoogleDriveUpload, ChunksReportProgressAndKeepNonAsciiNames) {
    TDriveTestEnv env;
    const std::string content = RandomBytes(20 * kMiB);
    // UTF-8 bytes, so the name must come back unchanged in r.Name and in the log lines.
    const std::string name = "yede\xC4\x9F\xC3\xBC \xC5\x9F.bak"; // yedeğü ş.bak
    std::vector<std::pair<int64_t, int64_t>> progress;
    WriteAll(env.Dir.File(name), content);
    env.Emu.ClearRequestLog();
    TDriveFileInfo r = env.Drive.UploadFile(env.Dir.File(name), env.RootId(),
                                            [&](int64_t d, int64_t t) { progress.emplace_back(d, t); });
    ASSERT_FALSE(r.FileID.empty());
    EXPECT_EQ(r.Name, name);
    EXPECT_EQ(r.MD5, Md5Hex(content));
    EXPECT_EQ(Joined(UploadKinds(env.Emu)), "POST resumable, PUT resumable, PUT resumable, PUT resumable");
    // Progress comes once per chunk PUT and not for the session POST: three PUTs, three entries.
    ASSERT_EQ(progress.size(), 3u);
    using TStep = std::pair<int64_t, int64_t>;
    EXPECT_EQ(progress[0], TStep(8 * kMiB, 20 * kMiB));
    EXPECT_EQ(progress[1], TStep(16 * kMiB, 20 * kMiB));
    EXPECT_EQ(progress[2], TStep(20 * kMiB, 20 * kMiB));
    const std::string log = env.Log();
    // The progress line gives whole MiB under the MB label; the final line gives the exact byte
    // count, 20971520 = 20 * 1048576.
    EXPECT_NE(log.find("Drive upload ilerleme: " + name + " 40.0% (8 / 20 MB)"), std::string::npos);
    EXPECT_NE(log.find("Resumable upload tamam: " + name + " -> " + r.FileID + " (20971520 B)"),
              std::string::npos);
}

// Each fault ends in a complete file with the right MD5 (or, where said, in the failure line).
TEST(GoogleDriveUpload, InjectedFaultsEndCompleteOrInTheFailureLine) {
    // Bytes overrides the default size: 300000 bytes stays under the 5 MiB limit and takes the
    // one-request path, while 40 MiB makes five chunks.
    struct TCase {
        const char* Name;
        TJson Fault;
        bool Midway;          // injected after the first chunk instead of before the upload
        const char* FailLine; // empty: the upload must succeed
        int64_t Bytes = 0;    // size of the file (0: 17 MiB and 3 bytes)
        long long WaitMs = 0; // when set: one of the retry waits
    };
    const std::vector<TCase> cases = {
        {"503 once", {{"kind", "chunkStatus"}, {"status", 503}, {"count", 1}}, true, ""},
        {"429 twice", {{"kind", "chunkStatus"}, {"status", 429}, {"count", 2}}, false, ""},
        {"403 rate limit",
         {{"kind", "chunkStatus"}, {"status", 403}, {"reason", "rateLimitExceeded"}},
         true,
         ""},
        {"dropped connection", {{"kind", "dropConnection"}, {"count", 1}}, true, ""},
        {"dropped first chunk",
         {{"kind", "dropConnection"}, {"count", 1}, {"afterBytes", 300000}},
         false,
         ""},
        {"short range", {{"kind", "shortRange"}, {"count", 1}}, false, ""},
        {"short range twice", {{"kind", "shortRange"}, {"count", 2}}, true, ""},
        {"expired session", {{"kind", "expireSession"}}, true, ""},
        {"expired access token", {{"kind", "expireAccessTokens"}}, true, ""},
        {"503 forever",
         {{"kind", "chunkStatus"}, {"status", 503}, {"count", 50}},
         true,
         "Chunk PUT nihai hata"},
        {"400 on a chunk",
         {{"kind", "chunkStatus"}, {"status", 400}, {"count", 1}},
         true,
         "Resumable chunk hata HTTP 400"},
        // Each drop leaves the session further on: progress starts the failure count again. On a
        // reused connection curl resends a dropped chunk once by itself, so twelve drops are six
        // failed tries of the client.
        {"six dropped chunk tries", {{"kind", "dropConnection"}, {"count", 12}}, false, "", 40 * kMiB},
        {"429 asking for 2 s",
         {{"kind", "chunkStatus"}, {"status", 429}, {"count", 1}, {"retryAfter", 2}},
         true,
         "",
         0,
         2000},
        // Drive made the file, the answer was lost: the repeat finds it instead of making a twin.
        {"lost answer of a one-request upload",
         {{"kind", "dropAnswer"}, {"method", "POST"}, {"path", "/upload/drive/v3/files"}},
         false,
         "",
         300000},
    };
    // One environment serves every case; each case uploads into a folder of its own, so the
    // one-file check counts only that case's result.
    TDriveTestEnv env;
    const std::string defaultContent = RandomBytes(17 * kMiB + 3);
    const std::string path = env.Dir.File("hata.bak");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string content = c.Bytes ? RandomBytes(static_cast<size_t>(c.Bytes)) : defaultContent;
        WriteAll(path, content);
        const std::string folder = env.Drive.CreateFolder(c.Name, env.RootId());
        ASSERT_FALSE(folder.empty());
        // Faults a previous case left unconsumed are deleted so they cannot hit this upload, and
        // the sleep record is reset so WaitMs is matched only against this case's waits.
        env.Emu.Admin("DELETE", "faults");
        env.Sleeps.clear();
        if (!c.Midway)
            env.Emu.InjectFault(c.Fault);
        // In a Midway case the callback injects the fault on its first call, after the first chunk
        // is accepted, and the flag stops later calls from injecting again; otherwise the fault is
        // already in place and the flag starts true.
        bool injected = !c.Midway;
        TDriveFileInfo r = env.Drive.UploadFile(path, folder, [&](int64_t, int64_t) {
            if (!injected)
                env.Emu.InjectFault(c.Fault);
            injected = true;
        });
        if (std::string(c.FailLine).empty()) {
            ASSERT_FALSE(r.FileID.empty());
            EXPECT_EQ(r.MD5, Md5Hex(content));
            EXPECT_EQ(r.Size, static_cast<int64_t>(content.size()));
            EXPECT_EQ(env.Drive.GetFileMetadata(r.FileID).MD5, Md5Hex(content));
            // Exactly one file in the folder: the retries resumed or found the upload instead of
            // creating a second copy.
            EXPECT_EQ(env.Drive.ListFiles(folder).size(), 1u); // one file, no twin
            // An empty fault list shows every injected fault was consumed, so the scenario really
            // happened.
            EXPECT_EQ(env.Emu.Admin("GET", "faults").size(), 0u);
            if (c.WaitMs) {
                EXPECT_NE(std::find(env.Sleeps.begin(), env.Sleeps.end(), c.WaitMs), env.Sleeps.end());
            }
        } else {
            // A failed upload yields an empty FileID; the log line tells which failure it was.
            EXPECT_TRUE(r.FileID.empty());
            EXPECT_NE(env.Log().find(c.FailLine), std::string::npos);
        }
        // A token the server expired is refreshed on the next call and the session needs none.
        TDriveStorageQuota q;
        EXPECT_TRUE(env.Drive.GetStorageQuota(q));
    }
}

// Two 503s on the session POST cost waits of 1000 and 2000 ms before success; six exhaust the
// tries, the last warning reports try 6/6, and the call returns an empty FileID with 503 kept in
// LastError.
TEST(GoogleDriveUpload, SessionStartIsRetriedWithBackoff) {
    TDriveTestEnv env;
    const std::string path = env.Dir.File("basla.bin");
    WriteAll(path, RandomBytes(6 * kMiB));
    TJson fault = {
        {"kind", "status"}, {"status", 503}, {"method", "POST"}, {"path", "/upload/drive/v3/files"}};
    fault["count"] = 2;
    env.Emu.InjectFault(fault);
    EXPECT_FALSE(env.Drive.UploadFileResumable(path, env.RootId()).FileID.empty());
    EXPECT_EQ(env.Sleeps, (std::vector<long long>{1000, 2000}));

    fault["count"] = 6;
    env.Emu.InjectFault(fault);
    EXPECT_TRUE(env.Drive.UploadFileResumable(path, env.RootId()).FileID.empty());
    const std::string log = env.Log();
    EXPECT_NE(log.find("[WARN ] Gecici hata, istek tekrarlanacak (Resumable init): HTTP 503; 16000 ms sonra "
                       "(deneme 6/6)"),
              std::string::npos);
    EXPECT_NE(log.find("[ERROR] Resumable init HTTP 503: {"), std::string::npos);
    EXPECT_EQ(env.Drive.LastError().Status, 503);
}

TEST(GoogleDriveUpload, MissingFilesAndIdsRaise) {
    TDriveTestEnv env;
    const std::string missing = env.Dir.File("yok.bin");
    // Unary + turns each captureless lambda into a plain function pointer, so the braced list has
    // one element type.
    for (auto call : {+[](TGoogleDrive&d, const std::string&p) { d.UploadFile(p, ""); },
                      +[](TGoogleDrive&d, const std::string&p) { d.UploadFileResumable(p, ""); },
                      +[](TGoogleDrive&d, const std::string&p) { d.UpdateFileContent("id", p); }}) {
        try {
            call(env.Drive, missing);
            ADD_FAILURE();
        } catch (const EVaultrixError& e) {
            EXPECT_EQ(std::string(e.what()), "Dosya bulunamadı: " + missing);
        }
    }
    // The file now exists, so the spaces-only ID, treated as empty, is what makes
    // UpdateFileContent throw.
    WriteAll(missing, "x");
    try {
        env.Drive.UpdateFileContent("  ", missing);
        ADD_FAILURE();
    } catch (const EVaultrixError& e) {
        EXPECT_STREQ(e.what(), "Guncellenecek Drive dosya ID bos.");
    }
}
