// The emulator's Drive uploads: multipart, media, resumable sessions, quota and injected faults.
#include <curl/curl.h>

#include "platform/uCrypto.h"
#include "tools/emulator/EmulatorTestUtil.h"

namespace vaultrix::test {
namespace {

// Drives the emulator's Drive upload endpoints over HTTP and checks the status codes, headers and
// JSON they answer with. StartSession opens a resumable session and hands back the session address
// from the Location header. PutChunk sends one byte range of the content with a Content-Range
// header, and Status sends an empty PUT that asks how much is stored. Tests run these calls in
// order against one session, and change emulator state between them through policies, quota,
// injected faults or a restart. K256 is 262144 bytes, the 256 KiB block that stored chunk lengths
// are cut to.
constexpr size_t K256 = 262144;

// Fixture over EmulatorTest; every helper goes through the shared emulator instance, so faults and
// policies set in a test apply to the helper calls that follow.
class DriveUploadTest : public EmulatorTest {
protected:
    // On 200 this returns the session address; on any other status it returns the error body, so
    // callers that pass status can search the failure text. A negative total leaves out
    // X-Upload-Content-Length, so the length stays undeclared. A non-empty fileId sends PATCH with
    // empty metadata to that file, making the session replace an existing file's content.
    std::string StartSession(const std::string& name, long long total, long long* status = nullptr,
                             const std::string& fileId = "") {
        std::string path = fileId.empty() ? "/upload/drive/v3/files" : "/upload/drive/v3/files/" + fileId;
        std::string meta = fileId.empty() ? TJson({{"name", name}}).dump() : "{}";
        std::vector<std::string> headers = {Bearer(), "Content-Type: application/json; charset=UTF-8",
                                            "X-Upload-Content-Type: application/octet-stream"};
        if (total >= 0)
            headers.push_back("X-Upload-Content-Length: " + std::to_string(total));
        auto r = EmuHttp(fileId.empty() ? "POST" : "PATCH",
                         Url(path + "?uploadType=resumable&fields=id,name,size,md5Checksum"), meta, headers);
        if (status)
            *status = r.Status;
        if (r.Status != 200)
            return r.Body;
        // A successful start has an empty body; the session address comes only in the Location
        // header.
        EXPECT_TRUE(r.Body.empty());
        return r.Header("location");
    }

    // Sends content[first, first+length) and writes an inclusive range end, so first 0 and length
    // 262144 give "bytes 0-262143/total". total may be "*" when the size is not yet known.
    TEmuHttpReply PutChunk(const std::string& session, const std::string& content, size_t first,
                           size_t length, const std::string& total) {
        std::string range = "Content-Range: bytes " + std::to_string(first) + "-" +
                            std::to_string(first + length - 1) + "/" + total;
        return EmuHttp("PUT", session, content.substr(first, length), {range});
    }

