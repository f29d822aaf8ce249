#pragma once
// The emulator's whole state: OAuth clients and tokens, Drive users with their files and
// revisions, upload sessions, Firebase accounts and tokens, the Realtime Database tree and the
// policies that switch between documented behaviours. File contents live on disk in the state
// folder; everything else is kept here and flushed to state.json.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/uCrypto.h"
#include "platform/uJson.h"
#include "uEmuUploadMd5.h"

namespace vaultrix::emu {

using TDbJson = nlohmann::json; // sorted keys, as the database answers them

// The emulator's clock: the real time plus what the admin API moved it forward by.
long long NowMs();
long long ClockOffsetMs();
void SetClockOffsetMs(long long offset);
std::string FormatRfc3339(long long ms);
std::optional<long long> ParseRfc3339(const std::string& text);
// Letters and digits only, so ids survive any URL or query unescaped.
std::string RandomId(size_t chars);

constexpr const char* kFolderMime = "application/vnd.google-apps.folder";
constexpr const char* kDriveScope = "https://www.googleapis.com/auth/drive";
constexpr const char* kDriveFileScope = "https://www.googleapis.com/auth/drive.file";
constexpr const char* kDriveReadonlyScope = "https://www.googleapis.com/auth/drive.readonly";
constexpr long long kChunkGranularity = 262144; // 256 KiB

struct TRevision {
    std::string Id;
    long long Size = 0;
    std::string Md5;
    long long ModifiedMs = 0;
    bool KeepForever = false;
    std::string MimeType;
    std::string OriginalFilename;
};

struct TDriveFile {
    std::string Id;
    std::string Owner; // Drive user (e-mail)
    std::string Name;
    std::string MimeType;
    std::string Description;
    std::vector<std::string> Parents;
    bool Trashed = false;
    bool Starred = false;
    long long CreatedMs = 0;
    long long ModifiedMs = 0;
    long long Version = 1;
    long long Seq = 0; // creation order, the listing order without orderBy
    TJson AppProperties = TJson::object();
    TJson Properties = TJson::object();
    std::vector<TRevision> Revisions; // the last one is the head
    std::string App;                  // the app (OAuth project) that created it
    bool IsFolder() const { return MimeType == kFolderMime; }
};

struct TDriveUser {
    std::string Email;
    std::string DisplayName;
    std::string RootId;
    std::string PermissionId;
    long long Limit = -1;     // -1: unlimited (no `limit` in about)
    long long UsageOther = 0; // usage outside Drive (mail, photos)
};

struct TOAuthClient {
    std::string Id;
    std::string Secret;
    std::string Project; // the app its tokens act for; empty: a project of its own
    std::string App() const { return Project.empty() ? Id : Project; }
};

struct TRefreshToken {
    std::string ClientId; // empty: the default client (any client when bindings are not enforced)
    std::string User;
    std::string Scope;
    bool FromPool = false; // found in the database's Drive account pool
};

struct TAccessToken {
    std::string User;
    std::string Scope;
    long long ExpiresMs = 0;
    std::string ClientId; // the client it was issued to; empty: the default client
    bool FromPool = false;
};

// Who a Drive request acts for: the user, and the app and scopes of its access token.
struct TDriveCaller {
    std::string User;
    std::string App;
    bool AllFiles = false; // a full-Drive scope: sees what other apps created too
    bool ReadOnly = false; // only a read-only scope
};

struct TAuthCode {
    std::string ClientId;
    std::string RedirectUri;
    std::string Challenge;
    std::string ChallengeMethod;
    std::string User;
    std::string Scope;
    bool Consent = false;
    bool Used = false;
    long long ExpiresMs = 0;
};

struct TFirebaseAccount {
    std::string LocalId;
    std::string Email;
    std::string Password;
    std::string DisplayName;
    bool Disabled = false;
    int FailedAttempts = 0;
};

struct TIdToken {
    std::string LocalId;
    long long ExpiresMs = 0;
};

// A resumable upload session. Its bytes go to DataPath; the MD5 runs over the stored prefix.
struct TUploadSession {
    std::string Id;
    std::string User;
    std::string App;          // of the token that started it
    bool AllFiles = false;    // that token saw the files of every app
    std::string TargetFileId; // content update of an existing file; empty for a new file
    std::string Fields;       // `fields` of the start request shapes the final answer
    TJson Metadata = TJson::object();
    std::string UploadMime;
    bool KeepForever = false;
    long long DeclaredTotal = -1; // X-Upload-Content-Length
    // Written by the chunk in progress under Lock, read by the state saver and the admin API under
    // the state mutex: atomics keep those reads clean.
    std::atomic<long long> Total = -1; // from Content-Range once known
    std::atomic<long long> Received = 0;
    long long CreatedMs = 0;
    long long ExpiresMs = 0;
    std::atomic<bool> Completed = false;
    std::atomic<bool> Dead = false; // a 4xx ended it
    std::string ResultFileId;
    std::string DataPath;
    std::unique_ptr<TUploadMd5> Md5; // over DataPath, up to Received
    std::mutex Lock;                 // one chunk at a time
};

// Defaults follow the real services where they are strict; `lenient` switches those back off for
// the few tests that need it.
struct TPolicies {
    int MaxPageSize = 10;                 // server cap of files.list / revisions.list pages
    bool ShortPages = true;               // some pages come back short or empty while more remain
    bool ClientBoundRefreshTokens = true; // a refresh token works only for the client that got it
    bool EnforceScopes = true;            // Drive checks the access token's scopes
    bool AppFileVisibility = true;        // drive.file sees only what its app created
    bool CheckContentType = true;         // token and session-start requests must say what they send
    bool SessionPutOnly = true;           // an upload session takes PUT only
    bool NameEqualsIgnoresCase = true;
    bool EmailEnumerationProtection = true;
    bool PasswordSignInEnabled = true;
    int MaxFailedSignIns = 0; // 0: never throttle
    int AccessTokenLifetime = 3599;
    int IdTokenLifetime = 3600;
    long long SessionLifetimeSec = 7LL * 86400;
    int AuthCodeLifetime = 600;
    // Old revisions of binary files: only the head and kept-forever ones download, unpinned ones
    // are purged 30 days after newer content or beyond 100 per file.
    bool RevisionRules = true;
};

constexpr long long kRevisionPurgeAfterMs = 30LL * 86400 * 1000;
constexpr size_t kMaxUnpinnedRevisions = 100;
constexpr long long kMaxKeptForeverRevisions = 200;

struct TDatabaseRules {
    TJson Read = "auth"; // true, false, "auth" or an array of allowed uids / e-mails
    TJson Write = "auth";
};

struct TServiceIdentity {
    std::string ApiKey;
    std::string Email;
    std::string Password;
};

class TEmuState {
public:
    explicit TEmuState(std::string folder);

