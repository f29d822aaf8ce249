// Drive uploads: multipart, media and resumable sessions. Bodies stream to files in the state
// folder while they arrive; nothing is held whole in memory. Simple uploads hash on the way,
// resumable sessions hash their stored prefix in the background (TUploadMd5).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"
#include "uEmuDriveQuery.h"
#include "uEmulator.h"

namespace vaultrix::emu {

namespace {

// Size of TBlobWriter's buffer and of its largest write: 1 << 20, one MiB. Body pieces are
// gathered to this size before any pwrite call.
constexpr size_t kWriteBlock = 1 << 20;

// Writes bytes at increasing offsets of one file. The HTTP layer hands the body over in small
// pieces; they are gathered into large writes.
class TBlobWriter {
public:
    // Opens or creates the file with mode 0600. truncate empties it for a new upload, while offset
    // lets a resumable session go on writing after the bytes it already holds. A failed open
    // leaves FFd at -1, which Ok() reports, and nothing throws.
    TBlobWriter(const std::string& path, bool truncate, long long offset = 0)
        : FOffset(offset), FBuffer(new char[kWriteBlock]) {
        FFd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
    }
    // Closes without flushing. Callers call Flush or Truncate first, or the bytes still in the
    // buffer never reach the file.
    ~TBlobWriter() {
        if (FFd >= 0)
            close(FFd);
    }
    // False once the open or any write or truncate has failed. It stays false, and Flush writes
    // nothing more after that.
    bool Ok() const { return FFd >= 0 && !FFailed; }
    // Offset just past the last byte appended, and just past the last byte in the file.
    long long End() const { return FOffset + static_cast<long long>(FUsed); }
    // Offset up to which bytes have reached the file. Buffered bytes are not counted, so End()
    // minus Written() is what is still in memory.
    long long Written() const { return FOffset; }
    // Fills the buffer and flushes it each time it is full. Example: with FUsed at 1048000,
    // appending 1000 bytes takes 576, flushes the full megabyte, then buffers the other 424.
    void Append(const char* data, size_t size) {
        while (size > 0) {
            size_t take = std::min(size, kWriteBlock - FUsed);
            memcpy(FBuffer.get() + FUsed, data, take);
            FUsed += take;
            data += take;
            size -= take;
            if (FUsed == kWriteBlock)
                Flush();
        }
    }
    // Writes the buffer at FOffset and loops over partial writes, moving data and FOffset by each
    // count written. The buffer is emptied even after a failure; that loss shows only through
    // Ok().
    void Flush() {
        const char* data = FBuffer.get();
        size_t size = FUsed;
        while (size > 0 && Ok()) {
            ssize_t n = pwrite(FFd, data, size, FOffset);
            // Interrupted by a signal before anything was written: the same write is tried again.
            if (n < 0 && errno == EINTR)
                continue;
            // A zero-byte write counts as a failure too, since looping on it would never end.
            if (n <= 0) {
                FFailed = true;
                break;
            }
            data += n;
            size -= static_cast<size_t>(n);
            FOffset += n;
        }
        FUsed = 0;
    }
    // Flushes first so the cut applies to the file as written, then sets the file length to size
    // and appends from there on. On failure the writer is marked failed, but FOffset still moves
    // to size.
    void Truncate(long long size) {
        Flush();
        if (!Ok() || ftruncate(FFd, size) != 0)
            FFailed = true;
        FOffset = size;
    }

private:
    int FFd = -1;
    bool FFailed = false;
    long long FOffset; // file offset of the buffer's first byte
    std::unique_ptr<char[]> FBuffer;
    // Bytes buffered but not yet written; below kWriteBlock between calls.
    size_t FUsed = 0;
};

// Plain-text reply used for session protocol errors, instead of the JSON error form of the other
// paths.
void PlainError(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
}

struct TContentRange {
    bool StatusQuery = false;
    long long First = -1, Last = -1;
    long long Total = -1; // -1: "*"
};

std::optional<TContentRange> ParseContentRange(const std::string& header) {
    TContentRange r;
    if (!StartsText("bytes ", header))
        return std::nullopt;
    // substr(6) skips the six characters of "bytes ".
    std::string spec = Trim(header.substr(6));
    size_t slash = spec.find('/');
    if (slash == std::string::npos)
        return std::nullopt;
    std::string range = spec.substr(0, slash), total = spec.substr(slash + 1);
    // The total is checked before the range, so a status query with a bad total is rejected too.
    if (total != "*" && (!TryStrToInt64(total, r.Total) || r.Total < 0))
        return std::nullopt;
    if (range == "*") {
        r.StatusQuery = true;
        return r;
    }
    size_t dash = range.find('-');
    if (dash == std::string::npos || !TryStrToInt64(range.substr(0, dash), r.First) ||
        !TryStrToInt64(range.substr(dash + 1), r.Last) || r.First < 0 || r.Last < r.First)
        return std::nullopt;
    if (r.Total >= 0 && r.Last >= r.Total)
        return std::nullopt;
    return r;
}

// Range header of a 308 reply, naming the last byte inclusively: 262144 received bytes give
// "bytes=0-262143". With nothing received there is no range to name, so no header is sent.
void SetRangeHeader(httplib::Response& res, long long received) {
    if (received > 0)
        res.set_header("Range", "bytes=0-" + std::to_string(received - 1));
}

// Strict parser of a multipart/related body of exactly two parts: JSON metadata, then media.
class TMultipartParser {
public:
    // The delimiter is matched as CRLF, "--", then the boundary. The CRLF before each delimiter
    // therefore belongs to the delimiter and never to the content of the part before it.
    TMultipartParser(const std::string& boundary, TBlobWriter& out, TMd5& md5)
        : FDelim("\r\n--" + boundary), FOut(out), FMd5(md5) {
        FBuf = "\r\n"; // lets the opening delimiter match the same pattern as the others
    }