    TEmuHttpReply Status(const std::string& session, const std::string& total) {
        return EmuHttp("PUT", session, {}, {"Content-Range: bytes */" + total});
    }
};

TEST_F(DriveUploadTest, MultipartAndMediaUploads) {
    TJson f = UploadSmall("data.bin", "payload");
    EXPECT_EQ(f["name"], "data.bin");
    EXPECT_EQ(f["size"], "7");
    EXPECT_EQ(f["md5Checksum"], Md5Hex("payload"));
    // Downloading with alt=media returns the exact stored bytes, which confirms the multipart body
    // was split correctly.
    EXPECT_EQ(Drive("GET", "/drive/v3/files/" + f["id"].get<std::string>() + "?alt=media").Body, "payload");

    auto media = EmuHttp("POST", Url("/upload/drive/v3/files?uploadType=media&fields=name,size"), "abc",
                         {Bearer(), "Content-Type: application/octet-stream"});
    ASSERT_EQ(media.Status, 200) << media.Body;
    // Sizes come back as JSON strings. A media upload carries no metadata, so the file is named
    // Untitled.
    EXPECT_EQ(media.Json(), TJson({{"name", "Untitled"}, {"size", "3"}}));
}

// Each malformed body must get 400: bare LF line ends, a missing closing "--boundary--", a third
// part, or the media part placed before the JSON metadata.
TEST_F(DriveUploadTest, MultipartFramingIsStrict) {
    const std::string b = "XyZ";
    const std::string meta = R"({"name":"m"})";
    const std::vector<std::pair<std::string, std::string>> bodies = {
        {"bare LF", "--" + b + "\nContent-Type: application/json\n\n" + meta + "\n--" + b +
                        "\nContent-Type: text/plain\n\nx\n--" + b + "--"},
        {"no closing delimiter", "--" + b + "\r\nContent-Type: application/json\r\n\r\n" + meta + "\r\n--" +
                                     b + "\r\nContent-Type: text/plain\r\n\r\nx"},
        {"three parts", "--" + b + "\r\nContent-Type: application/json\r\n\r\n" + meta + "\r\n--" + b +
                            "\r\nContent-Type: text/plain\r\n\r\nx\r\n--" + b +
                            "\r\nContent-Type: text/plain\r\n\r\ny\r\n--" + b + "--\r\n"},
        {"media first", "--" + b + "\r\nContent-Type: text/plain\r\n\r\nx\r\n--" + b +
                            "\r\nContent-Type: application/json\r\n\r\n" + meta + "\r\n--" + b + "--\r\n"},
    };
    for (const auto& [what, body] : bodies) {
        auto r = EmuHttp("POST", Url("/upload/drive/v3/files?uploadType=multipart"), body,
                         {Bearer(), "Content-Type: multipart/related; boundary=" + b});
        EXPECT_EQ(r.Status, 400) << what << ": " << r.Body;
    }
    // The well-formed variant with a trailing CRLF passes; the bytes before the CRLF are the media.
    std::string good = "--" + b + "\r\nContent-Type: application/json\r\n\r\n" + meta + "\r\n--" + b +
                       "\r\nContent-Type: text/plain\r\n\r\nx\r\ny\r\n--" + b + "--\r\n";
    auto r = EmuHttp("POST", Url("/upload/drive/v3/files?uploadType=multipart&fields=size,mimeType"), good,
                     {Bearer(), "Content-Type: multipart/related; boundary=" + b});
    ASSERT_EQ(r.Status, 200) << r.Body;
    // The media is "x\r\ny", four bytes, because the final CRLF belongs to the delimiter. mimeType
    // comes from the media part's own Content-Type.
    EXPECT_EQ(r.Json()["size"], "4");
    EXPECT_EQ(r.Json()["mimeType"], "text/plain");
}

TEST_F(DriveUploadTest, ResumableInChunksWithStatusQueries) {
    // 2*262144+1000 = 525288 bytes: two full blocks and a 1000-byte tail, so the session needs
    // three chunks.
    const std::string content = Bytes(2 * K256 + 1000);
    const std::string total = std::to_string(content.size());
    std::string session = StartSession("big.bin", static_cast<long long>(content.size()));
    // rfind with position 0 is a starts-with test: the session address must point back at the
    // emulator's upload path and carry an upload_id.
    ASSERT_EQ(session.rfind(Emu->BaseUrl() + "/upload/drive/v3/files?", 0), 0u) << session;
    ASSERT_NE(session.find("upload_id="), std::string::npos);

    auto st = Status(session, total);
    EXPECT_EQ(st.Status, 308);
    EXPECT_EQ(st.Header("range"), ""); // nothing stored yet

    auto c1 = PutChunk(session, content, 0, K256, total);
    EXPECT_EQ(c1.Status, 308);
    // The range is inclusive: 262144 stored bytes read as bytes=0-262143.
    EXPECT_EQ(c1.Header("range"), "bytes=0-262143");
    // A chunk that starts past the stored bytes gets the plain-text 503.
    auto ahead = PutChunk(session, content, 2 * K256, 1000, total);
    EXPECT_EQ(ahead.Status, 503);
    EXPECT_NE(ahead.Header("content-type").find("text/plain"), std::string::npos);
    EXPECT_NE(ahead.Body.find("exceeds already uploaded size of 262144 byte(s)"), std::string::npos);
    // Resending an overlap is accepted; only the new bytes count.
    auto c2 = PutChunk(session, content, K256 - 100, K256 + 100, total);
    EXPECT_EQ(c2.Header("range"), "bytes=0-524287");
    EXPECT_EQ(Status(session, total).Header("range"), "bytes=0-524287");

    // The 1000-byte tail reaches the declared total, so the session finishes with 200 and the file
    // resource rather than 308.
    auto last = PutChunk(session, content, 2 * K256, 1000, total);
    ASSERT_EQ(last.Status, 200) << last.Body;
    TJson f = last.Json();
    EXPECT_EQ(f["name"], "big.bin");
    EXPECT_EQ(f["size"], total);
    EXPECT_EQ(f["md5Checksum"], Md5Hex(content));
    EXPECT_EQ(f.size(), 4u); // the fields of the start request shape the answer

    // After completion a status query answers with the resource.
    auto done = Status(session, total);
    EXPECT_EQ(done.Status, 200);
    EXPECT_EQ(done.Json()["id"], f["id"]);
    EXPECT_EQ(Drive("GET", "/drive/v3/files/" + f["id"].get<std::string>() + "?alt=media").Body, content);
}

// The metadata of a session start must be declared as JSON, and a session address takes PUT only;
// the lenient policies lift both.
TEST_F(DriveUploadTest, SessionStartSaysJsonAndSessionsTakePutOnly) {
    const std::string meta = TJson({{"name", "typed.bin"}}).dump();
    // Table of session starts: the Content-Type to send, the body, the policies to apply (null
    // keeps the current ones) and the expected status.
    const struct {
        const char* Title;
        std::string ContentType;
        std::string Body;
        TJson Policies;
        long Status;
    } starts[] = {
        {"JSON metadata", "application/json; charset=UTF-8", meta, nullptr, 200},
        {"metadata as text", "text/plain", meta, nullptr, 400},
        {"metadata without a type", "", meta, nullptr, 400},
        {"no metadata needs no type", "", "", nullptr, 200},
        {"lenient: any type", "text/plain", meta, {{"checkContentType", false}}, 200},
    };
    for (const auto& c : starts) {
        SCOPED_TRACE(c.Title);
        if (!c.Policies.is_null())
            Emu->SetPolicies(c.Policies);
        auto r =
            EmuHttp("POST", Url("/upload/drive/v3/files?uploadType=resumable"), c.Body,
                    {Bearer(), c.ContentType.empty() ? "Content-Type:" : "Content-Type: " + c.ContentType});
        EXPECT_EQ(r.Status, c.Status) << r.Body;
        if (r.Status == 400) {
            // A refused metadata type is reported with the reason badContent.
            EXPECT_EQ(r.Json()["error"]["errors"][0]["reason"], "badContent");
        }
        // Runs after every case, so a lenient policy set for one start does not carry over to the
        // next.
        Emu->SetPolicies({{"lenient", false}});
    }

    const std::string content = Bytes(1000);
    const std::string session = StartSession("put-only.bin", 1000);
    // Every method except PUT gets 405 on a session address. GET goes without a body; the others
    // send the first 10 bytes.
    for (const char* method : {"POST", "PATCH", "GET", "DELETE"}) {
        auto r = EmuHttp(method, session, method == std::string("GET") ? "" : content.substr(0, 10),
                         {"Content-Range: bytes 0-9/1000"});
        EXPECT_EQ(r.Status, 405) << method;
    }
    EXPECT_EQ(Status(session, "1000").Header("range"), ""); // nothing was taken
    // With sessionPutOnly off, a POST holding all 1000 bytes completes the session in one request.
    Emu->SetPolicies({{"sessionPutOnly", false}});
    auto post = EmuHttp("POST", session, content, {"Content-Range: bytes 0-999/1000"});
    EXPECT_EQ(post.Status, 200) << post.Body;
    EXPECT_EQ(post.Json()["md5Checksum"], Md5Hex(content));
}

TEST_F(DriveUploadTest, UnalignedChunkIsCutToA256KiBMultiple) {
    const std::string content = Bytes(3 * K256);
    const std::string total = std::to_string(content.size());
    std::string session = StartSession("cut.bin", -1);
    // The length is undeclared and the total is "*". A 267144-byte chunk (K256+5000) is cut to
    // 262144 stored bytes, and the extra 5000 are dropped.
    auto r = PutChunk(session, content, 0, K256 + 5000, "*");
    EXPECT_EQ(r.Status, 308);
    EXPECT_EQ(r.Header("range"), "bytes=0-262143");
    // The next chunk starts at the reported end and names the real total for the first time. It
    // ends at the last byte, so the session completes.
    r = PutChunk(session, content, K256, 2 * K256, total);
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Json()["md5Checksum"], Md5Hex(content));
}

TEST_F(DriveUploadTest, WholeFileInOnePutAndContentUpdateKeepsRevision) {
    std::string id = UploadSmall("doc.txt", "first")["id"];
    // Update session for the existing id; the declared length 6 is the size of "second".
    std::string session = StartSession("", 6, nullptr, id);
    // A PUT with no Content-Range carries the whole file at once and completes the session.
    auto r = EmuHttp("PUT", session, "second", {});
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Json()["id"], id);
    EXPECT_EQ(r.Json()["name"], "doc.txt");
    EXPECT_EQ(r.Json()["md5Checksum"], Md5Hex("second"));
    auto revs =
        Drive("GET", "/drive/v3/files/" + id + "/revisions?fields=" + Q("revisions(id,md5Checksum)")).Json();
    // The content update adds a second revision and keeps the first, which still has the checksum
    // of "first".
    ASSERT_EQ(revs["revisions"].size(), 2u);
    EXPECT_EQ(revs["revisions"][0]["md5Checksum"], Md5Hex("first"));

