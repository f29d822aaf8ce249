#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/uCrypto.h"
#include "platform/uCloudEndpoints.h"
#include "platform/uHttpClient.h"
#include "support/TestSupport.h"
#include "support/uLocalHttpServer.h"

using namespace vaultrix;

using TLocalServer = test::TLocalHttpServer;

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
    unsetenv("VAULTRIX_GOOGLE_API_URL");
    EXPECT_EQ(GoogleApiBaseUrl(), "https://www.googleapis.com");
    EXPECT_EQ(GoogleOAuthAuthorizeUrl(), "https://accounts.google.com/o/oauth2/v2/auth");
    setenv("VAULTRIX_GOOGLE_API_URL", "http://127.0.0.1:9/", 1);
    EXPECT_EQ(GoogleApiBaseUrl(), "http://127.0.0.1:9");
    unsetenv("VAULTRIX_GOOGLE_API_URL");
    EXPECT_EQ(UrlEncode("a b/'c'=ç~"), "a%20b%2F%27c%27%3D%C3%A7~");
    EXPECT_EQ(UrlDecode("4%2F0Ab%20c"), "4/0Ab c");
    EXPECT_EQ(BuildFormBody({{"a", "1 2"}, {"b", "x&y"}}), "a=1%202&b=x%26y");
}

TEST(HttpClient, SendsHeadersAndBodiesAndReadsAnswers) {
    TLocalServer srv;
    srv.Server().Patch("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Method", req.method);
        res.set_header("X-Got-Header", req.get_header_value("X-Test"));
        res.set_header("X-Remote-Port", std::to_string(req.remote_port));
        res.set_content(req.body, "application/octet-stream");
    });
    test::TTempDir dir;
    std::string data;
    for (int i = 0; i < 300000; ++i)
        data += static_cast<char>('a' + i % 26);
    test::WriteAll(dir.File("src.bin"), data);

    THttpClient http;
    // A file range, observed byte by byte as it is sent.
    THttpRequest req;
    req.Method = "PATCH";
    req.Url = srv.Url("/echo");
    req.AddHeader("X-Test", "v1");
    req.SetBodyFile(dir.File("src.bin"), 1000, 200000);
    TMd5 seen;
    long long seenBytes = 0;
    req.OnBodyRead = [&](const char* p, size_t n) {
        seen.Update(p, n), seenBytes += static_cast<long long>(n);
    };
    THttpResponse r1 = http.Execute(req);
    EXPECT_EQ(r1.Status, 200);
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
    req2.ResponseFile = dir.File("out.bin");
    THttpResponse r2 = http.Execute(req2);
    EXPECT_EQ(r2.Status, 200);
    EXPECT_TRUE(r2.Body.empty());
    EXPECT_EQ(r2.BodyBytes, static_cast<long long>(data.size()));
    EXPECT_EQ(test::ReadAll(dir.File("out.bin")), data);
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
    req.ResponseFile = dir.File("never.bin");
    THttpResponse r = http.Execute(req);
    EXPECT_EQ(r.Status, 404);
    EXPECT_EQ(r.Body, "{\"error\":{\"code\":404}}");
    EXPECT_FALSE(std::filesystem::exists(dir.File("never.bin")));
}

TEST(HttpClient, FollowsRedirectsWithinTheRules) {
    TLocalServer srv;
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
    http.SetResponseTimeoutMs(800);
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
    refused.Url = "http://127.0.0.1:1/";
    expectTemporary(refused);
}