    std::mutex Mutex; // guards everything below

    std::string Folder;
    std::string BlobDir() const { return Folder + "/blobs"; }
    std::string UploadDir() const { return Folder + "/uploads"; }
    std::string BlobPath(const std::string& revisionId) const { return BlobDir() + "/" + revisionId; }

    TPolicies Policies;
    TServiceIdentity Service;
    std::map<std::string, TOAuthClient> Clients;
    std::string DefaultClientId; // the first client seeded
    std::map<std::string, TRefreshToken> RefreshTokens;
    std::map<std::string, TAccessToken> AccessTokens;
    std::map<std::string, TAuthCode> AuthCodes;
    std::map<std::string, TDriveUser> DriveUsers; // by e-mail
    std::string DefaultDriveUser;
    std::map<std::string, TDriveFile> Files; // by id
    std::map<std::string, std::shared_ptr<TUploadSession>> Sessions;
    std::map<std::string, TFirebaseAccount> Accounts; // by lower-case e-mail
    std::map<std::string, TIdToken> IdTokens;
    std::map<std::string, std::string> FirebaseRefreshTokens; // token -> localId
    TDbJson Database;                                         // null when empty
    TDatabaseRules Rules;
    long long NextSeq = 1;
    long long LastPushMs = 0;
    std::string LastPushRandom;
    std::string PageSecret;

    // Seeding merges: lists add or replace by key, objects are merged.
    void ApplySeed(const TJson& seed);
    void ApplyPolicies(const TJson& policies);
    TDriveUser& EnsureDriveUser(const std::string& email);
    // Tokens found in the Drive account pool of the database become valid at the emulator.
    void RegisterPoolTokens();

    // Issues an access token for a user and client; the lifetime in seconds defaults to the policy.
    std::string IssueAccessToken(const std::string& user, const std::string& scope, int lifetime = -1,
                                 const std::string& clientId = "");
    // The client a refresh token is bound to ("" : any client may use it).
    std::string BoundClient(const TRefreshToken& token) const;
    // The app a client's tokens act for (the default client's for "").
    std::string AppOf(const std::string& clientId) const;
    // Whether `caller` may see `file` under the token's scopes.
    bool Visible(const TDriveCaller& caller, const TDriveFile& file) const;
    std::string IssueIdToken(const std::string& localId);

    // Quota: head revisions plus revisions kept forever.
    long long FileQuotaBytes(const TDriveFile& file) const;
    // Drops the unpinned old revisions Drive would have purged by now (and their blobs); true
    // when something went. `afterUpload`: a new revision just came, so the count limit applies.
    bool PurgeRevisions(TDriveFile& file, bool afterUpload = false);
    void PurgeAllRevisions();
    // Whether the content of `rev` of `file` may be downloaded.
    bool RevisionDownloadable(const TDriveFile& file, const TRevision& rev) const;
    long long DriveUsage(const std::string& user, bool trashOnly = false) const;
    bool WouldExceedQuota(const std::string& user, long long extraBytes) const;

    TJson ToJson() const;
    void LoadJson(const TJson& json);
    void MarkDirty() {
        FDirty = true;
        ++FGeneration;
    }
    // Ids of the files that have `parentId` among their parents; rebuilt after any change.
    const std::vector<std::string>& ChildrenOf(const std::string& parentId);
    // The text of state.json when something changed since the last call (caller holds Mutex).
    std::optional<std::string> DirtySnapshot();
    // Writes a snapshot to state.json. Called without Mutex, so that no request waits for the disk.
    void SaveSnapshot(const std::string& text) const;

private:
    bool FDirty = false;
    unsigned long long FGeneration = 0;
    unsigned long long FChildrenGeneration = ~0ULL;
    std::unordered_map<std::string, std::vector<std::string>> FChildren;
};

// The caller a valid access token stands for (its user, app and what its scopes let it see).
TDriveCaller CallerOfToken(const TEmuState& state, const TAccessToken& token);
// True when the scopes include any Drive scope.
bool HasDriveScope(const std::string& scopes);

} // namespace vaultrix::emu
