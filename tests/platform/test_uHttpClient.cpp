/*
 * Tests the HTTP client against local servers and its pure helpers. It covers secret redaction in
 * logged text, the rule that plain http may go only to loopback, endpoint overrides and URL
 * encoding, bodies from files or memory with answers kept in memory or a file, and redirect
 * handling. Failures raise EHttpError, whose temporary, timed-out and too-large flags decide
 * whether ExecuteWithRetry asks again. Limits per request kind cap size, time and slow transfer,
 * and scoped overrides shrink them so endless or dribbling answers end within seconds.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "foundation/uHttpRetry.h"
#include "platform/uCloudEndpoints.h"
#include "platform/uCrypto.h"
#include "platform/uHttpClient.h"
#include "support/TestSupport.h"
#include "support/uLocalHttpServer.h"

using namespace vaultrix;

using TLocalServer = test::TLocalHttpServer;

// Each secret form is masked to *** while the key, the surrounding punctuation and other fields
// stay, even with escaped quotes in a JSON value or URL-encoded form values.
TEST(HttpClient, RedactsSecretsInEveryForm) {
    struct TCase {
        const char* In;
        const char* Out;
    } cases[] = {
        {"Authorization: Bearer ya29.secret", "Authorization: Bearer ***"},
        {"{\"access_token\":\"ya29.abc\",\"expires_in\":3599}",
         "{\"access_token\":\"***\",\"expires_in\":3599}"},
        {"{\"refresh_token\": \"1//0g\\\"x\"}", "{\"refresh_token\": \"***\"}"},
        {"client_id=abc&client_secret=s3cr3t&refresh_token=1%2F%2F0g&grant_type=refresh_token",
         "client_id=abc&client_secret=***&refresh_token=***&grant_type=refresh_token"},
        {"https://db.example/x.json?auth=ID.TOKEN&print=silent",
         "https://db.example/x.json?auth=***&print=silent"},
        {"{\"email\":\"a@b\",\"password\":\"hunter2\"}", "{\"email\":\"a@b\",\"password\":\"***\"}"},
        {"code_verifier=abc&code=xyz", "code_verifier=***&code=xyz"},
        {"nothing secret here", "nothing secret here"},
    };
    // code_verifier is masked but the plain code key beside it is not, so keys match by their
    // whole name.
    for (const auto& c : cases)
        EXPECT_EQ(RedactSecrets(c.In), c.Out) << c.In;
}

TEST(HttpClient, PlainHttpOnlyForLoopback) {
    for (const char* ok :
         {"http://127.0.0.1:8080/x", "http://127.9.8.7/", "http://localhost:1/a", "http://[::1]:5/",
          "https://www.googleapis.com/drive/v3/files", "HTTPS://example.com"})
        EXPECT_NO_THROW(CheckUrlAllowed(ok)) << ok;
    for (const char* bad : {"http://example.com/", "http://10.0.0.1/", "http://128.0.0.1/",
                            "ftp://127.0.0.1/", "file:///etc/passwd", "not an address", ""}) {
        try {
            CheckUrlAllowed(bad);
            ADD_FAILURE() << bad;
        } catch (const EHttpError& e) {
            EXPECT_FALSE(e.IsTemporary()) << bad;
        }
    }
    THttpClient http;
    EXPECT_THROW(http.Get("http://example.com/"), EHttpError); // refused before any network use
}

TEST(HttpClient, EndpointsHonourOverridesAndEncode) {
    test::TScopedEnv api("VAULTRIX_GOOGLE_API_URL");
    EXPECT_EQ(GoogleApiBaseUrl(), "https://www.googleapis.com");
    EXPECT_EQ(GoogleOAuthAuthorizeUrl(), "https://accounts.google.com/o/oauth2/v2/auth");
    setenv("VAULTRIX_GOOGLE_API_URL", "http://127.0.0.1:9/", 1);
    // The override's trailing slash is dropped from the base URL.
    EXPECT_EQ(GoogleApiBaseUrl(), "http://127.0.0.1:9");
    unsetenv("VAULTRIX_GOOGLE_API_URL");
    // Spaces become %20, reserved characters are escaped, ~ stays as it is, and ç is sent as its
    // two UTF-8 bytes.
    EXPECT_EQ(UrlEncode("a b/'c'=ç~"), "a%20b%2F%27c%27%3D%C3%A7~");
    EXPECT_EQ(UrlDecode("4%2F0Ab%20c"), "4/0Ab c");
    EXPECT_EQ(BuildFormBody({{"a", "1 2"}, {"b", "x&y"}}), "a=1%202&b=x%26y");
}

TEST(HttpClient, SendsHeadersAndBodiesAndReadsAnswers) {
    TLocalServer srv;
    // The echo handler returns the body and reports the method, one request header and the
    // client's port in answer headers.
    srv.Server().Patch("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Method", req.method);
        res.set_header("X-Got-Header", req.get_header_value("X-Test"));
        res.set_header("X-Remote-Port", std::to_string(req.remote_port));
        res.set_content(req.body, "application/octet-stream");
    });
    test::TTempDir dir;
    std::string data;
    // 300000 bytes of a repeating alphabet, so a shifted or shortened range changes the content.
    for (int i = 0; i < 300000; ++i)
        data += static_cast<char>('a' + i % 26);
    test::WriteAll(dir.File("src.bin"), data);

    THttpClient http;
    // A file range, observed byte by byte as it is sent.
    THttpRequest req;
    req.Method = "PATCH";
    req.Url = srv.Url("/echo");
    req.AddHeader("X-Test", "v1");
    // Sends 200000 bytes of the file from offset 1000. OnBodyRead sees each piece as it goes, so
    // its count and MD5 must match exactly that slice.
    req.SetBodyFile(dir.File("src.bin"), 1000, 200000);
    TMd5 seen;
    long long seenBytes = 0;
    req.OnBodyRead = [&](const char* p, size_t n) {
        seen.Update(p, n), seenBytes += static_cast<long long>(n);
    };
    THttpResponse r1 = http.Execute(req);
    EXPECT_EQ(r1.Status, 200);
    // Header lookup ignores case.
    EXPECT_EQ(r1.Header("x-method"), "PATCH");
    EXPECT_EQ(r1.Header("X-GOT-HEADER"), "v1");
    EXPECT_EQ(r1.Body, data.substr(1000, 200000));
    EXPECT_EQ(seenBytes, 200000);
    EXPECT_EQ(seen.FinalHex(), Md5Hex(data.substr(1000, 200000)));

    // Memory view, streamed into a file; the same connection serves the second request.
    THttpRequest req2;
    req2.Method = "PATCH";
    req2.Url = srv.Url("/echo");
    req2.SetBodyView(data.data(), data.size());
    // With a ResponseFile, a successful body goes to the file, leaving Body empty and BodyBytes as
    // the byte count.
    req2.ResponseFile = dir.File("out.bin");
    THttpResponse r2 = http.Execute(req2);
    EXPECT_EQ(r2.Status, 200);
    EXPECT_TRUE(r2.Body.empty());
    EXPECT_EQ(r2.BodyBytes, static_cast<long long>(data.size()));
    EXPECT_EQ(test::ReadAll(dir.File("out.bin")), data);
    // Equal client ports show that the second request reused the first connection.
    EXPECT_EQ(r1.Header("X-Remote-Port"), r2.Header("X-Remote-Port"));
}

TEST(HttpClient, ErrorAnswerStaysInMemoryAndLeavesNoFile) {
    TLocalServer srv;
    srv.Server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("{\"error\":{\"code\":404}}", "application/json");
    });
    test::TTempDir dir;
    THttpClient http;
    THttpRequest req;
    req.Url = srv.Url("/missing");
    // A 404 body stays in Body and the file is never created, so a failed download leaves nothing
    // behind.
    req.ResponseFile = dir.File("never.bin");
    THttpResponse r = http.Execute(req);
    EXPECT_EQ(r.Status, 404);
    EXPECT_EQ(r.Body, "{\"error\":{\"code\":404}}");
    EXPECT_FALSE(std::filesystem::exists(dir.File("never.bin")));
}

TEST(HttpClient, FollowsRedirectsWithinTheRules) {
    TLocalServer srv;
    // A different host name for the same server makes the redirect target another host to the
    // client.
    const std::string other = srv.Url("/final", "localhost");
    srv.Server().Get("/hop",
                     [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other, 302); });
    srv.Server().Post("/keep", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(srv.Url("/final"), 307);
    });
    srv.Server().Get("/away", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://example.com/x", 302);
    });
    auto final = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.method + "|" + req.get_header_value("Authorization") + "|" + req.body,
                        "text/plain");
    };
    srv.Server().Get("/final", final);
    srv.Server().Post("/final", final);

    THttpClient http;
    // Another host: the credential is not carried along.
    THttpResponse r1 = http.Get(srv.Url("/hop"), {{"Authorization", "Bearer T"}});
    EXPECT_EQ(r1.Status, 200);
    EXPECT_EQ(r1.Body, "GET||");
    // 307 keeps method and body; same host keeps the header.
    THttpResponse r2 = http.Send("POST", srv.Url("/keep"), {{"Authorization", "Bearer T"}}, "payload");
    EXPECT_EQ(r2.Body, "POST|Bearer T|payload");
    // A redirect to plain http elsewhere is refused.
    EXPECT_THROW(http.Get(srv.Url("/away")), EHttpError);
    // Without following, the 302 itself comes back.
    http.SetFollowRedirects(false);
    EXPECT_EQ(http.Get(srv.Url("/hop")).Status, 302);
}

TEST(HttpClient, TransportFailuresAreTemporary) {
    TLocalServer srv;
    srv.Server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        res.set_content("late", "text/plain");
    });
    srv.Server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
        // The provider promises 1000000 bytes but stops after 100000, so the connection ends in
        // the middle of the answer.
        res.set_content_provider(1000000, "application/octet-stream",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= 100000)
                                         return false; // drop the connection
                                     std::string block(50000, 'x');
                                     sink.write(block.data(), block.size());
                                     return true;
                                 });
    });
    test::TTempDir dir;
    THttpClient http;
    // The 800 ms response limit is well under the 2.5 s the slow handler waits.
    http.SetResponseTimeoutMs(800);
    // expectTemporary fails the test if Execute returns. Otherwise it checks that the error is
    // temporary, the kind a retry may repeat.
    auto expectTemporary = [&](const THttpRequest& req) {
        try {
            http.Execute(req);
            ADD_FAILURE() << req.Url;
        } catch (const EHttpError& e) {
            EXPECT_TRUE(e.IsTemporary()) << e.what();
        }
    };
    THttpRequest slow;
    slow.Url = srv.Url("/slow");
    expectTemporary(slow);
    THttpRequest cut;
    cut.Url = srv.Url("/cut");
    cut.ResponseFile = dir.File("cut.bin");
    expectTemporary(cut);
    THttpRequest refused;
    // Nothing is expected to listen on loopback port 1, so the connection is refused.
    refused.Url = "http://127.0.0.1:1/";
    expectTemporary(refused);
}

TEST(HttpClient, RedactionSurvivesHostileTextAndStaysShort) {
    const std::string cut = kRedactCutMarker;
    // Each case stresses the scanner with huge runs of one character, secrets that never close,
    // keys at the very end, and a secret or a UTF-8 letter split by the length limit. Secret, when
    // set, must not survive.
    struct TCase {
        const char* Name;
        std::string In;
        std::string Secret; // must not be in the result
    } cases[] = {
        {"1 MB of one letter", std::string(1 << 20, 'a'), ""},
        {"1 MB of quotes", std::string(1 << 20, '"'), ""},
        {"1 MB of backslashes in a secret", "{\"password\":\"" + std::string(1 << 20, '\\'), "\\\\\\\\"},
        {"100 KB JSON error answer of the token endpoint",
         "{\"access_token\":\"ya29.SECRET\",\"error_description\":\"" + std::string(100 * 1024, 'x') + "\"}",
         "ya29.SECRET"},
        {"repeated header names",
         [] {
             std::string s;
             while (s.size() < 200000)
                 s += "Authorization Authorization:";
             return s;
         }(),
         ""},
        {"unterminated JSON secret", "{\"refresh_token\":\"1//0gSECRET", "1//0gSECRET"},
        {"unterminated escaped secret", "{\"id_token\": \"eyJ\\\"SECRET", "SECRET"},
        {"secret cut by the length limit",
         std::string(kRedactKeepBytes - 20, 'x') + "&client_secret=" + std::string(100, 'S'), "SSSSS"},
        {"form key at the end", "grant_type=refresh_token&refresh_token=", ""},
        {"JSON key at the end", "{\"password\":", ""},
        {"header at the end", "Authorization:", ""},
        {"header in JSON", "{\"Authorization\":\"Bearer ya29.SECRET\"}", "ya29.SECRET"},
        {"half a UTF-8 letter at the cut", std::string(kRedactKeepBytes - 1, 'x') + "\xC3\xA7" + "tail", ""},
    };
    for (const auto& c : cases) {
        const std::string out = RedactSecrets(c.In);
        // Output stays within kRedactKeepBytes plus the cut marker and a small slack. It ends with
        // the marker exactly when the input was longer than kRedactKeepBytes.
        EXPECT_LE(out.size(), kRedactKeepBytes + cut.size() + 16) << c.Name;
        if (!c.Secret.empty()) {
            EXPECT_EQ(out.find(c.Secret), std::string::npos) << c.Name << ": " << out.substr(0, 200);
        }
        const bool long_ = c.In.size() > kRedactKeepBytes;
        EXPECT_EQ(out.size() >= cut.size() && out.compare(out.size() - cut.size(), cut.size(), cut) == 0,
                  long_)
            << c.Name;
    }
    // An escaped quote does not end the password value, and an empty form value is still marked as
    // redacted.
    EXPECT_EQ(RedactSecrets("{\"password\":\"a\\\"b\",\"x\":1}"), "{\"password\":\"***\",\"x\":1}");
    EXPECT_EQ(RedactSecrets("a=1&password=&b=2"), "a=1&password=***&b=2");
}

namespace {

// Answers that never end: fast, slowly, or one byte now and then.
void AddEndlessAnswers(httplib::Server& server) {
    // endless builds a handler that streams block bytes of z per chunk, pausing between chunks,
    // for ever. A status query parameter sets the answer's status first.
    auto endless = [](size_t block, int pauseMs) {
        return [block, pauseMs](const httplib::Request& req, httplib::Response& res) {
            if (req.has_param("status"))
                res.status = std::stoi(req.get_param_value("status"));
            res.set_chunked_content_provider(
                "application/octet-stream", [block, pauseMs](size_t, httplib::DataSink& sink) {
                    if (pauseMs > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
                    const std::string data(block, 'z');
                    return sink.write(data.data(), data.size());
                });
        };
    };
    server.Get("/endless", endless(65536, 0));
    server.Get("/steady", endless(2048, 50)); // about 40 KB/s, for ever
    // One byte every 300 ms keeps the connection alive without ever finishing.
    server.Get("/dribble", endless(1, 300));
}

} // namespace

// A server that sends for ever, or keeps a request alive with a byte now and then, is cut within
// the limits of the request's kind; a too large answer is not asked again, a slow one is.
TEST(HttpClient, EndlessAndDribblingAnswersAreCut) {
    TLocalServer srv;
    AddEndlessAnswers(srv.Server());
    test::TTempDir dir;
    // These limits replace those of the Api and Download kinds while the scoped objects live, so
    // each case ends in seconds.
    const THttpLimits small{256 * 1024, 1500, 0, 200, 1, true};
    TScopedHttpLimits api(THttpRequestKind::Api, small);
    TScopedHttpLimits download(THttpRequestKind::Download, small);
    struct TCase {
        const char* Name;
        const char* Path;
        THttpRequestKind Kind;
        long long Cap; // the request's own cap (0: the kind's)
        bool ToFile;
        bool TooLarge;
    } cases[] = {
        {"endless answer in memory", "/endless", THttpRequestKind::Api, 0, false, true},
        {"endless error answer", "/endless?status=500", THttpRequestKind::Api, 0, false, true},
        {"endless error answer of a download", "/endless?status=503", THttpRequestKind::Download, 100000,
         true, true},
        {"download larger than listed", "/endless", THttpRequestKind::Download, 100000, true, true},
        {"answer that never finishes", "/steady", THttpRequestKind::Api, 64 * 1048576, false, false},
        {"one byte now and then", "/dribble", THttpRequestKind::Api, 0, false, false},
        {"download one byte now and then", "/dribble", THttpRequestKind::Download, 100000, true, false},
    };
    for (const auto& c : cases) {
        THttpClient http;
        THttpRequest req;
        req.Kind = c.Kind;
        req.Url = srv.Url(c.Path);
        req.MaxResponseBytes = c.Cap;
        if (c.ToFile)
            req.ResponseFile = dir.File("answer.bin");
        int attempts = 0;
        // At most two attempts, with a sleep that returns at once. Too-large errors are not
        // temporary and so are tried once, while timeouts are tried twice.
        TRetryPolicy policy;
        policy.MaxAttempts = 2;
        policy.Sleep = [](long long) { return false; };
        const auto start = std::chrono::steady_clock::now();
        try {
            ExecuteWithRetry(
                [&] {
                    ++attempts;
                    return http.Execute(req);
                },
                policy, c.Name);
            ADD_FAILURE() << c.Name << ": no error";
        } catch (const EHttpError& e) {
            EXPECT_EQ(e.IsTooLarge(), c.TooLarge) << c.Name << ": " << e.what();
            EXPECT_EQ(e.IsTimedOut(), !c.TooLarge) << c.Name << ": " << e.what();
            EXPECT_EQ(e.IsTemporary(), !c.TooLarge) << c.Name;
            EXPECT_EQ(attempts, c.TooLarge ? 1 : 2) << c.Name;
            // The message carries the phrase for its class of failure.
            EXPECT_NE(std::string(e.what()).find(c.TooLarge ? "cok buyuk" : "zaman asimi"), std::string::npos)
                << e.what();
        }
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
                .count();
        // Both attempts together must end well within 12 seconds.
        EXPECT_LT(seconds, 12) << c.Name;
        // A partial download file may remain, but never beyond the request's cap.
        if (c.ToFile && std::filesystem::exists(dir.File("answer.bin"))) {
            EXPECT_LE(static_cast<long long>(std::filesystem::file_size(dir.File("answer.bin"))), c.Cap)
                << c.Name;
        }
    }
}

TEST(HttpClient, EveryKindHasACapADeadlineAndALowSpeedLimit) {
    for (auto kind : {THttpRequestKind::Api, THttpRequestKind::Token, THttpRequestKind::DatabaseRead,
                      THttpRequestKind::Download, THttpRequestKind::Upload, THttpRequestKind::UpdateFile}) {
        const THttpLimits l = HttpLimits(kind);
        EXPECT_GT(l.DeadlineMs, 0);
        EXPECT_GT(l.LowSpeedBytesPerSec, 0);
        EXPECT_GT(l.LowSpeedSeconds, 0);
        // A download is capped by the size its caller knows; everything else by the kind.
        EXPECT_EQ(l.MaxResponseBytes > 0, kind != THttpRequestKind::Download);
    }
    EXPECT_FALSE(HttpLimits(THttpRequestKind::Token).FollowRedirects);
    THttpClient http;
    THttpRequest req;
    req.Kind = THttpRequestKind::Download;
    req.Url = "http://127.0.0.1:1/";
    // A download that names no size cap is refused before sending, with a lasting error rather
    // than a temporary one.
    try {
        http.Execute(req);
        ADD_FAILURE() << "a download without a size limit was sent";
    } catch (const EHttpError& e) {
        EXPECT_FALSE(e.IsTemporary());
    }
}

namespace {

// What a server got: method, Authorization, body and query of each request.
struct TRecorded {
    // Server handlers may run on other threads, so each record is added under the mutex.
    std::mutex Lock;
    std::vector<std::string> Requests;
    void Add(const httplib::Request& req) {
        std::lock_guard<std::mutex> guard(Lock);
        std::string query;
        for (const auto& [name, value] : req.params)
            query += name + "=" + value + ";";
        // Each record reads method|Authorization|body|query, with every query pair written as
        // name=value;.
        Requests.push_back(req.method + "|" + req.get_header_value("Authorization") + "|" + req.body + "|" +
                           query);
    }
};

} // namespace

// A redirect to another port (another server) gets neither the body nor the credentials; token
// and sign-in requests are not redirected at all.
TEST(HttpClient, RedirectsElsewhereLoseBodyAndCredentials) {
    TLocalServer other;
    TRecorded seen;
    // The other server records what it got for each method and answers with plain text.
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
        seen.Add(req);
        res.set_content("elsewhere", "text/plain");
    };
    other.Server().Get("/x", record);
    other.Server().Post("/x", record);
    other.Server().Put("/x", record);
    TLocalServer srv;
    const std::string target = other.Url("/x");
    for (const char* code : {"302", "307", "308"}) {
        auto redirect = [&, code](const httplib::Request&, httplib::Response& res) {
            // The target URL carries an auth query value, which the expected records show is
            // dropped while print=silent is kept.
            res.set_redirect(target + "?auth=ID.TOKEN&print=silent", std::stoi(code));
        };
        srv.Server().Get(std::string("/r") + code, redirect);
        srv.Server().Post(std::string("/r") + code, redirect);
        srv.Server().Put(std::string("/r") + code, redirect);
    }
    struct TCase {
        const char* Method;
        const char* Path;
        THttpRequestKind Kind;
        const char* Seen; // what the other server got; empty: not asked
        int Status;
    } cases[] = {
        {"GET", "/r302?auth=ID.TOKEN", THttpRequestKind::Api, "GET|||print=silent;", 200},
        {"POST", "/r307", THttpRequestKind::Api, "POST|||print=silent;", 200},
        {"PUT", "/r308", THttpRequestKind::DatabaseRead, "PUT|||print=silent;", 200},
        {"POST", "/r307", THttpRequestKind::Token, "", 307},
        {"POST", "/r302", THttpRequestKind::Token, "", 302},
    };
    // Even 307 and 308, which keep the method, arrive at the other server without the body, the
    // Authorization header or the auth query. Token requests get the redirect status back, and the
    // other server is never asked.
    for (const auto& c : cases) {
        // The recorder is shared by all cases, so it is emptied before each one.
        seen.Requests.clear();
        THttpClient http;
        THttpRequest req;
        req.Method = c.Method;
        req.Kind = c.Kind;
        req.Url = srv.Url(c.Path);
        req.AddHeader("Authorization", "Bearer SECRET");
        req.SetBody("password=hunter2");
        THttpResponse resp = http.Execute(req);
        EXPECT_EQ(resp.Status, c.Status) << c.Method << " " << c.Path;
        // An empty Seen means no request at all is expected.
        const std::vector<std::string> expected =
            c.Seen[0] ? std::vector<std::string>{c.Seen} : std::vector<std::string>{};
        EXPECT_EQ(seen.Requests, expected) << c.Method << " " << c.Path;
    }
}

// A proxy named by the environment never sees a request to this machine (it may carry the
// service password).
TEST(HttpClient, LoopbackRequestsBypassTheProxy) {
    // A non-blocking listening socket on a kernel-chosen loopback port serves as the proxy. It
    // never answers, and accept shows whether anyone connected.
    int proxy = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(proxy, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(proxy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(proxy, 8), 0);
    // The port was 0 at bind, so getsockname reads back the one the kernel chose.
    socklen_t len = sizeof addr;
    ::getsockname(proxy, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    TLocalServer srv;
    srv.Server().Post("/login", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "text/plain");
    });
    // Every proxy variable names the socket and no_proxy is empty, so only the client's own
    // loopback rule can bypass it.
    test::TScopedEnv e1("http_proxy", proxyUrl), e2("HTTP_PROXY", proxyUrl), e3("https_proxy", proxyUrl),
        e4("HTTPS_PROXY", proxyUrl), e5("ALL_PROXY", proxyUrl), e6("all_proxy", proxyUrl), e7("no_proxy", ""),
        e8("NO_PROXY", "");
    // Overridden Token limits keep each attempt short.
    TScopedHttpLimits quick(THttpRequestKind::Token, {65536, 3000, 0, 1, 2, false});
    for (const char* host : {"127.0.0.1", "localhost", "127.0.0.2"}) {
        THttpClient http;
        THttpRequest req;
        req.Method = "POST";
        req.Kind = THttpRequestKind::Token;
        req.Url = srv.Url("/login", host);
        req.SetBody("{\"password\":\"Emu1ator5ervice\"}");
        try {
            EXPECT_EQ(http.Execute(req).Status, 200) << host;
        } catch (const EHttpError& e) {
            if (std::string(host) != "127.0.0.2") // the test server may listen on 127.0.0.1 only
                ADD_FAILURE() << host << ": " << e.what();
        }
        // The socket is non-blocking, so accept fails at once unless some request reached the
        // proxy.
        int got = ::accept(proxy, nullptr, nullptr);
        EXPECT_LT(got, 0) << host << ": the proxy was asked";
        if (got >= 0)
            ::close(got);
    }
    ::close(proxy);
}
