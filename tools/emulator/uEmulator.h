#pragma once
// The request router and the handlers of each service family. One object per process; the
// handlers of each family live in their own unit (uEmuOAuth, uEmuDriveMeta, uEmuDriveUpload,
// uEmuIdentity, uEmuDatabase, uEmuAdmin).
#include <httplib.h>

#include <atomic>
#include <deque>
#include <optional>
#include <set>
#include <string>

#include "uEmuDriveQuery.h"
#include "uEmuFaults.h"
#include "uEmuState.h"

namespace vaultrix::emu {

// Body of a request: already read (GET, DELETE) or still on the socket (POST, PUT, PATCH).
struct TBody {
    const httplib::ContentReader* Reader = nullptr;
    const std::string* Read = nullptr;
    bool Consumed = false;
};

class TEmulator {
public:
    TEmulator(const std::string& stateFolder, int port);
    void SetPort(int port) { FPort = port; }

    void Handle(const httplib::Request& req, httplib::Response& res, TBody& body);
    void LogRequest(const httplib::Request& req, const httplib::Response& res);
    void LogEntry(const httplib::Request& req, int status);
    void LogDropped(const httplib::Request& req);

    TEmuState& State() { return FState; }
    TFaults& Faults() { return FFaults; }

    // Helpers shared by the units.
    static void SendJson(httplib::Response& res, int status, const TJson& body);
    static void SendGoogleError(httplib::Response& res, int status, const std::string& reason,
                                const std::string& message, const std::string& domain = "global",
                                const std::string& location = "", const std::string& locationType = "");
    // Reads a whole request body up to `limit` bytes; nullopt when larger or when the read failed.
    static std::optional<std::string> ReadBody(TBody& body, size_t limit = 64u << 20);
    // File metadata of a request body: blank is an empty object; anything but a JSON object answers
    // 400 parseError and gives nullopt.
    static std::optional<TJson> ParseMetadataBody(const std::string& text, httplib::Response& res);
    // Reads and discards the rest of a body so that the connection stays usable.
    static void DrainBody(TBody& body);
    // Resets the connection of this request: the client sees it drop, sending or waiting.
    static void DropConnection(const httplib::Request& req);
    // Retry-After of an injected fault's answer, when it asks for one.
    static void SetRetryAfter(httplib::Response& res, const TFault& fault);
    std::string BaseUrl(const httplib::Request& req) const;
    // The query string exactly as sent (undecoded), and the undecoded path.
    static std::string RawQuery(const httplib::Request& req);
    static std::string RawPath(const httplib::Request& req);

private:
    TEmuState FState;
    TFaults FFaults;
    int FPort;
    std::mutex FLogMutex;
    TJson FLog = TJson::array();
    std::set<int> FDroppedPorts;

    bool ApplyStatusFault(const httplib::Request& req, httplib::Response& res, TBody& body);
    void Dispatch(const httplib::Request& req, httplib::Response& res, TBody& body);

    // OAuth (uEmuOAuth.cpp)
    void OAuthToken(const httplib::Request& req, httplib::Response& res, TBody& body);
    void OAuthAuthorize(const httplib::Request& req, httplib::Response& res);
    void OAuthRevoke(const httplib::Request& req, httplib::Response& res, TBody& body);
    // The caller of the bearer token; answers 401 (no valid token) or 403 (no scope for this
    // request) and returns nullopt otherwise.
    std::optional<TDriveCaller> DriveCallerOf(const httplib::Request& req, httplib::Response& res);

