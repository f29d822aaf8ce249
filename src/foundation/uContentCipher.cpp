/*
 * Turns plaintext into a self-describing encrypted format and back: a fixed header (magic,
 * version, segment shift, two zero bytes, key ID, random per-file nonce) followed by the plaintext
 * cut into 1 MiB segments, each sealed with AES-256-GCM and followed by its tag. TContentKey holds
 * the data key and derives the key ID and the digest key from it. TSegmentSealer derives a
 * per-file key from the data key and the header's nonce, and authenticates the whole header with
 * every segment. TEncryptingReader produces the encrypted bytes lazily at any offset from a
 * plaintext callback. DecryptBytes and DecryptFile share CheckForm's checks and then open the
 * segments in order.
 */
#include "foundation/uContentCipher.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/uCrypto.h"
#include "platform/uErrors.h"
#include "platform/uTextUtils.h"
#include "platform/uUniqueFd.h"

namespace vaultrix {

namespace {

constexpr char kMagic[8] = {'V', 'R', 'X', 'E', 'N', 'C', '\r', '\n'};
constexpr int kFormatVersion = 1;
// Written into header byte 9, and ParseCipherHeader rejects any other value, so the segment size
// is fixed by the format.
constexpr int kSegmentShift = 20; // log2 of kCipherSegmentSize
constexpr size_t kFileNonceSize = 16;
// Size of one full segment on disk, its 1 MiB ciphertext plus its tag; the segment offset
// arithmetic below all steps by this amount.
constexpr int64_t kSealedSegment = kCipherSegmentSize + static_cast<int64_t>(kCipherTagSize);
static_assert((int64_t{1} << kSegmentShift) == kCipherSegmentSize);
// Pins the header layout: magic, version byte, shift byte, two zero bytes, key ID, file nonce.
static_assert(sizeof kMagic + 4 + kKeyIDSize + kFileNonceSize == kCipherHeaderSize);

// Zeroes the bytes with OPENSSL_cleanse before clearing, so key material does not stay in the
// freed buffer.
void Wipe(std::string& s) {
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// Owns one EVP cipher context and frees it exactly once; copying is deleted so no two owners free
// the same context.
struct TCipherCtx {
    EVP_CIPHER_CTX* Ctx = EVP_CIPHER_CTX_new();
    TCipherCtx() {
        if (!Ctx)
            throw EVaultrixError("Sifreleme baslatilamadi");
    }
    ~TCipherCtx() { EVP_CIPHER_CTX_free(Ctx); }
    TCipherCtx(const TCipherCtx&) = delete;
    TCipherCtx& operator=(const TCipherCtx&) = delete;
};

// An empty plaintext still gets one empty segment, so even a zero-byte file carries a tag; e.g. 1
// MiB + 1 byte gives 2 segments and exactly 1 MiB gives 1.
int64_t SegmentCount(int64_t plainSize) {
    return plainSize <= 0 ? 1 : (plainSize + kCipherSegmentSize - 1) / kCipherSegmentSize;
}

// Byte 8 is the version, 9 the shift, 10 and 11 stay zero, then the key ID from offset 12, then
// the file nonce; the nonce must stay last because TSegmentSealer takes the header's final
// kFileNonceSize bytes as the nonce.
std::string MakeHeader(const std::string& keyID, const std::string& fileNonce) {
    std::string h(kMagic, sizeof kMagic);
    h += static_cast<char>(kFormatVersion);
    h += static_cast<char>(kSegmentShift);
    h += std::string(2, '\0');
    h += keyID;
    h += fileNonce;
    return h;
}

} // namespace

// Seals and opens the segments of one file: the file's own key, and the header as authenticated data.
class TSegmentSealer {
public:
    // The file key is HMAC-SHA256 of the data key over a label plus the header's trailing nonce,
    // so each header's random nonce gives a different 32-byte AES-256 key, and the index-based
    // segment nonces are not reused under one key across files.
    TSegmentSealer(const TContentKey& key, const std::string& header)
        : FHeader(header),
          FFileKey(
              HmacSha256(key.FKey, "vaultrix file key v1" + header.substr(header.size() - kFileNonceSize))) {}
    ~TSegmentSealer() { Wipe(FFileKey); }
    TSegmentSealer(const TSegmentSealer&) = delete;
    TSegmentSealer& operator=(const TSegmentSealer&) = delete;

