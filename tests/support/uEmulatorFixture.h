#pragma once
// Starts vaultrix-cloud-emulator on a free loopback port for one test, seeds it, and points the
// VAULTRIX_* cloud variables at it:
//   VAULTRIX_GOOGLE_OAUTH_URL, VAULTRIX_GOOGLE_API_URL, VAULTRIX_FIREBASE_AUTH_URL = BaseUrl()
//   VAULTRIX_FIREBASE_DB_URL = BaseUrl() + "/" (the database root is the server root: any path
//   ending in ".json" is a database request)
//   VAULTRIX_FIREBASE_API_KEY / _EMAIL / _PASSWORD = the service identity below.
// The destructor stops the process, removes its state folder and restores the variables.
// While it lives, the Drive request pacer lets requests go at 1000 a second, and the retry waits of the cloud
// clients (TScopedRetrySleep) are recorded instead of slept, so fault tests run at once; RetryWaits() lists
// them.
//
// The default seed always holds: the service identity (kEmulatorApiKey, kEmulatorServiceEmail,
// kEmulatorServicePassword), the OAuth client kEmulatorClientId/kEmulatorClientSecret, the Drive
// user kEmulatorDriveUser (unlimited quota) and its refresh token kEmulatorRefreshToken. A seed
// given to the constructor is applied on top (lists add, `database` members replace, `policies`
// merge). Seed keys: serviceIdentity, accounts, oauthClients, driveUsers, oauthRefreshTokens,
// policies, databaseRules, database. The emulator is as strict as the real services (small
// listing pages, client-bound refresh tokens, scopes, drive.file visibility, Content-Type checks);
// SetPolicies({{"lenient", true}}) is for a test that needs the forgiving behaviour.
#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/uHttpRetry.h"
#include "foundation/uRequestPacer.h"
#include "platform/uJson.h"

namespace vaultrix::test {

inline constexpr const char* kEmulatorApiKey = "AIzaSyEmulatorTestKey000000000000000000";
inline constexpr const char* kEmulatorServiceEmail = "service@vaultrix-emulator.test";
inline constexpr const char* kEmulatorServicePassword = "Emu1ator5ervice";
inline constexpr const char* kEmulatorClientId = "vaultrix-emulator.apps.googleusercontent.com";
inline constexpr const char* kEmulatorClientSecret = "emulator-client-secret";
inline constexpr const char* kEmulatorDriveUser = "backup@drive.emulator.test";
inline constexpr const char* kEmulatorRefreshToken = "1//emulator-refresh-token";

// One HTTP exchange through libcurl, as our clients make them. Header names are lower case.
struct TEmuHttpReply {
    long Status = 0; // 0 when the transfer failed (see CurlError)
    int CurlCode = 0;
    std::string CurlError;
    std::string Body;
    std::map<std::string, std::string> Headers;
    std::string Header(const std::string& lowerName) const;
    TJson Json() const; // null when the body is not JSON
};

// `headers` are "Name: value" lines. Redirects are not followed (a 308 of an upload stays a 308).
TEmuHttpReply EmuHttp(const std::string& method, const std::string& url, const std::string& body = {},
                      const std::vector<std::string>& headers = {});
std::string EmuUrlEncode(const std::string& text);

class TEmulatorFixture {
public:
    explicit TEmulatorFixture(const TJson& seed = TJson::object());
    ~TEmulatorFixture();
    TEmulatorFixture(const TEmulatorFixture&) = delete;
    TEmulatorFixture& operator=(const TEmulatorFixture&) = delete;

    std::string BaseUrl() const;
    int Port() const { return FPort; }
    // Stops the emulator and starts it again on the same port from the state it saved.
    void Restart();
    std::string DatabaseUrl() const { return BaseUrl() + "/"; }
    const std::string& StateFolder() const { return FStateDir; }

    // Admin API (/__admin/...); raises std::runtime_error when the emulator refuses the request.
    TJson Admin(const std::string& method, const std::string& path, const TJson& body = nullptr);
    void Seed(const TJson& seed);
    void SetPolicies(const TJson& policies); // e.g. {"maxPageSize": 3, "shortPages": true}
    void SetQuota(long long limitBytes);     // negative: unlimited
    // Moves the emulator's clock forward: revision ages, modified times and token expiry follow,
    // and Drive's purge of old unpinned revisions happens at once.
    void AdvanceClock(long long seconds);
    void SetQuota(const std::string& user, long long limitBytes, long long usageOther = 0);
    // Queued: {"kind":"chunkStatus","status":503,"count":1}, {"kind":"dropConnection"},
    // {"kind":"shortRange"}, {"kind":"status","status":503,"method":"POST","path":"/upload/"},
    // {"kind":"dropAnswer","method":"POST","path":"/drive/v3/files"} (done, answer lost),
    // {"kind":"delay","delayMs":3000,"method":"POST","path":"/v1/accounts:signInWithPassword"}
    // (answered as usual after the wait; other requests are not held up; DELETE faults ends the
    // wait); status faults take "retryAfter" (seconds).
    // Immediate: {"kind":"expireAccessTokens"}, {"kind":"expireIdTokens"},
    // {"kind":"expireSession","uploadId":"..."}, {"kind":"revokeRefreshToken","refreshToken":"..."}.
    void InjectFault(const TJson& fault);
    TJson RequestLog(); // array of {method,path,query,status}
    void ClearRequestLog();
    // Requests in the log whose method matches and whose path starts with `pathPrefix`.
    int CountRequests(const std::string& method, const std::string& pathPrefix);
    TJson DatabaseGet(const std::string& path);
    void DatabasePut(const std::string& path, const TJson& value);
    std::string IssueAccessToken(const std::string& refreshToken = "");
    // A Drive account of the central pool at GoogleDriveAccounts/<key> for kEmulatorDriveUser, with
    // a fresh access token that is valid for an hour; returns that token.
    std::string SeedPoolDriveAccount(const std::string& key, const std::string& displayName = "Pool");
    std::string IssueIdToken(const std::string& email = kEmulatorServiceEmail);
    TJson DriveFiles(const std::string& user = ""); // every file with its revisions
    std::string RootFolderId(const std::string& user = "");
    // The retry waits asked for since the start (or the last clear), in milliseconds.
    std::vector<long long> RetryWaits() const;
    void ClearRetryWaits();

private:
    mutable std::mutex FWaitLock;
    std::vector<long long> FRetryWaits;
    std::unique_ptr<TScopedRetrySleep> FRetrySleep;
    // Tests go as fast as the emulator answers; the pacer's own tests set their rate.
    std::unique_ptr<TScopedDrivePacerRate> FPacerRate;
    std::string FStateDir;
    pid_t FPid = -1;
    int FPort = 0;
    std::map<std::string, std::pair<bool, std::string>> FSavedEnv;

    void Start(int port = 0);
    void StopProcess();
    void Stop();
    void SetEnv(const char* name, const std::string& value);
};

// Forgets the process-wide caches of the cloud database client (service sign-in, account record,
// Drive pool, stored account), as a new process would start.
void ForgetCloudDbCaches();

} // namespace vaultrix::test