    // Drive metadata (uEmuDriveMeta.cpp)
    void DriveMeta(const httplib::Request& req, httplib::Response& res, TBody& body);
    void DriveAbout(const httplib::Request& req, httplib::Response& res, const std::string& user);
    void DriveList(const httplib::Request& req, httplib::Response& res, const TDriveCaller& caller);
    void DriveCreate(const httplib::Request& req, httplib::Response& res, TBody& body,
                     const TDriveCaller& caller);
    void DriveGet(const httplib::Request& req, httplib::Response& res, const TDriveCaller& caller,
                  const std::string& id);
    void DriveUpdate(const httplib::Request& req, httplib::Response& res, TBody& body,
                     const TDriveCaller& caller, const std::string& id);
    void DriveDelete(httplib::Response& res, const TDriveCaller& caller, const std::string& id);
    void DriveRevisions(const httplib::Request& req, httplib::Response& res, TBody& body,
                        const TDriveCaller& caller, const std::string& id, const std::string& revId);
    void DriveGenerateIds(const httplib::Request& req, httplib::Response& res);

public:
    // Shared by metadata and uploads (caller holds the state mutex).
    // The file if `caller` may see it (nullptr otherwise: such a file answers 404).
    TDriveFile* FindFile(const TDriveCaller& caller, const std::string& id);
    std::string ResolveParent(const std::string& user, const std::string& id);
    // The whole resource, or only the members `only` selects (a page of a listing asks for a few).
    TJson FileResource(const TDriveFile& file, const TFieldSelection* only = nullptr) const;
    static TJson RevisionResource(const TRevision& rev);
    // Validates metadata of a create or update; answers the error and returns false when invalid.
    bool ApplyWritableMetadata(httplib::Response& res, TDriveFile& file, const TJson& meta, bool creating);
    bool SendFileContent(const httplib::Request& req, httplib::Response& res, const std::string& path,
                         long long size, const std::string& mime);

private:
    // Drive uploads (uEmuDriveUpload.cpp)
    void DriveUpload(const httplib::Request& req, httplib::Response& res, TBody& body);
    void UploadSimple(const httplib::Request& req, httplib::Response& res, TBody& body,
                      const TDriveCaller& caller, const std::string& fileId, bool multipart);
    void UploadStart(const httplib::Request& req, httplib::Response& res, TBody& body,
                     const TDriveCaller& caller, const std::string& fileId);
    void UploadChunk(const httplib::Request& req, httplib::Response& res, TBody& body,
                     const std::string& uploadId);
    // Turns stored bytes into a new file or a new head revision; answers the file resource.
    bool CommitUpload(httplib::Response& res, const TDriveCaller& caller, const std::string& targetId,
                      const TJson& metadata, const std::string& fields, const std::string& dataPath,
                      long long size, const std::string& md5, const std::string& mediaMime, bool keepForever,
                      std::string* newFileId);

    // Identity Toolkit and securetoken (uEmuIdentity.cpp)
    void SignInWithPassword(const httplib::Request& req, httplib::Response& res, TBody& body);
    void SignUp(const httplib::Request& req, httplib::Response& res, TBody& body);
    void SecureTokenRefresh(const httplib::Request& req, httplib::Response& res, TBody& body);
    bool CheckApiKey(const httplib::Request& req, httplib::Response& res);

    // Realtime Database (uEmuDatabase.cpp)
    void Database(const httplib::Request& req, httplib::Response& res, TBody& body);

    // Admin API (uEmuAdmin.cpp)
    void Admin(const httplib::Request& req, httplib::Response& res, TBody& body);
    void AdminPutDownload(const httplib::Request& req, httplib::Response& res, TBody& body,
                          const std::string& name);
    void ServeDownload(const httplib::Request& req, httplib::Response& res);
};

// Realtime Database helpers, shared with the admin API.
namespace db {
std::optional<std::vector<std::string>> SplitPath(const std::string& rawPath, bool decode);
const TDbJson* Find(const TDbJson& root, const std::vector<std::string>& path);
void Set(TDbJson& root, const std::vector<std::string>& path, TDbJson value);
// Empty objects and nulls vanish; arrays become objects keyed "0", "1", ...
TDbJson Normalize(const TDbJson& value);
// Objects with small integer keys come back as arrays.
TDbJson Render(const TDbJson& value);
} // namespace db

} // namespace vaultrix::emu