    // Appends the piece and runs Step until it needs more input. It always returns true, so the
    // reader always reads the body to its end. Failures are kept in FFailed and reported by Finish
    // and Error. Input after the closing delimiter or after a failure is dropped.
    bool Feed(const char* data, size_t size) {
        if (FFailed || FState == TState::Done)
            return true; // epilogue is ignored
        FBuf.append(data, size);
        while (Step()) {
        }
        return true;
    }

    // True only when "--" followed the media delimiter with no earlier failure. A body that ends
    // too early never reaches Done.
    bool Finish() { return !FFailed && FState == TState::Done; }
    const std::string& MetaHeaders() const { return FMetaHeaders; }
    const std::string& Metadata() const { return FMeta; }
    const std::string& MediaHeaders() const { return FMediaHeaders; }
    // Counts media bytes only; the delimiter and headers are not included.
    long long MediaSize() const { return FMediaSize; }
    std::string Error() const { return FError; }

private:
    // States in body order: opening boundary, metadata headers, metadata, media headers, media,
    // the two bytes after the media delimiter, end.
    enum class TState { Opening, MetaHeaders, Meta, MediaHeaders, Media, AfterMedia, Done };
    std::string FDelim;
    TBlobWriter& FOut;
    TMd5& FMd5;
    // Input not yet consumed. In the Media state it keeps fewer than FDelim.size() bytes between
    // calls.
    std::string FBuf;
    TState FState = TState::Opening;
    std::string FMetaHeaders, FMeta, FMediaHeaders, FError;
    long long FMediaSize = 0;
    bool FFailed = false;

    // Returns false, which ends Step's loop at the first failure. Feed then ignores later input,
    // so FError keeps that first reason.
    bool Fail(const std::string& why) {
        FFailed = true;
        FError = why;
        return false;
    }

    // Consumes "\r\n" after a delimiter; false while more input is needed.
    bool Step() {
        // Returns true when a prefix of FBuf was consumed and another step may follow. Each case
        // consumes its part of FBuf and moves to the next state.
        switch (FState) {
        case TState::Opening: {
            // Waits until the delimiter and its CRLF are both buffered. Because the constructor
            // prefilled "\r\n", a body that begins "--b\r\n" matches "\r\n--b\r\n".
            if (FBuf.size() < FDelim.size() + 2)
                return false;
            if (FBuf.compare(0, FDelim.size() + 2, FDelim + "\r\n") != 0)
                return Fail("Multipart body must start with the boundary line.");
            FBuf.erase(0, FDelim.size() + 2);
            FState = TState::MetaHeaders;
            return true;
        }
        case TState::MetaHeaders:
        case TState::MediaHeaders: {
            // Headers end at the first blank line. At most 64 KiB (65536 bytes) is buffered while
            // looking for it, so a body without a blank line cannot grow FBuf without limit.
            size_t end = FBuf.find("\r\n\r\n");
            if (end == std::string::npos)
                return FBuf.size() > 65536 ? Fail("Part headers too long.") : false;
            std::string headers = FBuf.substr(0, end);
            // Every LF must follow a CR; one bare LF anywhere fails the body.
            for (size_t i = 0; i < headers.size(); ++i)
                if (headers[i] == '\n' && (i == 0 || headers[i - 1] != '\r'))
                    return Fail("Part headers must end lines with CRLF.");
            // end + 4 also drops the blank line that closes the headers.
            FBuf.erase(0, end + 4);
            if (FState == TState::MetaHeaders) {
                FMetaHeaders = headers;
                FState = TState::Meta;
            } else {
                FMediaHeaders = headers;
                FState = TState::Media;
            }
            return true;
        }
        case TState::Meta: {
            // The metadata part is kept whole, up to one MiB, because it is parsed as JSON once
            // the body has ended.
            size_t end = FBuf.find(FDelim);
            if (end == std::string::npos)
                return FBuf.size() > (1u << 20) ? Fail("Metadata part too large.") : false;
            FMeta = FBuf.substr(0, end);
            FBuf.erase(0, end + FDelim.size());
            // After the delimiter comes "\r\n" for another part or "--" for the end. If those two
            // bytes have not arrived yet, the choice waits. AfterMedia with FPendingMetaEnd makes
            // the next step call AfterMetaDelimiter instead of testing for the end.
            if (FBuf.size() < 2) {
                FState = TState::AfterMedia; // decided below once two more bytes arrive
                FPendingMetaEnd = true;
                return false;
            }
            return AfterMetaDelimiter();
        }
        // Media streams straight to the writer. Until a whole delimiter shows up, the last
        // FDelim.size() - 1 bytes are held back, because they may be the start of a delimiter
        // split across pieces. Example: boundary "b" gives FDelim "\r\n--b", 5 bytes, so 4 bytes
        // wait.
        case TState::Media: {
            size_t end = FBuf.find(FDelim);
            if (end == std::string::npos) {
                if (FBuf.size() >= FDelim.size()) {
                    size_t keep = FDelim.size() - 1;
                    WriteMedia(FBuf.data(), FBuf.size() - keep);
                    FBuf.erase(0, FBuf.size() - keep);
                }
                return false;
            }
            WriteMedia(FBuf.data(), end);
            FBuf.erase(0, end + FDelim.size());
            FState = TState::AfterMedia;
            return true;
        }
        // The two bytes after the media delimiter must be "--". Anything else, such as "\r\n"
        // opening a third part, fails the body, so only two parts pass.
        case TState::AfterMedia: {
            if (FBuf.size() < 2)
                return false;
            if (FPendingMetaEnd) {
                FPendingMetaEnd = false;
                return AfterMetaDelimiter();
            }
            if (FBuf.compare(0, 2, "--") != 0)
                return Fail("Multipart body must have exactly two parts.");
            FState = TState::Done;
            // Drops the buffered epilogue; Feed ignores any later pieces.
            FBuf.clear();
            return false;
        }
        case TState::Done:
            return false;
        }
        return false;
    }

