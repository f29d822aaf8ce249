#pragma once
// The encrypted file format of an encrypting account, and the account's data key.
//
// A file is a header followed by segments. Header (44 bytes): magic "VRXENC\r\n", format version,
// log2 of the plain segment size, two zero bytes, the key identifier (16 bytes) and a random file
// nonce (16 bytes). Each segment holds at most one segment size of plain bytes sealed with
// AES-256-GCM under a key of its own file (derived from the data key and the file nonce); the nonce
// is the segment number and a last-segment mark, and the header is authenticated with every
// segment. So any segment can be made again on its own (an upload resumes at any byte), and a
// flipped byte, a cut file, a swapped or repeated segment or an altered header never decrypt.
// An empty file is one empty last segment.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vaultrix {

inline constexpr size_t kDataKeySize = 32;
inline constexpr size_t kKeyIDSize = 16;
inline constexpr size_t kCipherHeaderSize = 44;
inline constexpr size_t kCipherTagSize = 16;
inline constexpr int64_t kCipherSegmentSize = 1048576; // plain bytes of every segment but the last

// The account's data key and the keys derived from it. The bytes are wiped when it goes.
class TContentKey {
public:
    // Raises EVaultrixError unless `dataKey` holds exactly kDataKeySize bytes.
    explicit TContentKey(std::string_view dataKey);
    ~TContentKey();
    TContentKey(const TContentKey&) = delete;
    TContentKey& operator=(const TContentKey&) = delete;

    static std::shared_ptr<const TContentKey> Generate();

    // The raw data key: only for wrapping it and for the machine-protected local copy.
    const std::string& Bytes() const { return FKey; }
    // Names the key without revealing it (derived one way from it); 16 raw bytes.
    const std::string& KeyID() const { return FKeyID; }
    std::string KeyIDHex() const;

private:
    friend class TContentDigest;
    friend class TSegmentSealer;
    std::string FKey;
    std::string FKeyID;
    std::string FDigestKey;
};

// A keyed digest (HMAC-SHA256) of plain content: what folder runs compare instead of an MD5, which
// would let anyone holding the pool's tokens confirm a guessed content.
class TContentDigest {
public:
    explicit TContentDigest(const TContentKey& key);
    ~TContentDigest();
    TContentDigest(const TContentDigest&) = delete;
    TContentDigest& operator=(const TContentDigest&) = delete;
    void Update(const void* data, size_t size);
    std::string FinalHex(); // 64 lower-case hexadecimal digits

private:
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};

// Sizes of the two forms of one file; PlainSizeOf is -1 for a size no encrypted file can have.
int64_t EncryptedSize(int64_t plainSize);
int64_t PlainSizeOf(int64_t encryptedSize);

// Starts with the format's magic (the first bytes of a file or download).
bool HasCipherMagic(std::string_view firstBytes);
// The file at `path` starts with the magic; false when it cannot be read.
bool IsEncryptedFile(const std::string& path);

struct TCipherHeader {
    int Version = 0;
    std::string KeyID;     // 16 raw bytes
    std::string FileNonce; // 16 raw bytes
};
// False with a message for a header this program cannot read (bad magic, unknown version).
bool ParseCipherHeader(std::string_view bytes, TCipherHeader& header, std::string& message);

// The encrypted form of a plain source, readable at any offset any number of times: what an upload
// sends chunk by chunk, and again from any byte after a failure. A segment made again is checked
// against the tag it had the first time: a source that changed meanwhile raises instead of sealing
// other bytes under a nonce already used.
class TEncryptingReader {
public:
    // Reads exactly `len` plain bytes at `offset` (raises when it cannot).
    using TPlainReader = std::function<void(char* buffer, size_t len, int64_t offset)>;

    TEncryptingReader(std::shared_ptr<const TContentKey> key, int64_t plainSize, TPlainReader readPlain);
    ~TEncryptingReader();
    TEncryptingReader(const TEncryptingReader&) = delete;
    TEncryptingReader& operator=(const TEncryptingReader&) = delete;

    int64_t Size() const; // of the encrypted form
    int64_t PlainSize() const;
    // Exactly `len` encrypted bytes at `offset`; raises EVaultrixError past the end, when the source
    // cannot be read or when it changed since a segment was first made.
    void ReadAt(char* buffer, size_t len, int64_t offset);

private:
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};

// The encrypted form of bytes in memory (small files, the restore information).
std::string EncryptBytes(std::shared_ptr<const TContentKey> key, std::string_view plain);

// Decryption that checks every segment before any plain byte is handed on, the end included.
enum class TDecryptOutcome { Ok, NotEncrypted, WrongKey, Damaged, Unsupported, ReadFailed, WriteFailed };
struct TDecryptResult {
    TDecryptOutcome Outcome = TDecryptOutcome::Damaged;
    std::string Message; // a Turkish sentence for the log and the user; empty on success
    bool Ok() const { return Outcome == TDecryptOutcome::Ok; }
};

// `plain` receives the content only on success.
TDecryptResult DecryptBytes(const TContentKey& key, std::string_view encrypted, std::string& plain);
// Decrypts a whole file into `plainPath`, replaced atomically: on any failure nothing appears under
// `plainPath` and nothing of the content is left behind. `name` is what messages call the file.
TDecryptResult DecryptFile(const TContentKey& key, const std::string& encryptedPath,
                           const std::string& plainPath, const std::string& name = {});

} // namespace vaultrix