    long long status = 0;
    // An update session for an unknown file id fails at start with 404, and no session address is
    // returned.
    StartSession("", 6, &status, "1missing");
    EXPECT_EQ(status, 404);
}

TEST_F(DriveUploadTest, ExpiredSessionAnswers404) {
    std::string session = StartSession("x", 10);
    // The expireSession fault ends the open session: both a status query and a data PUT then get
    // 404.
    Emu->InjectFault({{"kind", "expireSession"}});
    EXPECT_EQ(Status(session, "10").Status, 404);
    EXPECT_EQ(EmuHttp("PUT", session, "0123456789", {"Content-Range: bytes 0-9/10"}).Status, 404);
}

TEST_F(DriveUploadTest, StorageQuotaExceeded) {
    Emu->SetQuota(kEmulatorDriveUser, 1000, 0);
    // Shared check: a quota refusal is 403 with reason storageQuotaExceeded in domain usageLimits.
    auto check = [](const TEmuHttpReply& r, const char* what) {
        EXPECT_EQ(r.Status, 403) << what;
        EXPECT_EQ(r.Json()["error"]["errors"][0]["reason"], "storageQuotaExceeded") << what;
        EXPECT_EQ(r.Json()["error"]["errors"][0]["domain"], "usageLimits") << what;
    };
    long long status = 0;
    // With a declared length of 2000 bytes, the quota refusal comes at session start, before any
    // content is sent.
    std::string body = StartSession("big", 2000, &status);
    EXPECT_EQ(status, 403) << body;
    EXPECT_NE(body.find("storageQuotaExceeded"), std::string::npos);

    // Without a declared length the final chunk is refused, and the session is dead.
    std::string session = StartSession("big", -1);
    const std::string content = Bytes(2000);
    // This single chunk reaches the total, so it is the final one, and the quota check refuses it
    // there.
    check(PutChunk(session, content, 0, 2000, "2000"), "final chunk");
    EXPECT_EQ(Status(session, "2000").Status, 404);

    check(EmuHttp("POST", Url("/upload/drive/v3/files?uploadType=media"), content,
                  {Bearer(), "Content-Type: application/octet-stream"}),
          "media upload");
    // None of the refused uploads left a file behind.
    EXPECT_EQ(Emu->DriveFiles().size(), 0u);
}