    // `out` receives len bytes of ciphertext and then the tag.
    void Seal(int64_t index, bool last, const char* plain, size_t len, char* out) {
        // Re-initialises key, nonce and AAD for every segment, so one context serves any segment
        // order.
        Begin(index, last, true);
        int n = 0;
        // An empty last segment skips the update and only produces a tag.
        if (len > 0 &&
            EVP_EncryptUpdate(FCtx.Ctx, reinterpret_cast<unsigned char*>(out), &n,
                              reinterpret_cast<const unsigned char*>(plain), static_cast<int>(len)) != 1)
            throw EVaultrixError("Sifreleme hatasi");
        int tail = 0;
        // GCM's final step adds no bytes here; the tag is placed directly after the len ciphertext
        // bytes, so `out` must hold len plus kCipherTagSize.
        if (EVP_EncryptFinal_ex(FCtx.Ctx, reinterpret_cast<unsigned char*>(out) + n, &tail) != 1 ||
            EVP_CIPHER_CTX_ctrl(FCtx.Ctx, EVP_CTRL_GCM_GET_TAG, kCipherTagSize, out + len) != 1)
            throw EVaultrixError("Sifreleme hatasi");
    }
    // False when the segment does not authenticate (damaged, moved, cut, or another key).
    bool Open(int64_t index, bool last, const char* sealed, size_t len, char* plain) {
        // Plaintext is written to `plain` before the tag is checked; callers cleanse that buffer
        // when this returns false.
        Begin(index, last, false);
        int n = 0;
        if (len > 0 &&
            EVP_DecryptUpdate(FCtx.Ctx, reinterpret_cast<unsigned char*>(plain), &n,
                              reinterpret_cast<const unsigned char*>(sealed), static_cast<int>(len)) != 1)
            return false;
        // The tag is copied into a local array because the ctrl call takes a non-const pointer
        // while `sealed` is const.
        std::array<char, kCipherTagSize> tag{};
        std::memcpy(tag.data(), sealed + len, kCipherTagSize);
        if (EVP_CIPHER_CTX_ctrl(FCtx.Ctx, EVP_CTRL_GCM_SET_TAG, kCipherTagSize, tag.data()) != 1)
            return false;
        int tail = 0;
        // Returns true only when the tag matches the key, nonce, header and ciphertext.
        return EVP_DecryptFinal_ex(FCtx.Ctx, reinterpret_cast<unsigned char*>(plain) + n, &tail) == 1;
    }

private:
    // Example: segment 1 of 2 gives nonce bytes 3..10 equal to 00 00 00 00 00 00 00 01 and byte 11
    // equal to 1; bytes 0..2 stay zero.
    void Begin(int64_t index, bool last, bool encrypt) {
        // The nonce is the segment's number and whether it is the last: a segment moved elsewhere, or
        // a file cut after a segment that was not the last, does not open.
        unsigned char nonce[12] = {};
        for (int i = 0; i < 8; ++i)
            nonce[3 + i] = static_cast<unsigned char>(static_cast<uint64_t>(index) >> (56 - 8 * i));
        nonce[11] = last ? 1 : 0;
        const auto* key = reinterpret_cast<const unsigned char*>(FFileKey.data());
        const bool ok = encrypt ? EVP_EncryptInit_ex(FCtx.Ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1
                                : EVP_DecryptInit_ex(FCtx.Ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1;
        int n = 0;
        const auto* aad = reinterpret_cast<const unsigned char*>(FHeader.data());
        const int aadLen = static_cast<int>(FHeader.size());
        // The whole header is fed as additional authenticated data, so a changed key ID, nonce or
        // version byte makes every segment fail to open.
        if (!ok || (encrypt ? EVP_EncryptUpdate(FCtx.Ctx, nullptr, &n, aad, aadLen)
                            : EVP_DecryptUpdate(FCtx.Ctx, nullptr, &n, aad, aadLen)) != 1)
            throw EVaultrixError("Sifreleme baslatilamadi");
    }

    std::string FHeader;
    std::string FFileKey;
    TCipherCtx FCtx;
};

// Any length other than kDataKeySize is rejected after wiping the copy already taken.
TContentKey::TContentKey(std::string_view dataKey) : FKey(dataKey) {
    if (FKey.size() != kDataKeySize) {
        Wipe(FKey);
        throw EVaultrixError("Sifreleme anahtari gecersiz (uzunluk)");
    }
    // The key ID is the first kKeyIDSize bytes of an HMAC under the key, so a stored header can be
    // matched against this key without storing the key; the digest key uses a different label and
    // so differs from both.
    FKeyID = HmacSha256(FKey, "vaultrix key id v1").substr(0, kKeyIDSize);
    FDigestKey = HmacSha256(FKey, "vaultrix content digest v1");
}

TContentKey::~TContentKey() {
    Wipe(FKey);
    Wipe(FDigestKey);
}

// The random bytes are wiped once the key object holds its own copy.
std::shared_ptr<const TContentKey> TContentKey::Generate() {
    std::string bytes = RandomBytes(kDataKeySize);
    auto key = std::make_shared<const TContentKey>(bytes);
    Wipe(bytes);
    return key;
}

std::string TContentKey::KeyIDHex() const {
    return HexLower(FKeyID);
}

struct TContentDigest::Impl {
    EVP_MAC_CTX* Ctx = nullptr;
    ~Impl() { EVP_MAC_CTX_free(Ctx); }
};

// Builds an HMAC-SHA256 context keyed with the digest key, so the same content hashed under
// different data keys gives different digests.
TContentDigest::TContentDigest(const TContentKey& key) : FImpl(std::make_unique<Impl>()) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac)
        FImpl->Ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    // A writable array because the OpenSSL parameter constructor takes a non-const char pointer.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    if (!FImpl->Ctx || EVP_MAC_init(FImpl->Ctx, reinterpret_cast<const unsigned char*>(key.FDigestKey.data()),
                                    key.FDigestKey.size(), params) != 1)
        throw EVaultrixError("Icerik ozeti hesaplanamadi");
}

