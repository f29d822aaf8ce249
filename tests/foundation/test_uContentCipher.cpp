// The encrypted file format: round trips at the segment edges, uploads that read any part again,
// and every way a stored file can be damaged or swapped, which must never decrypt.
#include "foundation/uContentCipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "platform/uErrors.h"
#include "support/TestSupport.h"

using namespace vaultrix;

namespace {

// Short names for the format sizes; segment i of a sealed file begins at H + i * (S + T).
constexpr int64_t S = kCipherSegmentSize;
constexpr int64_t H = kCipherHeaderSize;
constexpr int64_t T = kCipherTagSize;

// Fills size bytes from a Mersenne Twister seeded with seed, so the same size and seed always give
// the same content.
std::string Pattern(size_t size, unsigned seed = 7) {
    std::string s(size, '\0');
    std::mt19937 random(seed);
    for (char& c : s)
        c = static_cast<char>(random());
    return s;
}

// Counts the entries in dir, so a test can see that no stray output file was left behind.
size_t FilesIn(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

} // namespace

TEST(ContentCipher, RoundTripsAtTheSegmentEdgesAndNeverTwiceTheSame) {
    const auto key = TContentKey::Generate();
    // Sizes 0, 1 and those around one, two and three segments cover every segment edge.
    for (int64_t size : {int64_t{0}, int64_t{1}, S - 1, S, S + 1, 2 * S, 3 * S + 5}) {
        SCOPED_TRACE(size);
        const std::string plain = Pattern(static_cast<size_t>(size));
        const std::string sealed = EncryptBytes(key, plain);
        EXPECT_EQ(static_cast<int64_t>(sealed.size()), EncryptedSize(size));
        EXPECT_EQ(PlainSizeOf(EncryptedSize(size)), size);
        EXPECT_TRUE(HasCipherMagic(sealed));
        std::string back;
        const TDecryptResult r = DecryptBytes(*key, sealed, back);
        ASSERT_TRUE(r.Ok()) << r.Message;
        EXPECT_TRUE(back == plain);
        // A fresh file nonce each time: equal files do not look equal on Drive.
        EXPECT_NE(EncryptBytes(key, plain), sealed);
        // For inputs of 16 bytes or more, the first 16 plain bytes must not appear anywhere in the
        // sealed bytes.
        if (size >= 16) {
            EXPECT_EQ(sealed.find(plain.substr(0, 16)), std::string::npos);
        }
    }
    // Sizes no encrypted file has: shorter than a header and a tag, a tag fragment, an empty tail.
    for (int64_t size : {int64_t{0}, H, H + T - 1, H + S + T + 5, H + S + T + T})
        EXPECT_EQ(PlainSizeOf(size), -1) << size;
}

TEST(ContentCipher, AnUploadReadsAnyPartAgainAndGetsTheSameBytes) {
    const auto key = TContentKey::Generate();
    const std::string plain = Pattern(static_cast<size_t>(3 * S + 1000));
    int reads = 0;
    // The source callback counts its calls and copies len plain bytes from off, so the test can
    // see when a segment is made again.
    TEncryptingReader reader(key, static_cast<int64_t>(plain.size()), [&](char* b, size_t len, int64_t off) {
        ++reads;
        std::memcpy(b, plain.data() + off, len);
    });
    std::string whole(static_cast<size_t>(reader.Size()), '\0');
    reader.ReadAt(whole.data(), whole.size(), 0);
    std::string back;
    ASSERT_TRUE(DecryptBytes(*key, whole, back).Ok());
    ASSERT_TRUE(back == plain);

    // Chunks in any order and size, as a resumed upload asks for them.
    std::mt19937 random(3);
    for (int i = 0; i < 200; ++i) {
        // Random offsets with lengths up to two segments, clipped so that no read runs past the
        // end.
        const int64_t off = static_cast<int64_t>(random() % whole.size());
        const size_t len = std::min<size_t>(random() % (2 * S), whole.size() - static_cast<size_t>(off));
        std::string part(len, '\0');
        reader.ReadAt(part.data(), len, off);
        ASSERT_EQ(part, whole.substr(static_cast<size_t>(off), len)) << off << "+" << len;
    }
    // Many small reads of one segment make it once.
    reads = 0;
    std::string small(100, '\0');
    // 100 reads of 100 bytes each, starting at H; at most one source read shows the sealed segment
    // is kept and reused.
    for (int64_t off = H; off < H + 100 * 100; off += 100)
        reader.ReadAt(small.data(), small.size(), off);
    EXPECT_LE(reads, 1);
    // This read of 100 bytes starts 50 bytes before the end, so it runs 50 bytes past it and must
    // throw.
    EXPECT_THROW(reader.ReadAt(small.data(), small.size(), reader.Size() - 50), EVaultrixError);
}

// After the source changes, making segment 0 again would seal different bytes under the same
// nonce; the reader throws instead, while the unchanged second segment still reads.
TEST(ContentCipher, ASourceChangedDuringAnUploadIsNeverSealedUnderTheSameNonce) {
    const auto key = TContentKey::Generate();
    std::string plain = Pattern(static_cast<size_t>(2 * S));
    TEncryptingReader reader(key, static_cast<int64_t>(plain.size()), [&](char* b, size_t len, int64_t off) {
        std::memcpy(b, plain.data() + off, len);
    });
    std::string first(static_cast<size_t>(reader.Size()), '\0');
    reader.ReadAt(first.data(), first.size(), 0);
    plain[10] ^= 1; // someone writes to the backup file while it is sent
    std::string again(100, '\0');
    reader.ReadAt(again.data(), again.size(), H + S + T); // the untouched second segment is fine
    EXPECT_THROW(reader.ReadAt(again.data(), again.size(), H), EVaultrixError);
}

TEST(ContentCipher, DamagedCutSwappedOrForeignFilesNeverDecrypt) {
    test::TTempDir dir;
    const auto key = TContentKey::Generate();
    const std::string plain = Pattern(static_cast<size_t>(3 * S + 777));
    const std::string good = EncryptBytes(key, plain);
    // segment(i) returns the S + T sealed bytes of segment i, cut keeps a prefix, and flip toggles
    // bit 0x20 of one byte.
    auto segment = [&](int i) {
        return good.substr(static_cast<size_t>(H + i * (S + T)), static_cast<size_t>(S + T));
    };
    auto cut = [&](int64_t size) { return good.substr(0, static_cast<size_t>(size)); };
    auto flip = [&](int64_t at) {
        std::string s = good;
        s[static_cast<size_t>(at)] ^= 0x20;
        return s;
    };
    std::string swapped = good;
    swapped.replace(static_cast<size_t>(H), static_cast<size_t>(S + T), segment(1));
    swapped.replace(static_cast<size_t>(H + S + T), static_cast<size_t>(S + T), segment(0));
    std::string repeated = good;
    repeated.replace(static_cast<size_t>(H + S + T), static_cast<size_t>(S + T), segment(0));
    // The same plain file sealed again: its segments do not fit into this file.
    const std::string other = EncryptBytes(key, plain);
    std::string mixed = good;
    mixed.replace(static_cast<size_t>(H + S + T), static_cast<size_t>(S + T),
                  other.substr(static_cast<size_t>(H + S + T), static_cast<size_t>(S + T)));

    struct TCase {
        const char* Name;
        std::string Bytes;
        TDecryptOutcome Outcome;
    };
    // The header offsets tell the outcomes apart: a flip at 10 is Unsupported, at 12 WrongKey, and
    // at H - 1 (the nonce) Damaged.
    const TCase cases[] = {
        {"flipped byte in a segment", flip(H + S + T + 5), TDecryptOutcome::Damaged},
        {"flipped byte in the last tag", flip(static_cast<int64_t>(good.size()) - 1),
         TDecryptOutcome::Damaged},
        {"flipped file nonce", flip(H - 1), TDecryptOutcome::Damaged},
        {"flipped reserved header byte", flip(10), TDecryptOutcome::Unsupported},
        {"flipped key id", flip(12), TDecryptOutcome::WrongKey},
        {"cut at a segment boundary", cut(H + 3 * (S + T)), TDecryptOutcome::Damaged},
        {"cut inside a segment", cut(H + 2 * (S + T) + 1000), TDecryptOutcome::Damaged},
        {"cut inside the header", cut(20), TDecryptOutcome::Damaged},
        {"bytes appended", good + std::string(T, 'x'), TDecryptOutcome::Damaged},
        {"two segments swapped", swapped, TDecryptOutcome::Damaged},
        {"a segment repeated", repeated, TDecryptOutcome::Damaged},
        {"a segment of another upload", mixed, TDecryptOutcome::Damaged},
        {"a clear file", plain, TDecryptOutcome::NotEncrypted},
        {"another account's key", EncryptBytes(TContentKey::Generate(), plain), TDecryptOutcome::WrongKey},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case runs in memory and from a file: the output string must stay untouched on
        // failure, and the file result must name the display name Stok.bak.
        std::string back = "untouched";
        const TDecryptResult inMemory = DecryptBytes(*key, c.Bytes, back);
        EXPECT_EQ(inMemory.Outcome, c.Outcome) << inMemory.Message;
        EXPECT_EQ(back, "untouched");
        EXPECT_FALSE(inMemory.Message.empty());

        test::WriteAll(dir.File("in.bak"), c.Bytes);
        const TDecryptResult onDisk = DecryptFile(*key, dir.File("in.bak"), dir.File("out.bak"), "Stok.bak");
        EXPECT_EQ(onDisk.Outcome, c.Outcome) << onDisk.Message;
        EXPECT_NE(onDisk.Message.find("Stok.bak"), std::string::npos) << onDisk.Message;
        // Nothing under the name and no half-written plain content beside it.
        EXPECT_EQ(FilesIn(dir.Path()), 1u);
    }
    // in.bak still holds the last case, sealed with another key, and no display name is passed.
    const TDecryptResult ok = DecryptFile(*key, dir.File("in.bak"), dir.File("out.bak"));
    EXPECT_EQ(ok.Outcome, TDecryptOutcome::WrongKey);
    test::WriteAll(dir.File("in.bak"), good);
    ASSERT_TRUE(DecryptFile(*key, dir.File("in.bak"), dir.File("out.bak")).Ok());
    EXPECT_TRUE(test::ReadAll(dir.File("out.bak")) == plain);
    EXPECT_TRUE(IsEncryptedFile(dir.File("in.bak")));
    EXPECT_FALSE(IsEncryptedFile(dir.File("out.bak")));
}

TEST(ContentCipher, KeyedDigestsDependOnTheKeyAndTheWholeContent) {
    const auto a = TContentKey::Generate();
    const auto b = TContentKey::Generate();
    // Feeds the text in two Update calls split at split, so equal results for splits 0 and 5 show
    // the digest does not depend on chunking.
    auto digest = [](const TContentKey& key, const std::string& text, size_t split) {
        TContentDigest d(key);
        d.Update(text.data(), split);
        d.Update(text.data() + split, text.size() - split);
        return d.FinalHex();
    };
    const std::string text = "fatura 2026-12-13";
    EXPECT_EQ(digest(*a, text, 0), digest(*a, text, 5));
    // 64 hex characters.
    EXPECT_EQ(digest(*a, text, 0).size(), 64u);
    EXPECT_NE(digest(*a, text, 0), digest(*b, text, 0));
    EXPECT_NE(digest(*a, text, 0), digest(*a, text + " ", 0));
    EXPECT_NE(a->KeyIDHex(), b->KeyIDHex());
    // A key rebuilt from its bytes keeps its key ID, and too few bytes throw.
    EXPECT_EQ(TContentKey(a->Bytes()).KeyIDHex(), a->KeyIDHex());
    EXPECT_THROW(TContentKey("short"), EVaultrixError);
}