TEST_F(DriveUploadTest, ChunkStatusFaultsLeaveTheSessionUsable) {
    const std::string content = Bytes(2 * K256);
    const std::string total = std::to_string(content.size());
    struct Case {
        int Status;
        std::string Reason;
    };
    for (const Case& c :
         std::vector<Case>{{503, "backendError"}, {429, "rateLimitExceeded"}, {403, "rateLimitExceeded"}}) {
        std::string session = StartSession("f", static_cast<long long>(content.size()));
        // The fault has count 2: the next two chunk PUTs get the injected status, and later
        // requests run normally.
        Emu->InjectFault({{"kind", "chunkStatus"}, {"status", c.Status}, {"count", 2}});
        for (int i = 0; i < 2; ++i) {
            auto r = PutChunk(session, content, 0, K256, total);
            EXPECT_EQ(r.Status, c.Status);
            EXPECT_EQ(r.Json()["error"]["errors"][0]["reason"], c.Reason);
        }
        EXPECT_EQ(Status(session, total).Header("range"), ""); // nothing was stored
        // The same session then takes the first block and the final one and completes at 524288
        // bytes.
        EXPECT_EQ(PutChunk(session, content, 0, K256, total).Status, 308);
        EXPECT_EQ(PutChunk(session, content, K256, K256, total).Status, 200);
    }
}