TContentDigest::~TContentDigest() = default;

void TContentDigest::Update(const void* data, size_t size) {
    if (size > 0 && EVP_MAC_update(FImpl->Ctx, static_cast<const unsigned char*>(data), size) != 1)
        throw EVaultrixError("Icerik ozeti hesaplanamadi");
}

// Checks that exactly 32 bytes came out and returns them as 64 lowercase hex characters.
std::string TContentDigest::FinalHex() {
    std::string out(32, '\0');
    size_t len = 0;
    if (EVP_MAC_final(FImpl->Ctx, reinterpret_cast<unsigned char*>(out.data()), &len, out.size()) != 1 ||
        len != out.size())
        throw EVaultrixError("Icerik ozeti hesaplanamadi");
    return HexLower(out);
}

// Negative sizes count as empty; e.g. 0 gives header plus one tag, and 2.5 MiB gives header plus
// 2.5 MiB plus three tags.
int64_t EncryptedSize(int64_t plainSize) {
    const int64_t plain = std::max<int64_t>(0, plainSize);
    return static_cast<int64_t>(kCipherHeaderSize) + plain +
           SegmentCount(plain) * static_cast<int64_t>(kCipherTagSize);
}

// Inverts EncryptedSize and returns -1 for any size EncryptedSize never yields; e.g. header plus
// 2.5 MiB plus three tags gives full = 2 and tail = 0.5 MiB plus one tag, so 2.5 MiB.
int64_t PlainSizeOf(int64_t encryptedSize) {
    const int64_t rest = encryptedSize - static_cast<int64_t>(kCipherHeaderSize);
    if (rest < static_cast<int64_t>(kCipherTagSize))
        return -1;
    const int64_t full = rest / kSealedSegment;
    const int64_t tail = rest % kSealedSegment;
    // A rest that is a whole number of sealed segments means every segment is full.
    if (tail == 0)
        return full * kCipherSegmentSize;
    // A last segment shorter than a tag, or an empty one after full segments, is never written.
    if (tail < static_cast<int64_t>(kCipherTagSize) ||
        (tail == static_cast<int64_t>(kCipherTagSize) && full > 0))
        return -1;
    // The partial last segment contributes its length minus its tag.
    return full * kCipherSegmentSize + tail - static_cast<int64_t>(kCipherTagSize);
}

