// Helper of bench/emulator_upload.sh: uploads one file to the cloud emulator through a Drive
// resumable session in fixed-size chunks, streaming each chunk from the file (no chunk is held
// in memory), and prints the final resource and the elapsed time.
//
//   emulator_upload_client BASE_URL ACCESS_TOKEN FILE [CHUNK_MIB]
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/uJson.h"
#include "platform/uTextUtils.h"

using namespace vaultrix;

namespace {

// One HTTP answer. Status stays 0 when the transfer itself fails, because it is read only on
// CURLE_OK. Location and Range stay empty when the server sends no such header.
struct TReply {
    long Status = 0;
    std::string Body;
    std::string Location;
    std::string Range;
};

// libcurl's write callback appends each piece of the body. Returning size*count reports every byte
// as taken; any other value would make libcurl abort the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
    static_cast<TReply*>(user)->Body.append(data, size * count);
    return size * count;
}

// Called once per header line, status line included. Lines without a colon are skipped, and names
// are lowercased because HTTP header names are case-insensitive.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* reply = static_cast<TReply*>(user);
    std::string line(data, size * count);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = AsciiLower(Trim(line.substr(0, colon)));
        if (name == "location")
            reply->Location = Trim(line.substr(colon + 1));
        if (name == "range")
            reply->Range = Trim(line.substr(colon + 1));
    }
    return size * count;
}

// The open file, already positioned at the chunk start, and the bytes of this chunk still to send.
struct TFileSlice {
    FILE* File;
    long long Left;
};

size_t ReadSlice(char* buffer, size_t size, size_t count, void* user) {
    auto* slice = static_cast<TFileSlice*>(user);
    // Capping at Left keeps a chunk from running past its end while the file continues. Once Left
    // is 0 the callback returns 0, which libcurl takes as the end of the upload.
    size_t want = std::min<long long>(static_cast<long long>(size * count), slice->Left);
    size_t n = fread(buffer, 1, want, slice->File);
    slice->Left -= static_cast<long long>(n);
    return n;
}

TReply Send(CURL* curl, const char* method, const std::string& url, curl_slist* headers, TFileSlice* slice,
            const std::string& body) {
    TReply reply;
    // The handle is reused for every request, so options left over from the last call, such as
    // upload mode after a PUT, are cleared first.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    // With a slice the body is streamed from the file with its length declared up front; without
    // one the string is sent as the body. The caller keeps ownership of the header list and frees
    // it after the call.
    if (slice) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadSlice);
        curl_easy_setopt(curl, CURLOPT_READDATA, slice);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(slice->Left));
    } else {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.Status);
    return reply;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: emulator_upload_client BASE_URL ACCESS_TOKEN FILE [CHUNK_MIB]\n");
        return 2;
    }
    const std::string base = argv[1], token = argv[2], path = argv[3];
    // The optional argument is in MiB; the default 8 gives 8388608 bytes per chunk.
    const long long chunk = (argc > 4 ? atoll(argv[4]) : 8) * 1048576LL;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) {
        perror(path.c_str());
        return 1;
    }
    fseeko(file, 0, SEEK_END);
    const long long total = ftello(file);
    CURL* curl = curl_easy_init();
    auto started = std::chrono::steady_clock::now();

    curl_slist* startHeaders = nullptr;
    startHeaders = curl_slist_append(startHeaders, ("Authorization: Bearer " + token).c_str());
    startHeaders = curl_slist_append(startHeaders, "Content-Type: application/json; charset=UTF-8");
    // Announces the full file size to the session before any byte is sent.
    startHeaders =
        curl_slist_append(startHeaders, ("X-Upload-Content-Length: " + std::to_string(total)).c_str());
    TReply start =
        Send(curl, "POST", base + "/upload/drive/v3/files?uploadType=resumable&fields=id,size,md5Checksum",
             startHeaders, nullptr, TJson({{"name", "bench.bin"}}).dump());
    curl_slist_free_all(startHeaders);
    // The Location of a successful start is the session URL that every chunk is PUT to.
    if (start.Status != 200 || start.Location.empty()) {
        fprintf(stderr, "session start failed: %ld %s\n", start.Status, start.Body.c_str());
        return 1;
    }

    long long offset = 0;
    TReply last;
    while (offset < total) {
        // Example: with a 20 MiB file and 8 MiB chunks, the chunks start at 0, 8388608 and
        // 16777216, and the last one carries "bytes 16777216-20971519/20971520".
        const long long length = std::min(chunk, total - offset);
        curl_slist* headers = curl_slist_append(
            nullptr,
            Format("Content-Range: bytes %lld-%lld/%lld", offset, offset + length - 1, total).c_str());
        // An empty Expect header stops libcurl from adding "Expect: 100-continue", so the body
        // goes out without waiting for an interim answer.
        headers = curl_slist_append(headers, "Expect:");
        // The file is seeked for every chunk because the server's Range can move the offset back
        // to a point already sent.
        fseeko(file, offset, SEEK_SET);
        TFileSlice slice{file, length};
        last = Send(curl, "PUT", start.Location, headers, &slice, "");
        curl_slist_free_all(headers);
        // A 308 means the session wants more. Range "bytes=0-8388607" gives 8388607 + 1 = 8388608
        // as the next offset, and a missing Range restarts from 0.
        if (last.Status == 308) {
            // The next offset comes from Range, never from what was sent.
            offset = last.Range.empty() ? 0 : atoll(last.Range.substr(last.Range.rfind('-') + 1).c_str()) + 1;
        } else if (last.Status == 200 || last.Status == 201) {
            // A final 200 or 201 ends the loop, and its body holds the finished file resource.
            offset = total;
        } else {
            fprintf(stderr, "chunk at %lld failed: %ld %s\n", offset, last.Status, last.Body.c_str());
            return 1;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A body that is not JSON becomes an empty object, so both fields print as empty strings.
    auto resource = TryParseJson(last.Body).value_or(TJson::object());
    printf("md5Checksum %s\nsize %s\nseconds %.3f\n", resource.value("md5Checksum", "").c_str(),
           resource.value("size", "").c_str(), seconds);
    curl_easy_cleanup(curl);
    fclose(file);
    return 0;
}