TEST_F(DriveUploadTest, DroppedConnectionKeepsAnAlignedPrefix) {
    struct Case {
        size_t Blocks;     // content size in 256 KiB blocks; the first PUT sends all but the last
        size_t DropAfter;  // body bytes read before the drop
        size_t KeptBlocks; // what the session holds afterwards
    };
    // The second case drops late in a body larger than the socket buffers: the client must see the
    // connection reset, not wait for an answer until it gives up.
    for (const Case& c : std::vector<Case>{{4, K256 + 1000, 1}, {64, 40 * K256 + 5, 40}}) {
        // First case: 4 blocks, so the PUT sends 786432 bytes. It drops after 263144, and one
        // whole block (262144) is kept. Second case: 40*262144+5 bytes read before the drop, so 40
        // blocks stay (range end 10485759).
        SCOPED_TRACE(c.Blocks);
        const std::string content = Bytes(c.Blocks * K256);
        const std::string total = std::to_string(content.size());
        std::string session = StartSession("drop", static_cast<long long>(content.size()));
        // afterBytes counts request body bytes read by the emulator before it closes the
        // connection.
        Emu->InjectFault({{"kind", "dropConnection"}, {"afterBytes", static_cast<long long>(c.DropAfter)}});
        auto r = PutChunk(session, content, 0, (c.Blocks - 1) * K256, total);
        // Status 0 means no HTTP reply came. A non-zero curl code that is not a timeout shows the
        // client saw the reset rather than waiting.
        EXPECT_EQ(r.Status, 0) << "the connection should drop, got " << r.Status;
        EXPECT_NE(r.CurlCode, 0);
        EXPECT_NE(r.CurlCode, CURLE_OPERATION_TIMEDOUT) << r.CurlError;
        EXPECT_EQ(Emu->RequestLog().back()["status"], 0) << Emu->RequestLog().dump(); // logged as dropped
        auto st = Status(session, total);
        EXPECT_EQ(st.Status, 308);
        EXPECT_EQ(st.Header("range"), "bytes=0-" + std::to_string(c.KeptBlocks * K256 - 1));
        // Resumes from the kept boundary to the end of the content; in the first case that is
        // 786432 bytes starting at offset 262144.
        auto rest = PutChunk(session, content, c.KeptBlocks * K256, (c.Blocks - c.KeptBlocks) * K256, total);
        ASSERT_EQ(rest.Status, 200) << rest.Body;
        EXPECT_EQ(rest.Json()["md5Checksum"], Md5Hex(content));
    }
}