// Needs at least the eight magic bytes; shorter input is never a match.
bool HasCipherMagic(std::string_view firstBytes) {
    return firstBytes.size() >= sizeof kMagic && std::memcmp(firstBytes.data(), kMagic, sizeof kMagic) == 0;
}

// Checks only the magic, not the full header, and treats a file that cannot be opened or is
// shorter than the magic as not encrypted.
bool IsEncryptedFile(const std::string& path) {
    TUniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd.Valid())
        return false;
    char buf[sizeof kMagic];
    return ::pread(fd.Get(), buf, sizeof buf, 0) == static_cast<ssize_t>(sizeof buf) &&
           HasCipherMagic(std::string_view(buf, sizeof buf));
}

// Clears `header` first so nothing from an earlier parse remains on failure; `message` is the text
// for the user.
bool ParseCipherHeader(std::string_view bytes, TCipherHeader& header, std::string& message) {
    header = TCipherHeader{};
    if (!HasCipherMagic(bytes)) {
        message = "Dosya sifreli bicimde degil.";
        return false;
    }
    if (bytes.size() < kCipherHeaderSize) {
        message = "Sifreli dosyanin basligi eksik.";
        return false;
    }
    // The version byte is reported in the message even when the shift byte or the reserved bytes
    // are what failed.
    header.Version = static_cast<unsigned char>(bytes[8]);
    if (header.Version != kFormatVersion || static_cast<unsigned char>(bytes[9]) != kSegmentShift ||
        bytes[10] != 0 || bytes[11] != 0) {
        message = Format("Sifreli dosya bu surumun okuyamadigi bir bicimde (bicim %d).", header.Version);
        return false;
    }
    header.KeyID = std::string(bytes.substr(12, kKeyIDSize));
    header.FileNonce = std::string(bytes.substr(12 + kKeyIDSize, kFileNonceSize));
    return true;
}

// State shared by all ReadAt calls of one reader: one header and file nonce, one sealer, and
// per-segment records.
struct TEncryptingReader::Impl {
    std::shared_ptr<const TContentKey> Key;
    int64_t PlainSize = 0;
    TPlainReader ReadPlain;
    std::string Header;
    std::unique_ptr<TSegmentSealer> Sealer;
    int64_t Segments = 0;
    // The tag each segment had when first made; a segment made again must come out the same.
    std::vector<std::array<char, kCipherTagSize>> Tags;
    // Marks which entries of Tags hold a real tag; an all-zero tag array alone could not tell
    // this.
    std::vector<bool> Made;
    // The last segment made, sealed, for the many small reads of one chunk.
    int64_t Cached = -1;
    // Scratch buffers reused for every segment; Sealed holds the cached segment's ciphertext and
    // tag.
    std::string Plain;
    std::string Sealed;

    // Every segment but the last is 1 MiB; the last holds the remainder, 0 for an empty file.
    int64_t PlainLength(int64_t index) const {
        return index + 1 < Segments ? kCipherSegmentSize : PlainSize - (Segments - 1) * kCipherSegmentSize;
    }
    // With a fixed file key and index-based nonces, the same plaintext always seals to the same
    // bytes, so a segment can be rebuilt for any later read instead of being stored.
    void Make(int64_t index) {
        if (Cached == index)
            return;
        // The cache is invalidated before any work, so a read or seal that throws cannot leave
        // Sealed marked as a valid segment.
        Cached = -1;
        const size_t len = static_cast<size_t>(PlainLength(index));
        Plain.resize(len);
        if (len > 0)
            ReadPlain(Plain.data(), len, index * kCipherSegmentSize);
        Sealed.resize(len + kCipherTagSize);
        Sealer->Seal(index, index + 1 == Segments, Plain.data(), len, Sealed.data());
        // The plaintext copy is wiped as soon as the segment is sealed.
        OPENSSL_cleanse(Plain.data(), Plain.size());
        std::array<char, kCipherTagSize> tag{};
        std::memcpy(tag.data(), Sealed.data() + len, kCipherTagSize);
        const size_t i = static_cast<size_t>(index);
        // A different tag for a segment sealed before means the source bytes changed, and bytes
        // already handed out would no longer match.
        if (Made[i] && Tags[i] != tag)
            throw EVaultrixError("Kaynak dosya yukleme sirasinda degisti; yukleme yeniden baslatilmali.");
        Made[i] = true;
        Tags[i] = tag;
        Cached = index;
    }
};