    // Set while the two bytes after the metadata delimiter are still missing; read by the
    // AfterMedia case.
    bool FPendingMetaEnd = false;

    // "\r\n" after the metadata delimiter opens the media part. "--" or anything else means the
    // body ended early or is malformed, and both fail.
    bool AfterMetaDelimiter() {
        if (FBuf.compare(0, 2, "\r\n") != 0)
            return Fail("Multipart body must have a media part.");
        FBuf.erase(0, 2);
        FState = TState::MediaHeaders;
        return true;
    }

    // Each media byte goes to the hash and to the file alike, so the MD5 and MediaSize describe
    // exactly what was written.
    void WriteMedia(const char* data, size_t size) {
        FMd5.Update(data, size);
        FOut.Append(data, size);
        FMediaSize += static_cast<long long>(size);
    }
};

// Finds a header in a part's header block by name, ignoring case, and returns its trimmed value.
// The first match wins, lines without a colon are skipped, and a missing header gives an empty
// string.
std::string HeaderValue(const std::string& headers, const std::string& name) {
    for (const std::string& line : SplitString(ReplaceAll(headers, "\r\n", "\n"), '\n')) {
        size_t colon = line.find(':');
        if (colon != std::string::npos && SameText(Trim(line.substr(0, colon)), name))
            return Trim(line.substr(colon + 1));
    }
    return {};
}

// Takes the boundary parameter of a Content-Type and strips one pair of enclosing double quotes.
// Example: `multipart/related; boundary="abc"` gives abc. No boundary parameter gives an empty
// string.
std::string BoundaryOf(const std::string& contentType) {
    for (const std::string& part : SplitString(contentType, ';')) {
        std::string p = Trim(part);
        if (StartsText("boundary=", p)) {
            std::string b = p.substr(9);
            if (b.size() >= 2 && b.front() == '"' && b.back() == '"')
                b = b.substr(1, b.size() - 2);
            return b;
        }
    }
    return {};
}

} // namespace

// Routes requests under /upload/drive/v3/. Only "files" and "files/{id}" are known. A request with
// upload_id continues a resumable session. Otherwise uploadType picks the kind of upload, with
// POST for a new file and PATCH or PUT for new content. Each rejection drains the unread body
// before it answers.
void TEmulator::DriveUpload(const httplib::Request& req, httplib::Response& res, TBody& body) {
    std::string rest = req.path.substr(std::string("/upload/drive/v3/").size());
    auto parts = SplitString(rest, '/');
    if (parts.empty() || parts[0] != "files" || parts.size() > 2) {
        DrainBody(body);
        return SendGoogleError(res, 404, "notFound", "Not Found");
    }
    std::string fileId = parts.size() == 2 ? parts[1] : "";
    // Session requests accept PUT, and also POST unless the SessionPutOnly policy is set. The
    // policy is read under the state mutex, which is released before the chunk is handled.
    if (req.has_param("upload_id")) {
        bool putOnly;
        {
            std::lock_guard lock(FState.Mutex);
            putOnly = FState.Policies.SessionPutOnly;
        }
        if (req.method != "PUT" && (putOnly || req.method != "POST")) {
            DrainBody(body);
            return PlainError(res, 405, "Method not allowed on an upload session.");
        }
        return UploadChunk(req, res, body, req.get_param_value("upload_id"));
    }
    // Without an id the request creates a file and must be POST. With an id it updates content and
    // must be PATCH or PUT. Any other pairing is answered 404, like an unknown route.
    bool creating = fileId.empty();
    if ((creating && req.method != "POST") || (!creating && req.method != "PATCH" && req.method != "PUT")) {
        DrainBody(body);
        return SendGoogleError(res, 404, "notFound", "Not Found");
    }
    // DriveCallerOf writes its own error reply when it fails, so an empty result only needs the
    // body drained.
    std::optional<TDriveCaller> caller;
    {
        std::lock_guard lock(FState.Mutex);
        caller = DriveCallerOf(req, res);
    }
    if (!caller)
        return DrainBody(body);
    const std::string type = req.get_param_value("uploadType");
    if (type == "resumable")
        return UploadStart(req, res, body, *caller, fileId);
    if (type == "media")
        return UploadSimple(req, res, body, *caller, fileId, false);
    if (type == "multipart")
        return UploadSimple(req, res, body, *caller, fileId, true);
    DrainBody(body);
    SendGoogleError(res, 400, "invalid", "Invalid Value", "global", "uploadType", "parameter");
}

// Turns a fully written temporary file into a new revision of a new or existing file. The caller
// holds the state mutex. Each failure removes dataPath and sends the error, so the caller only
// returns. On success the file is renamed into blob storage, the resource is sent and newFileId,
// when not null, gets the id.
bool TEmulator::CommitUpload(httplib::Response& res, const TDriveCaller& caller, const std::string& targetId,
                             const TJson& metadata, const std::string& fields, const std::string& dataPath,
                             long long size, const std::string& md5, const std::string& mediaMime,
                             bool keepForever, std::string* newFileId) {
    const std::string& user = caller.User;
    // Every caller has already parsed this fields text once, before reading any body, so here it
    // is parsed only to build the selection.
    TFieldSelection sel = ParseFields(fields.empty() ? "kind,id,name,mimeType" : fields, TSchemaKind::File);
    TDriveFile* existing = targetId.empty() ? nullptr : FindFile(caller, targetId);
    if (!targetId.empty() && !existing) {
        std::remove(dataPath.c_str());
        SendGoogleError(res, 404, "notFound", "File not found: " + targetId + ".", "global", "fileId",
                        "parameter");
        return false;
    }
    // A head revision that is not kept forever counts as freed, so the quota check covers only the
    // growth. Example: new content of 12 MB over a 10 MB head checks 2 MB.
    long long freed = 0;
    if (existing && !existing->Revisions.empty() && !existing->Revisions.back().KeepForever)
        freed = existing->Revisions.back().Size;
    if (FState.WouldExceedQuota(user, size - freed)) {
        std::remove(dataPath.c_str());
        SendGoogleError(res, 403, "storageQuotaExceeded", "The user's Drive storage quota has been exceeded.",
                        "usageLimits");
        return false;
    }
    TDriveFile file;
    if (existing) {
        file = *existing;
    } else {
        file.Owner = user;
        file.App = caller.App;
        file.Name = "Untitled";
        file.MimeType.clear();
        file.CreatedMs = NowMs();
        // A new file goes to the user's root folder unless the metadata names a parent below.
        file.Parents = {FState.DriveUsers[user].RootId};
    }
    // Applies the writable fields of the metadata to the copy and sends its own error when they
    // are invalid. The last argument tells whether the file is being created.
    if (!ApplyWritableMetadata(res, file, metadata, !existing)) {
        std::remove(dataPath.c_str());
        return false;
    }
    if (!existing) {
        // Only a creation takes parents from the metadata. More than one parent is refused with
        // 403, and the one parent must be a folder that FindFile returns for this caller.
        if (metadata.contains("parents") && metadata["parents"].is_array() && !metadata["parents"].empty()) {
            if (metadata["parents"].size() > 1) {
                std::remove(dataPath.c_str());
                SendGoogleError(res, 403, "cannotAddParent",
                                "Increasing the number of parents is not allowed.");
                return false;
            }
            std::string pid =
                metadata["parents"][0].is_string() ? metadata["parents"][0].get<std::string>() : "";
            TDriveFile* parent = FindFile(caller, pid);
            if (!parent || !parent->IsFolder()) {
                std::remove(dataPath.c_str());
                SendGoogleError(res, 404, "notFound", "File not found: " + pid + ".", "global", "fileId",
                                "parameter");
                return false;
            }
            file.Parents = {parent->Id};
        }
        // A mime type set in the metadata wins over the media's Content-Type. Without either, the
        // content is application/octet-stream.
        if (file.MimeType.empty())
            file.MimeType = mediaMime.empty() ? "application/octet-stream" : mediaMime;
        // An id given in the metadata is used as is; otherwise the id is "1" plus 32 random
        // characters. A clash with any file in the state, whoever owns it, gives 409.
        file.Id = metadata.contains("id") && metadata["id"].is_string() ? metadata["id"].get<std::string>()
                                                                        : "1" + RandomId(32);
        if (FState.Files.count(file.Id)) {
            std::remove(dataPath.c_str());
            SendGoogleError(res, 409, "duplicate", "A file already exists with the provided ID.");
            return false;
        }
        file.Seq = FState.NextSeq++;
    } else {
        // An update keeps the file's id and sequence and raises its version.
        file.Version++;
    }
    // Checked after the metadata has been applied, so it sees the file as it would be stored.
    if (file.IsFolder()) {
        std::remove(dataPath.c_str());
        SendGoogleError(res, 400, "badRequest", "A folder cannot have content.");
        return false;
    }
    // The revision id is "0B" plus 30 random characters, and the blob is stored under that id.
    TRevision rev;
    rev.Id = "0B" + RandomId(30);
    rev.Size = size;
    rev.Md5 = md5;
    rev.ModifiedMs = NowMs();
    rev.KeepForever = keepForever;
    rev.MimeType = file.MimeType;
    rev.OriginalFilename = metadata.contains("originalFilename") && metadata["originalFilename"].is_string()
                               ? metadata["originalFilename"].get<std::string>()
                               : file.Name;
    // The content moves by rename, not by copy. If that fails, the temporary file is removed and
    // nothing in the state has changed yet.
    if (std::rename(dataPath.c_str(), FState.BlobPath(rev.Id).c_str()) != 0) {
        std::remove(dataPath.c_str());
        SendGoogleError(res, 500, "internalError", "Could not store the content.");
        return false;
    }
    // Unless the metadata set modifiedTime, the file takes the new revision's time.
    if (!metadata.contains("modifiedTime"))
        file.ModifiedMs = rev.ModifiedMs;
    file.Revisions.push_back(rev);
    // The revision is added to the copy and old ones are purged, then the whole copy replaces the
    // stored entry. The reply is built from that stored entry.
    FState.PurgeRevisions(file, true);
    FState.Files[file.Id] = file;
    if (newFileId)
        *newFileId = file.Id;
    FState.MarkDirty();
    SendJson(res, 200, ApplyFields(FileResource(FState.Files[file.Id]), sel));
    return true;
}

// Handles a media or multipart upload in one request. Checks that need the state run first, under
// the lock. The body then streams to a temporary file with no lock held, hashed as it comes. The
// lock is taken again only to commit, and CommitUpload looks the target up again because it may
// have changed meanwhile.
void TEmulator::UploadSimple(const httplib::Request& req, httplib::Response& res, TBody& body,
                             const TDriveCaller& caller, const std::string& fileId, bool multipart) {
    std::string fields = req.get_param_value("fields");
    {
        std::lock_guard lock(FState.Mutex);
        try {
            // Only validates here, with "id" standing in for empty fields. The result is dropped
            // and CommitUpload parses the text again.
            ParseFields(fields.empty() ? "id" : fields, TSchemaKind::File);
        } catch (const EQueryError& e) {
            DrainBody(body);
            return SendGoogleError(res, 400, "invalidParameter", e.what(), "global", "fields", "parameter");
        }
        if (!fileId.empty()) {
            TDriveFile* f = FindFile(caller, fileId);
            if (!f) {
                DrainBody(body);
                return SendGoogleError(res, 404, "notFound", "File not found: " + fileId + ".", "global",
                                       "fileId", "parameter");
            }
        }
    }
    std::string boundary;
    if (multipart) {
        std::string ct = req.get_header_value("Content-Type");
        boundary = BoundaryOf(ct);
        // Boundaries longer than 70 characters are refused, the limit RFC 2046 sets.
        if (!StartsText("multipart/related", ct) || boundary.empty() || boundary.size() > 70) {
            DrainBody(body);
            return SendGoogleError(res, 400, "badContent",
                                   "Media type '" + ct + "' is not supported. Valid media types: [*/*]");
        }
    }
    // The temporary name has 20 random characters. Every failure path removes it, and CommitUpload
    // renames it on success.
    std::string dataPath = FState.UploadDir() + "/simple-" + RandomId(20);
    TMd5 md5;
    long long size = 0;
    TJson metadata = TJson::object();
    // For a media upload the request's own Content-Type is the media type. A multipart upload
    // replaces it with the media part's header.
    std::string mediaMime = req.get_header_value("Content-Type");
    {
        // The writer's scope ends before the lock is taken, so its file is closed before
        // CommitUpload renames it.
        TBlobWriter out(dataPath, true);
        bool readOk;
        if (multipart) {
            TMultipartParser parser(boundary, out, md5);
            readOk = (*body.Reader)([&](const char* p, size_t n) { return parser.Feed(p, n); });
            body.Consumed = true;
            if (readOk && !parser.Finish()) {
                std::remove(dataPath.c_str());
                return SendGoogleError(res, 400, "badContent",
                                       parser.Error().empty() ? "Malformed multipart body." : parser.Error());
            }
            if (!StartsText("application/json", HeaderValue(parser.MetaHeaders(), "Content-Type"))) {
                std::remove(dataPath.c_str());
                return SendGoogleError(res, 400, "badContent", "The metadata part must be application/json.");
            }
            auto meta = TryParseJson(parser.Metadata());
            // A metadata part that is empty or only whitespace counts as no metadata. Any other
            // text must parse as a JSON object.
            if (!Trim(parser.Metadata()).empty() && (!meta || !meta->is_object())) {
                std::remove(dataPath.c_str());
                return SendGoogleError(res, 400, "parseError", "Invalid JSON payload received.");
            }
            if (meta)
                metadata = *meta;
            mediaMime = HeaderValue(parser.MediaHeaders(), "Content-Type");
            size = parser.MediaSize();
        } else {
            readOk = (*body.Reader)([&](const char* p, size_t n) {
                md5.Update(p, n);
                out.Append(p, n);
                size += static_cast<long long>(n);
                return true;
            });
            body.Consumed = true;
        }
        // Flushes before the check, so a failed last write is caught here.
        out.Flush();
        if (!readOk || !out.Ok()) {
            std::remove(dataPath.c_str());
            return SendGoogleError(res, 400, "badRequest", "The request body could not be read.");
        }
    }
    // The lock stays held through the commit and the reply.
    std::lock_guard lock(FState.Mutex);
    CommitUpload(res, caller, fileId, metadata, fields, dataPath, size, md5.FinalHex(), mediaMime,
                 req.get_param_value("keepRevisionForever") == "true", nullptr);
}

// Starts a resumable session. The metadata body is read first, up to one MiB. Fields, metadata,
// parents, declared size and quota are then checked under the lock. Only after that are an empty
// data file and the session created. The reply has no body; Location points back to this path with
// upload_id, which DriveUpload sends to UploadChunk.
void TEmulator::UploadStart(const httplib::Request& req, httplib::Response& res, TBody& body,
                            const TDriveCaller& caller, const std::string& fileId) {
    const std::string& user = caller.User;
    auto text = ReadBody(body, 1 << 20);
    if (!text)
        return SendGoogleError(res, 400, "badRequest", "Request body too large.");
    std::lock_guard lock(FState.Mutex);
    // The metadata of a session start is JSON and must be declared so.
    const std::string contentType = req.get_header_value("Content-Type");
    // Under the CheckContentType policy, a non-empty body must be declared as application/json. An
    // empty body needs no type.
    if (FState.Policies.CheckContentType && !Trim(*text).empty() &&
        !StartsText("application/json", contentType))
        return SendGoogleError(res, 400, "badContent",
                               "Media type '" + contentType +
                                   "' is not supported. Valid media types: [application/json]");
    std::string fields = req.get_param_value("fields");
    try {
        ParseFields(fields.empty() ? "id" : fields, TSchemaKind::File);
    } catch (const EQueryError& e) {
        return SendGoogleError(res, 400, "invalidParameter", e.what(), "global", "fields", "parameter");
    }
    auto parsedMeta = ParseMetadataBody(*text, res);
    if (!parsedMeta)
        return;
    TJson meta = std::move(*parsedMeta);
    // Validate the metadata now, on a scratch copy, so the session never starts with bad input.
    TDriveFile scratch;
    long long freed = 0;
    if (!fileId.empty()) {
        TDriveFile* f = FindFile(caller, fileId);
        if (!f)
            return SendGoogleError(res, 404, "notFound", "File not found: " + fileId + ".", "global",
                                   "fileId", "parameter");
        if (f->IsFolder())
            return SendGoogleError(res, 400, "badRequest", "A folder cannot have content.");
        scratch = *f;
        if (!f->Revisions.empty() && !f->Revisions.back().KeepForever)
            freed = f->Revisions.back().Size;
    }
    if (!ApplyWritableMetadata(res, scratch, meta, fileId.empty()))
        return;
    // Every listed parent must be a visible folder before the count is checked, so an unknown
    // parent gives 404 even when two parents are listed.
    if (fileId.empty() && meta.contains("parents")) {
        if (!meta["parents"].is_array())
            return SendGoogleError(res, 400, "badRequest", "Invalid parents");
        for (const TJson& p : meta["parents"]) {
            TDriveFile* parent = p.is_string() ? FindFile(caller, p.get<std::string>()) : nullptr;
            if (!parent || !parent->IsFolder())
                return SendGoogleError(res, 404, "notFound", "File not found: " + JsonValueText(p) + ".",
                                       "global", "fileId", "parameter");
        }
        if (meta["parents"].size() > 1)
            return SendGoogleError(res, 403, "cannotAddParent",
                                   "Increasing the number of parents is not allowed.");
    }
    // declared stays -1 when the header is absent; a header that is present must be a non-negative
    // integer. Only a known size is checked against the quota now. For the rest, the check waits
    // for CommitUpload.
    long long declared = -1;
    if (req.has_header("X-Upload-Content-Length") &&
        (!TryStrToInt64(req.get_header_value("X-Upload-Content-Length"), declared) || declared < 0))
        return SendGoogleError(res, 400, "invalid", "Invalid X-Upload-Content-Length", "global",
                               "X-Upload-Content-Length", "header");
    if (declared >= 0 && FState.WouldExceedQuota(user, declared - freed))
        return SendGoogleError(res, 403, "storageQuotaExceeded",
                               "The user's Drive storage quota has been exceeded.", "usageLimits");
    // The session keeps everything the commit needs later, because chunk requests carry no
    // metadata.
    auto s = std::make_shared<TUploadSession>();
    s->Id = "AHxI1n" + RandomId(58);
    s->User = user;
    s->App = caller.App;
    s->AllFiles = caller.AllFiles;
    s->TargetFileId = fileId;
    s->Fields = fields;
    s->Metadata = meta;
    s->UploadMime = req.get_header_value("X-Upload-Content-Type");
    s->KeepForever = req.get_param_value("keepRevisionForever") == "true";
    s->DeclaredTotal = declared;
    // Total starts as the declared size and can be set later from a Content-Range total.
    // DeclaredTotal keeps the value from the header.
    s->Total = declared;
    s->CreatedMs = NowMs();
    // The policy gives the lifetime in seconds, so it is multiplied by 1000 to get milliseconds.
    s->ExpiresMs = s->CreatedMs + FState.Policies.SessionLifetimeSec * 1000;
    s->DataPath = FState.UploadDir() + "/" + s->Id;
    // Creates the data file empty. The writer is closed when the method returns, and the hasher
    // gets the same path for the prefix it will read.
    TBlobWriter create(s->DataPath, true);
    s->Md5 = std::make_unique<TUploadMd5>(s->DataPath);
    FState.Sessions[s->Id] = s;
    FState.MarkDirty();
    res.status = 200;
    res.set_header("Location", BaseUrl(req) + req.path + "?uploadType=resumable&upload_id=" + s->Id);
    res.set_header("X-GUploader-UploadID", s->Id);
}

// Serves one session request, either a status query or a chunk. The state mutex is held only for
// the lookup. The session's own lock is then held for the whole request, so chunks of one session
// run one at a time while other requests go on. The reply is 308 with Range until all bytes are
// in, then the file resource, or a plain-text error.
void TEmulator::UploadChunk(const httplib::Request& req, httplib::Response& res, TBody& body,
                            const std::string& uploadId) {
    std::shared_ptr<TUploadSession> s;
    {
        std::lock_guard lock(FState.Mutex);
        auto it = FState.Sessions.find(uploadId);
        if (it != FState.Sessions.end())
            s = it->second;
    }
    auto notFound = [&] {
        DrainBody(body);
        SendGoogleError(res, 404, "notFound", "Upload session not found or expired.");
    };
    if (!s)
        return notFound();
    std::lock_guard sessionLock(s->Lock);
    // A completed session stays reachable after it expires, so its result can still be fetched. A
    // dead one is never reachable again.
    if (s->Dead || (!s->Completed && s->ExpiresMs <= NowMs()))
        return notFound();

    // A missing Content-Length counts as 0.
    long long length = 0;
    if (!TryStrToInt64(
            req.get_header_value("Content-Length", 0).empty() ? "0" : req.get_header_value("Content-Length"),
            length) ||
        length < 0) {
        DrainBody(body);
        return PlainError(res, 400, "Invalid Content-Length.");
    }
    std::optional<TContentRange> range;
    if (req.has_header("Content-Range")) {
        range = ParseContentRange(req.get_header_value("Content-Range"));
        if (!range) {
            DrainBody(body);
            return PlainError(res, 400, "Failed to parse Content-Range header.");
        }
    } else {
        // Without Content-Range, a body is taken as the whole upload from offset 0, so 500 bytes
        // become "bytes 0-499/500". An empty body is a status query.
        range = TContentRange{};
        if (length == 0)
            range->StatusQuery = true;
        else
            *range = {false, 0, length - 1, length};
    }
    if (range->StatusQuery && length != 0) {
        DrainBody(body);
        return PlainError(res, 400, "A status query must have an empty body.");
    }
    if (!range->StatusQuery && length != range->Last - range->First + 1) {
        DrainBody(body);
        return PlainError(res, 400, "Content-Range does not match Content-Length.");
    }
    // Once a total is known from the header or a Content-Range, every later total must equal it.
    long long known = s->Total;
    if (range->Total >= 0 && known >= 0 && range->Total != known) {
        DrainBody(body);
        return PlainError(res, 400, "Content-Range total does not match the upload size.");
    }
    auto sendResult = [&] {
        std::lock_guard lock(FState.Mutex);
        auto it = FState.Files.find(s->ResultFileId);
        if (it == FState.Files.end())
            return SendGoogleError(res, 404, "notFound", "File not found.");
        TFieldSelection sel =
            ParseFields(s->Fields.empty() ? "kind,id,name,mimeType" : s->Fields, TSchemaKind::File);
        SendJson(res, 200, ApplyFields(FileResource(it->second), sel));
    };
    // After completion, a status query or a chunk lying wholly inside the received bytes gets the
    // result again, so a client that lost the final reply can recover it. A chunk reaching past
    // those bytes is refused.
    if (s->Completed) {
        DrainBody(body);
        if (range->StatusQuery || range->Last < s->Received)
            return sendResult();
        return PlainError(res, 400, "The upload is already complete.");
    }
    // Commits once Received equals Total. An empty hash is treated as a storage failure and kills
    // the session. A failed commit kills it too, and CommitUpload has then already removed the
    // data file and sent the error.
    auto finish = [&] {
        // Waits for the background hash outside the state lock: other requests go on meanwhile.
        const std::string md5 = s->Md5->FinalHex();
        std::lock_guard lock(FState.Mutex);
        if (md5.empty()) {
            s->Dead = true;
            FState.MarkDirty();
            return PlainError(res, 503, "Storage failure.");
        }
        std::string newId;
        // The session acts for the app that started it, with the sight of its token.
        TDriveCaller owner;
        owner.User = s->User;
        owner.App = s->App;
        // A session started without an app acts with full sight.
        owner.AllFiles = s->AllFiles || s->App.empty();
        bool ok = CommitUpload(res, owner, s->TargetFileId, s->Metadata, s->Fields, s->DataPath, s->Received,
                               md5, s->UploadMime, s->KeepForever, &newId);
        if (ok) {
            s->Completed = true;
            s->ResultFileId = newId;
        } else {
            s->Dead = true;
        }
        FState.MarkDirty();
    };
    if (range->StatusQuery) {
        if (range->Total >= 0)
            s->Total = range->Total;
        if (s->Total >= 0 && s->Received == s->Total)
            return finish();
        res.status = 308;
        SetRangeHeader(res, s->Received);
        return;
    }
    // A chunk may overlap bytes already held, which are skipped below, but it must not leave a
    // gap. Example: with 524288 bytes received, a chunk starting at 600000 is refused.
    if (range->First > s->Received) {
        DrainBody(body);
        return PlainError(
            res, 503,
            Format("Invalid request.  According to the Content-Range header, the upload offset is %lld "
                   "byte(s), which exceeds already uploaded size of %lld byte(s).",
                   range->First, s->Received.load()));
    }
    // Each chunk request takes at most one pending fault. "chunkStatus" answers with the set
    // status and stores nothing. "dropConnection" stops reading partway and cuts the connection.
    // "shortRange" commits less than the chunk delivered.
    std::optional<TFault> fault = FFaults.TakeChunkFault();
    if (fault && fault->Kind == "chunkStatus") {
        DrainBody(body);
        std::string reason = fault->Reason;
        // The default reason follows the status: 429 or 403 give rateLimitExceeded, 500 and above
        // give backendError, and anything else gives badRequest.
        if (reason.empty())
            reason = fault->Status == 429 || fault->Status == 403 ? "rateLimitExceeded"
                     : fault->Status >= 500                       ? "backendError"
                                                                  : "badRequest";
        SendGoogleError(res, fault->Status, reason, "Injected chunk fault: " + reason,
                        fault->Status == 403 || fault->Status == 429 ? "usageLimits" : "global");
        return SetRetryAfter(res, *fault);
    }
    const bool drop = fault && fault->Kind == "dropConnection";
    const bool shortRange = fault && fault->Kind == "shortRange";
    // With no byte count set, the drop comes halfway through the announced length, as at 131072
    // bytes of 262144.
    const long long dropAfter = drop ? (fault->AfterBytes >= 0 ? fault->AfterBytes : length / 2) : -1;

    // Bytes the session already holds are skipped. Everything else goes to the file as it
    // arrives; whatever lies past the kept prefix is cut off again once the chunk has ended.
    TBlobWriter out(s->DataPath, false, s->Received);
    long long pos = range->First; // absolute offset of the next incoming byte
    long long readBytes = 0;
    // For each piece: trim it at the drop point, skip what lies before Received, and append the
    // rest. Example: Received 1000 and a chunk from 600 whose first piece has 500 bytes: skip 400,
    // write 100, and pos becomes 1100.
    bool ok = (*body.Reader)([&](const char* p, size_t n) {
        if (drop && readBytes + static_cast<long long>(n) >= dropAfter) {
            size_t take = static_cast<size_t>(std::max(0LL, dropAfter - readBytes));
            n = take;
        }
        readBytes += static_cast<long long>(n);
        long long skip = std::min<long long>(static_cast<long long>(n), std::max(0LL, s->Received - pos));
        pos += static_cast<long long>(n);
        const long long before = out.Written();
        out.Append(p + skip, n - static_cast<size_t>(skip));
        // Whatever way the chunk ends, it keeps at least all but the last 256 KiB block of what
        // is written: that much can be hashed already.
        if (out.Written() != before)
            s->Md5->HashUpTo(
                std::max(s->Received.load(), (out.Written() / kChunkGranularity - 1) * kChunkGranularity));
        // Returning false stops the reader once the drop point is reached.
        return !(drop && readBytes >= dropAfter);
    });
    body.Consumed = true;
    const long long end = out.End();
    // complete means every announced byte arrived with no fault cutting in. final means the chunk
    // also ends at the last byte of a known total.
    const bool complete = ok && !drop && readBytes == length;
    const bool final = complete && range->Total >= 0 && range->Last == range->Total - 1;
    // Decides how much of the written data is kept. A final chunk keeps all of it; otherwise only
    // whole granules count, and the rest is cut and must be sent again. Example with 262144-byte
    // granules: a non-final chunk ending at 600000 keeps 524288. Under shortRange, a complete
    // chunk ending at 524288 keeps 262144.
    long long commit;
    if (final && !shortRange)
        commit = end;
    else if (shortRange && complete && end > s->Received)
        commit = ((end - 1) / kChunkGranularity) * kChunkGranularity;
    else
        commit = (end / kChunkGranularity) * kChunkGranularity;
    // Never below Received, so bytes already confirmed are never taken back.
    commit = std::max(commit, s->Received.load());
    // Bytes past the commit point are cut away; otherwise the buffer is flushed so that all of it
    // is on disk.
    if (commit < end)
        out.Truncate(commit);
    else
        out.Flush();
    if (!out.Ok()) {
        // The disk refused: nothing new counts, and the client must ask for the status.
        s->Dead = true;
        return PlainError(res, 503, "Storage failure.");
    }
    // The hasher learns of the new prefix before Received is raised to it.
    s->Md5->HashUpTo(commit);
    s->Received = commit;
    if (range->Total >= 0)
        s->Total = range->Total;
    {
        std::lock_guard lock(FState.Mutex);
        FState.MarkDirty();
    }
    // A dropped or broken transfer keeps what was committed but sends no status. The connection is
    // closed, and the client learns the offset with a status query.
    if (drop || !ok) {
        LogDropped(req);
        DropConnection(req);
        res.status = 500;
        return;
    }
    // A chunk that brings Received up to Total finishes the upload in the same request.
    if (s->Total >= 0 && s->Received == s->Total)
        return finish();
    res.status = 308;
    SetRangeHeader(res, s->Received);
}

} // namespace vaultrix::emu