TEST_F(DriveUploadTest, SessionSurvivesARestart) {
    const std::string content = Bytes(5 * K256 + 77);
    const std::string total = std::to_string(content.size());
    std::string session = StartSession("restart", static_cast<long long>(content.size()));
    // Three blocks, 786432 bytes, are stored before the restart. The Range of 0-786431 afterwards
    // shows the session and its bytes survive it.
    ASSERT_EQ(PutChunk(session, content, 0, 3 * K256, total).Status, 308);
    Emu->Restart();
    EXPECT_EQ(Status(session, total).Header("range"), "bytes=0-786431");
    // Content is 5*262144+77 = 1310797 bytes, so the final chunk is 524365 bytes.
    auto last = PutChunk(session, content, 3 * K256, content.size() - 3 * K256, total);
    ASSERT_EQ(last.Status, 200) << last.Body;
    EXPECT_EQ(last.Json()["md5Checksum"], Md5Hex(content));
}

TEST_F(DriveUploadTest, ShortRangeFaultMakesTheClientResend) {
    const std::string content = Bytes(3 * K256 - 10);
    const std::string total = std::to_string(content.size());
    std::string session = StartSession("short", static_cast<long long>(content.size()));
    ASSERT_EQ(PutChunk(session, content, 0, K256, total).Header("range"), "bytes=0-262143");
    Emu->InjectFault({{"kind", "shortRange"}});
    // The shortRange fault makes the emulator report a shorter stored range than the chunk
    // covered. The client must resend from the reported end, as the next PUT does.
    auto r = PutChunk(session, content, K256, K256, total);
    EXPECT_EQ(r.Status, 308);
    EXPECT_EQ(r.Header("range"), "bytes=0-262143"); // less than the 524288 bytes sent
    EXPECT_EQ(PutChunk(session, content, K256, K256, total).Header("range"), "bytes=0-524287");
    // Content is 3*262144-10 = 786422 bytes, so this last chunk is 262134 bytes.
    auto last = PutChunk(session, content, 2 * K256, content.size() - 2 * K256, total);
    ASSERT_EQ(last.Status, 200);
    EXPECT_EQ(last.Json()["md5Checksum"], Md5Hex(content));
}

TEST_F(DriveUploadTest, StatusFaultOnSessionStartAndRequestLog) {
    // Cleared first so that index 0 of the log below is this test's first request.
    Emu->ClearRequestLog();
    // The fault answers 503 to two POSTs on the upload path and lets the third through.
    Emu->InjectFault({{"kind", "status"},
                      {"status", 503},
                      {"count", 2},
                      {"method", "POST"},
                      {"path", "/upload/drive/v3/files"}});
    long long status = 0;
    StartSession("a", 1, &status);
    EXPECT_EQ(status, 503);
    StartSession("a", 1, &status);
    EXPECT_EQ(status, 503);
    std::string session = StartSession("a", 1, &status);
    EXPECT_EQ(status, 200);
    // The session declared length 1, so the single byte completes it with 200.
    EXPECT_EQ(EmuHttp("PUT", session, "z", {"Content-Range: bytes 0-0/1"}).Status, 200);

    // The count includes the two requests that got the injected 503.
    EXPECT_EQ(Emu->CountRequests("POST", "/upload/drive/v3/files"), 3);
    TJson log = Emu->RequestLog();
    // Four entries in order: three session starts and the completing PUT. Requests refused by an
    // injected fault are logged with that status.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0]["status"], 503);
    EXPECT_EQ(log[2]["status"], 200);
    // The log keeps the query string apart from the path, so uploadType shows up only under
    // "query".
    EXPECT_NE(log[2]["query"].get<std::string>().find("uploadType=resumable"), std::string::npos);
    EXPECT_EQ(log[3]["method"], "PUT");
}

} // namespace
} // namespace vaultrix::test