// Each reader draws a fresh file nonce, so two readers over the same file produce different bytes,
// while one reader gives the same bytes on every read.
TEncryptingReader::TEncryptingReader(std::shared_ptr<const TContentKey> key, int64_t plainSize,
                                     TPlainReader readPlain)
    : FImpl(std::make_unique<Impl>()) {
    if (!key)
        throw EVaultrixError("Sifreleme anahtari yok");
    FImpl->Key = std::move(key);
    // A negative size is treated as an empty file.
    FImpl->PlainSize = std::max<int64_t>(0, plainSize);
    FImpl->ReadPlain = std::move(readPlain);
    FImpl->Header = MakeHeader(FImpl->Key->KeyID(), RandomBytes(kFileNonceSize));
    FImpl->Sealer = std::make_unique<TSegmentSealer>(*FImpl->Key, FImpl->Header);
    FImpl->Segments = SegmentCount(FImpl->PlainSize);
    FImpl->Tags.resize(static_cast<size_t>(FImpl->Segments));
    FImpl->Made.resize(static_cast<size_t>(FImpl->Segments));
}

TEncryptingReader::~TEncryptingReader() = default;

int64_t TEncryptingReader::Size() const {
    return EncryptedSize(FImpl->PlainSize);
}
int64_t TEncryptingReader::PlainSize() const {
    return FImpl->PlainSize;
}

// Serves any byte range of the encrypted form: header bytes come from the stored header and
// segment bytes from the one segment rebuilt at a time; reads past Size() are refused.
void TEncryptingReader::ReadAt(char* buffer, size_t len, int64_t offset) {
    if (offset < 0 || offset + static_cast<int64_t>(len) > Size())
        throw EVaultrixError("Sifreli icerigin disinda okuma istendi");
    const int64_t header = static_cast<int64_t>(kCipherHeaderSize);
    while (len > 0) {
        // A range that starts inside the header is copied from it first, then the loop continues
        // with segment 0.
        if (offset < header) {
            const size_t n = std::min(len, static_cast<size_t>(header - offset));
            std::memcpy(buffer, FImpl->Header.data() + offset, n);
            buffer += n;
            len -= n;
            offset += static_cast<int64_t>(n);
            continue;
        }
        // E.g. offset = header + kSealedSegment + 10 gives segment 1, 10 bytes into its
        // ciphertext.
        const int64_t index = (offset - header) / kSealedSegment;
        const int64_t within = (offset - header) % kSealedSegment;
        FImpl->Make(index);
        // Copies at most up to the end of this sealed segment, including its tag; the rest
        // continues with the next segment.
        const size_t n = std::min(len, FImpl->Sealed.size() - static_cast<size_t>(within));
        std::memcpy(buffer, FImpl->Sealed.data() + within, n);
        buffer += n;
        len -= n;
        offset += static_cast<int64_t>(n);
    }
}

// Encrypts a whole buffer in memory by reading the reader's full range; the callback reads from
// `plain`, which outlives the reader.
std::string EncryptBytes(std::shared_ptr<const TContentKey> key, std::string_view plain) {
    TEncryptingReader reader(std::move(key), static_cast<int64_t>(plain.size()),
                             [plain](char* buffer, size_t len, int64_t offset) {
                                 std::memcpy(buffer, plain.data() + offset, len);
                             });
    std::string out(static_cast<size_t>(reader.Size()), '\0');
    reader.ReadAt(out.data(), out.size(), 0);
    return out;
}

