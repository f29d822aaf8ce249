#include "support/uEmulatorFixture.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clouddb/uFirebaseAccountStore.h"
#include "clouddb/uFirebaseActiveAccount.h"
#include "clouddb/uFirebaseServiceAuth.h"
#include "drive/uFirebaseGoogleTokenStore.h"
#include "platform/uAtomicFile.h"
#include "platform/uDateTime.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"
#include "support/TestSupport.h"

extern char** environ;

namespace vaultrix::test {

namespace {

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<std::map<std::string, std::string>*>(user);
    std::string line(data, size * count);
    size_t colon = line.find(':');
    if (colon != std::string::npos)
        (*headers)[AsciiLower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
    else if (StartsText("HTTP/", line))
        headers->clear(); // a new answer (after 100 Continue)
    return size * count;
}

TJson DefaultSeed() {
    return {{"serviceIdentity",
             {{"apiKey", kEmulatorApiKey},
              {"email", kEmulatorServiceEmail},
              {"password", kEmulatorServicePassword}}},
            {"oauthClients",
             TJson::array({{{"clientId", kEmulatorClientId}, {"clientSecret", kEmulatorClientSecret}}})},
            {"driveUsers",
             TJson::array(
                 {{{"email", kEmulatorDriveUser}, {"displayName", "Emulator Drive"}, {"default", true}}})},
            {"oauthRefreshTokens",
             TJson::array({{{"refreshToken", kEmulatorRefreshToken}, {"user", kEmulatorDriveUser}}})}};
}

} // namespace

std::string TEmuHttpReply::Header(const std::string& lowerName) const {
    auto it = Headers.find(lowerName);
    return it == Headers.end() ? std::string() : it->second;
}

TJson TEmuHttpReply::Json() const {
    return TryParseJson(Body).value_or(TJson());
}

TEmuHttpReply EmuHttp(const std::string& method, const std::string& url, const std::string& body,
                      const std::vector<std::string>& headers) {
    TEmuHttpReply reply;
    CURL* curl = curl_easy_init();
    if (!curl)
        throw std::runtime_error("curl_easy_init failed");
    curl_slist* list = nullptr;
    for (const std::string& h : headers)
        list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    if (method == "GET")
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (method == "POST" || method == "PUT" || method == "PATCH" || !body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    if (list)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.Body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.Headers);
    CURLcode rc = curl_easy_perform(curl);
    reply.CurlCode = static_cast<int>(rc);
    if (rc == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.Status);
    else
        reply.CurlError = curl_easy_strerror(rc);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

std::string EmuUrlEncode(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else
            out += Format("%%%02X", c);
    }
    return out;
}

TEmulatorFixture::TEmulatorFixture(const TJson& seed) {
    FPacerRate = std::make_unique<TScopedDrivePacerRate>(1000, 1000);
    FRetrySleep = std::make_unique<TScopedRetrySleep>([this](long long ms) {
        std::lock_guard<std::mutex> guard(FWaitLock);
        FRetryWaits.push_back(ms);
        return false;
    });
    std::string tmpl = GetTempDir() + "/vaultrix-emu-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    FStateDir = buf.data();
    try {
        Start();
        if (seed.is_object() && !seed.empty())
            Seed(seed);
    } catch (...) {
        Stop();
        throw;
    }
    const std::string base = BaseUrl();
    SetEnv("VAULTRIX_GOOGLE_OAUTH_URL", base);
    SetEnv("VAULTRIX_GOOGLE_API_URL", base);
    SetEnv("VAULTRIX_FIREBASE_AUTH_URL", base);
    SetEnv("VAULTRIX_FIREBASE_DB_URL", DatabaseUrl());
    SetEnv("VAULTRIX_FIREBASE_API_KEY", kEmulatorApiKey);
    SetEnv("VAULTRIX_FIREBASE_EMAIL", kEmulatorServiceEmail);
    SetEnv("VAULTRIX_FIREBASE_PASSWORD", kEmulatorServicePassword);
}

TEmulatorFixture::~TEmulatorFixture() {
    for (const auto& [name, saved] : FSavedEnv) {
        if (saved.first)
            setenv(name.c_str(), saved.second.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    Stop();
}

void TEmulatorFixture::SetEnv(const char* name, const std::string& value) {
    if (!FSavedEnv.count(name)) {
        const char* old = std::getenv(name);
        FSavedEnv[name] = {old != nullptr, old ? old : ""};
    }
    setenv(name, value.c_str(), 1);
}

void TEmulatorFixture::Restart() {
    StopProcess();
    Start(FPort);
}

void TEmulatorFixture::Start(int port) {
    const std::string seedPath = FStateDir + "/default-seed.json";
    WriteFileAtomic(seedPath, DefaultSeed().dump(), TFileSecrecy::Public);
    const std::string program = ProgramPath("vaultrix-cloud-emulator");
    std::vector<std::string> args = {
        program,  "--state", FStateDir + "/state", "--port", std::to_string(port),
        "--seed", seedPath,  "--exit-with-parent"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    int rc = posix_spawn(&FPid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        FPid = -1;
        throw std::runtime_error("cannot start " + program);
    }
    // Wait for "PORT <n>"; a sanitizer build starts slowly.
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char chunk[256];
        ssize_t n = read(fds[0], chunk, sizeof(chunk));
        if (n <= 0)
            break;
        out.append(chunk, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (!StartsText("PORT ", out) || !TryStrToInt(Trim(out.substr(5, out.find('\n') - 5)), FPort))
        throw std::runtime_error("emulator did not report its port: " + out);
}

void TEmulatorFixture::Stop() {
    StopProcess();
    std::error_code ec;
    if (!FStateDir.empty())
        std::filesystem::remove_all(FStateDir, ec);
}

void TEmulatorFixture::StopProcess() {
    if (FPid > 0) {
        kill(FPid, SIGTERM);
        int status = 0;
        bool exited = false;
        for (int i = 0; i < 200 && !exited; ++i) {
            if (waitpid(FPid, &status, WNOHANG) == FPid)
                exited = true;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!exited) {
            kill(FPid, SIGKILL);
            waitpid(FPid, &status, 0);
            ADD_FAILURE() << "the emulator did not stop on SIGTERM";
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            // A sanitizer report in the emulator ends it with a failure status.
            ADD_FAILURE() << "the emulator ended with status " << status;
        }
        FPid = -1;
    }
}

std::string TEmulatorFixture::BaseUrl() const {
    return "http://127.0.0.1:" + std::to_string(FPort);
}

TJson TEmulatorFixture::Admin(const std::string& method, const std::string& path, const TJson& body) {
    std::string clean = path;
    while (!clean.empty() && clean[0] == '/')
        clean.erase(0, 1);
    std::vector<std::string> headers;
    std::string payload;
    if (!body.is_null() || method == "PUT") {
        payload = body.dump();
        headers.push_back("Content-Type: application/json");
    }
    TEmuHttpReply r = EmuHttp(method, BaseUrl() + "/__admin/" + clean, payload, headers);
    if (r.Status < 200 || r.Status > 299)
        throw std::runtime_error("admin " + method + " " + clean + " failed: " + std::to_string(r.Status) +
                                 " " + r.Body + r.CurlError);
    return r.Json();
}

void TEmulatorFixture::Seed(const TJson& seed) {
    Admin("POST", "seed", seed);
}
void TEmulatorFixture::SetPolicies(const TJson& policies) {
    Admin("POST", "policies", policies);
}

void TEmulatorFixture::AdvanceClock(long long seconds) {
    Admin("POST", "clock", {{"advanceSeconds", seconds}});
}

void TEmulatorFixture::SetQuota(long long limitBytes) {
    Admin("POST", "quota", {{"limit", limitBytes < 0 ? TJson() : TJson(limitBytes)}});
}

void TEmulatorFixture::SetQuota(const std::string& user, long long limitBytes, long long usageOther) {
    Admin("POST", "quota",
          {{"user", user},
           {"limit", limitBytes < 0 ? TJson() : TJson(limitBytes)},
           {"usageOther", usageOther}});
}

void TEmulatorFixture::InjectFault(const TJson& fault) {
    Admin("POST", "faults", fault);
}
TJson TEmulatorFixture::RequestLog() {
    return Admin("GET", "requests");
}
void TEmulatorFixture::ClearRequestLog() {
    Admin("DELETE", "requests");
}

int TEmulatorFixture::CountRequests(const std::string& method, const std::string& pathPrefix) {
    int count = 0;
    for (const TJson& e : RequestLog())
        if (e.value("method", "") == method && e.value("path", "").rfind(pathPrefix, 0) == 0)
            ++count;
    return count;
}

TJson TEmulatorFixture::DatabaseGet(const std::string& path) {
    std::string clean = path;
    while (!clean.empty() && clean[0] == '/')
        clean.erase(0, 1);
    return Admin("GET", clean.empty() ? "db" : "db/" + clean);
}

void TEmulatorFixture::DatabasePut(const std::string& path, const TJson& value) {
    std::string clean = path;
    while (!clean.empty() && clean[0] == '/')
        clean.erase(0, 1);
    Admin("PUT", clean.empty() ? "db" : "db/" + clean, value);
}

std::string TEmulatorFixture::IssueAccessToken(const std::string& refreshToken) {
    TJson body = TJson::object();
    if (!refreshToken.empty())
        body["refreshToken"] = refreshToken;
    return Admin("POST", "accessToken", body).value("access_token", "");
}

std::string TEmulatorFixture::SeedPoolDriveAccount(const std::string& key, const std::string& displayName) {
    const std::string token = IssueAccessToken();
    TJson pool = TJson::object();
    pool["DisplayName"] = displayName;
    pool["GoogleDriveEmail"] = kEmulatorDriveUser;
    pool["AccessToken"] = token;
    pool["RefreshToken"] = kEmulatorRefreshToken;
    pool["ExpiresAt"] = Now() + 1.0 / 24;
    DatabasePut("GoogleDriveAccounts/" + key, pool);
    return token;
}

std::string TEmulatorFixture::IssueIdToken(const std::string& email) {
    return Admin("POST", "idToken", {{"email", email}}).value("idToken", "");
}

TJson TEmulatorFixture::DriveFiles(const std::string& user) {
    return Admin("GET", user.empty() ? "files" : "files?user=" + EmuUrlEncode(user));
}

std::string TEmulatorFixture::RootFolderId(const std::string& user) {
    return Admin("GET", user.empty() ? "drive" : "drive?user=" + EmuUrlEncode(user)).value("rootId", "");
}

std::vector<long long> TEmulatorFixture::RetryWaits() const {
    std::lock_guard<std::mutex> guard(FWaitLock);
    return FRetryWaits;
}

void TEmulatorFixture::ClearRetryWaits() {
    std::lock_guard<std::mutex> guard(FWaitLock);
    FRetryWaits.clear();
}

void ForgetCloudDbCaches() {
    TFirebaseServiceAuth::ForgetMemoryCache();
    DropAccountCache();
    DropDriveAccountCaches();
    ForgetStoredAccountCache();
}

} // namespace vaultrix::test