namespace {

TDecryptResult Failure(TDecryptOutcome outcome, std::string message) {
    return {outcome, std::move(message)};
}

// A generic placeholder word stands in for an empty name in messages.
std::string Shown(const std::string& name) {
    return name.empty() ? std::string("dosya") : name;
}

// The checks every encrypted form passes before its segments are opened.
TDecryptResult CheckForm(const TContentKey& key, std::string_view header, int64_t size,
                         const std::string& name, std::unique_ptr<TSegmentSealer>& sealer) {
    TCipherHeader parsed;
    std::string message;
    // Sorts a header failure into three outcomes: no magic means NotEncrypted, fewer than
    // kCipherHeaderSize bytes means Damaged, anything else means Unsupported.
    if (!ParseCipherHeader(header, parsed, message)) {
        if (!HasCipherMagic(header))
            return Failure(TDecryptOutcome::NotEncrypted, "Dosya sifreli bicimde degil: " + Shown(name));
        if (header.size() < kCipherHeaderSize)
            return Failure(TDecryptOutcome::Damaged,
                           "Sifreli yedek bozuk veya eksik: " + Shown(name) + " (baslik eksik)");
        return Failure(TDecryptOutcome::Unsupported, message + " " + Shown(name));
    }
    // The key ID is checked before the size, so a file under another key is reported as WrongKey
    // with both IDs in hex.
    if (parsed.KeyID != key.KeyID())
        return Failure(TDecryptOutcome::WrongKey,
                       "Yedek baska bir sifreleme anahtariyla sifrelenmis: " + Shown(name) +
                           " (yedegin anahtari " + HexLower(parsed.KeyID) + ", bu makinedeki " +
                           key.KeyIDHex() + ")");
    // A total size that EncryptedSize could not produce means the file was cut or extended.
    if (PlainSizeOf(size) < 0)
        return Failure(TDecryptOutcome::Damaged,
                       "Sifreli yedek bozuk veya eksik: " + Shown(name) + " (boyut gecersiz)");
    // The sealer is built from exactly the header bytes, the same AAD used when sealing.
    sealer = std::make_unique<TSegmentSealer>(key, std::string(header.substr(0, kCipherHeaderSize)));
    return {TDecryptOutcome::Ok, {}};
}

// The segment number in the message counts from 1.
TDecryptResult SegmentFailure(const std::string& name, int64_t index) {
    return Failure(TDecryptOutcome::Damaged,
                   Format("Sifreli yedek bozuk veya eksik: %s (parca %lld dogrulanamadi)",
                          Shown(name).c_str(), static_cast<long long>(index + 1)));
}

} // namespace

// Checks the form, then opens every segment straight into a buffer of the final size; `plain` is
// assigned only when all segments open.
TDecryptResult DecryptBytes(const TContentKey& key, std::string_view encrypted, std::string& plain) {
    std::unique_ptr<TSegmentSealer> sealer;
    TDecryptResult checked =
        CheckForm(key, encrypted.substr(0, std::min(encrypted.size(), kCipherHeaderSize)),
                  static_cast<int64_t>(encrypted.size()), {}, sealer);
    if (!checked.Ok())
        return checked;
    const int64_t plainSize = PlainSizeOf(static_cast<int64_t>(encrypted.size()));
    const int64_t segments = SegmentCount(plainSize);
    // The header checks passed and PlainSizeOf was checked non-negative in CheckForm, so this size
    // is valid.
    std::string out(static_cast<size_t>(plainSize), '\0');
    for (int64_t i = 0; i < segments; ++i) {
        const size_t len = static_cast<size_t>(
            i + 1 < segments ? kCipherSegmentSize : plainSize - (segments - 1) * kCipherSegmentSize);
        const char* sealed = encrypted.data() + kCipherHeaderSize + i * kSealedSegment;
        // The last-segment flag must match how the segment was sealed, so a file cut at a segment
        // boundary fails on its new final segment.
        if (!sealer->Open(i, i + 1 == segments, sealed, len, out.data() + i * kCipherSegmentSize)) {
            OPENSSL_cleanse(out.data(), out.size());
            return SegmentFailure({}, i);
        }
    }
    plain = std::move(out);
    return {TDecryptOutcome::Ok, {}};
}

TDecryptResult DecryptFile(const TContentKey& key, const std::string& encryptedPath,
                           const std::string& plainPath, const std::string& name) {
    // Messages name the given name, or else the encrypted file's own file name.
    const std::string shown = name.empty() ? ExtractFileName(encryptedPath) : name;
    TUniqueFd in{::open(encryptedPath.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    if (!in.Valid() || ::fstat(in.Get(), &st) != 0)
        return Failure(TDecryptOutcome::ReadFailed,
                       "Sifreli dosya okunamadi: " + shown + ": " + std::string(std::strerror(errno)));
    // Reads exactly len bytes, retrying on EINTR and on short reads; end of file or an error gives
    // false.
    auto readAt = [&](char* buffer, size_t len, int64_t offset) {
        size_t done = 0;
        while (done < len) {
            const ssize_t n =
                ::pread(in.Get(), buffer + done, len - done, offset + static_cast<int64_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    };
    const int64_t size = st.st_size;
    // A file shorter than a header yields a short buffer, which CheckForm reports as NotEncrypted
    // or Damaged.
    std::string header(std::min<int64_t>(size, static_cast<int64_t>(kCipherHeaderSize)), '\0');
    if (!readAt(header.data(), header.size(), 0))
        return Failure(TDecryptOutcome::ReadFailed, "Sifreli dosya okunamadi: " + shown);
    std::unique_ptr<TSegmentSealer> sealer;
    TDecryptResult checked = CheckForm(key, header, size, shown, sealer);
    if (!checked.Ok())
        return checked;

    // Beside the target, 0600 until it is complete and checked; removed on any failure.
    std::string temp = plainPath + ".dec.XXXXXX";
    // mkostemp creates the temporary file with mode 0600 and replaces the XXXXXX suffix with a
    // unique name.
    TUniqueFd out{::mkostemp(temp.data(), O_CLOEXEC)};
    if (!out.Valid())
        return Failure(TDecryptOutcome::WriteFailed,
                       "Cozulen dosya yazilamadi: " + plainPath + ": " + std::string(std::strerror(errno)));
    // Every failure after the temporary file exists goes through here, so no partial plaintext
    // file is left behind.
    auto fail = [&](TDecryptResult result) {
        out.Close();
        ::unlink(temp.c_str());
        return result;
    };
    // Only one segment and one plaintext buffer are held at a time, so memory use does not grow
    // with file size.
    const int64_t plainSize = PlainSizeOf(size);
    const int64_t segments = SegmentCount(plainSize);
    std::string sealed(static_cast<size_t>(kSealedSegment), '\0');
    std::string plain(static_cast<size_t>(kCipherSegmentSize), '\0');
    for (int64_t i = 0; i < segments; ++i) {
        const size_t len = static_cast<size_t>(
            i + 1 < segments ? kCipherSegmentSize : plainSize - (segments - 1) * kCipherSegmentSize);
        // Each segment is read at its fixed offset, header plus index times kSealedSegment; a file
        // shorter than its size said fails here as ReadFailed.
        if (!readAt(sealed.data(), len + kCipherTagSize,
                    static_cast<int64_t>(kCipherHeaderSize) + i * kSealedSegment))
            return fail(Failure(TDecryptOutcome::ReadFailed, "Sifreli dosya okunamadi: " + shown));
        if (!sealer->Open(i, i + 1 == segments, sealed.data(), len, plain.data())) {
            OPENSSL_cleanse(plain.data(), plain.size());
            return fail(SegmentFailure(shown, i));
        }
        size_t done = 0;
        while (done < len) {
            const ssize_t n = ::write(out.Get(), plain.data() + done, len - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return fail(Failure(TDecryptOutcome::WriteFailed,
                                    "Cozulen dosya yazilamadi: " + plainPath + ": " + std::strerror(errno)));
            done += static_cast<size_t>(n);
        }
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    // The data is flushed to disk before rename replaces the target, so the target path only ever
    // shows a complete, fully authenticated file.
    if (::fsync(out.Get()) != 0 || ::rename(temp.c_str(), plainPath.c_str()) != 0)
        return fail(Failure(TDecryptOutcome::WriteFailed,
                            "Cozulen dosya yazilamadi: " + plainPath + ": " + std::strerror(errno)));
    return {TDecryptOutcome::Ok, {}};
}

} // namespace vaultrix
