// Encrypting uploads and decrypting downloads against the emulator: what Drive holds, what a
// client with the key, without it or with another key gets, resumed uploads, tampered files and
// the content digest in appProperties.
#include <gtest/gtest.h>

#include <filesystem>

#include "drive/DriveTestEnv.h"
#include "foundation/uContentCipher.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kSealedSegment = kCipherSegmentSize + static_cast<int64_t>(kCipherTagSize);

// The bytes the emulator stores for the head revision of a file.
std::string StoredBytes(TEmulatorFixture& emu, const std::string& fileID) {
    for (const TJson& f : emu.DriveFiles())
        if (JsonTextMember(f, "id") == fileID)
            return ReadAll(emu.StateFolder() + "/state/blobs/" + JsonTextMember(f["revisions"].back(), "id"));
    ADD_FAILURE() << "not on the emulator: " << fileID;
    return {};
}

// What a folder holds after a failed download: nothing, and no .part either.
std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

// A client of its own on the same Drive tokens (another installation of the pool account).
struct TOtherClient {
    TGoogleAuth Auth{kEmulatorClientId, kEmulatorClientSecret, 8080, false};
    TGoogleDrive Drive{Auth};
    explicit TOtherClient(TDriveTestEnv& env, std::shared_ptr<const TContentKey> key = nullptr) {
        Auth.LoadTokens(env.TokenPath());
        Drive.SetSleepHook([](int) {});
        if (key)
            Drive.SetContentKey(std::move(key), false);
    }
};

struct TEncryptedEnv : TDriveTestEnv {
    std::shared_ptr<const TContentKey> Key = TContentKey::Generate();
    TTempDir Out;
    TEncryptedEnv() { Drive.SetContentKey(Key, true); }

    std::string Write(const std::string& name, const std::string& bytes) {
        WriteAll(Dir.File(name), bytes);
        return Dir.File(name);
    }
    // What Drive holds must be the encrypted form of `plain` and nothing else.
    void ExpectCiphertextOf(const TDriveFileInfo& r, const std::string& plain) {
        const std::string stored = StoredBytes(Emu, r.FileID);
        EXPECT_TRUE(HasCipherMagic(stored));
        EXPECT_EQ(static_cast<int64_t>(stored.size()), EncryptedSize(static_cast<int64_t>(plain.size())));
        EXPECT_EQ(r.Size, static_cast<int64_t>(stored.size()));
        EXPECT_EQ(r.MD5, Md5Hex(stored)); // Drive checked what was sent
        std::string back;
        EXPECT_TRUE(DecryptBytes(*Key, stored, back).Ok());
        EXPECT_TRUE(back == plain);
        if (plain.size() >= 64) // no stretch of the content shows through
            EXPECT_EQ(stored.find(plain.substr(plain.size() / 2, 32)), std::string::npos);
    }
};

} // namespace

TEST(GoogleDriveEncryption, UploadsLandAsCiphertextUnderThePlainNameAndComeBackWhole) {
    TEncryptedEnv env;
    TOtherClient keyless(env);
    const std::vector<int64_t> sizes = {0, 1000, 5 * kMiB, 5 * kMiB + 1, 17 * kMiB + 3};
    for (int64_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "Stok_" + std::to_string(size) + ".bak";
        const std::string plain = RandomBytes(static_cast<size_t>(size));
        std::vector<std::pair<int64_t, int64_t>> progress;
        const TDriveFileInfo r =
            env.Drive.UploadFile(env.Write(name, plain), env.RootId(),
                                 [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
        ASSERT_FALSE(r.FileID.empty()) << env.Drive.LastError().Message;
        EXPECT_EQ(r.Name, name);
        env.ExpectCiphertextOf(r, plain);
        if (size > TGoogleDrive::kSinglePartLimit) { // encrypted bytes of the encrypted total
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.back(), std::make_pair(r.Size, r.Size));
        }

        // New content of the same file goes the same way.
        const std::string next = RandomBytes(static_cast<size_t>(size));
        const TDriveFileInfo u = env.Drive.UpdateFileContent(r.FileID, env.Write(name, next));
        ASSERT_EQ(u.FileID, r.FileID) << env.Drive.LastError().Message;
        env.ExpectCiphertextOf(u, next);

        const std::string dest = env.Out.File(name);
        ASSERT_TRUE(env.Drive.DownloadFile(r.FileID, dest)) << env.Drive.LastError().Message;
        EXPECT_TRUE(ReadAll(dest) == next);
        std::remove(dest.c_str());

        // The pool's tokens alone give no plain byte.
        EXPECT_FALSE(keyless.Drive.DownloadFile(r.FileID, dest));
        EXPECT_EQ(keyless.Drive.LastError().Message, kNoContentKeyText);
        EXPECT_TRUE(keyless.Drive.LastErrorIsNoContentKey());
        EXPECT_TRUE(FilesIn(env.Out.Path()).empty());
    }
}

// Someone with the pool's tokens reads the raw bytes, or holds a key of another account.
TEST(GoogleDriveEncryption, OthersOnThePoolGetCiphertextOrTheWrongKeyMessage) {
    TEncryptedEnv env;
    const std::string plain = "MUHASEBE " + RandomBytes(3 * kMiB);
    const TDriveFileInfo r = env.Drive.UploadFile(env.Write("Muhasebe.fbk", plain), env.RootId());
    ASSERT_FALSE(r.FileID.empty());

    const TEmuHttpReply raw = EmuHttp("GET", env.Emu.BaseUrl() + "/drive/v3/files/" + r.FileID + "?alt=media",
                                      {}, {"Authorization: Bearer " + env.Auth.TokenData().AccessToken});
    ASSERT_EQ(raw.Status, 200);
    EXPECT_TRUE(HasCipherMagic(raw.Body));
    EXPECT_EQ(raw.Body.find("MUHASEBE"), std::string::npos);

    const auto otherKey = TContentKey::Generate();
    TOtherClient stranger(env, otherKey);
    const std::string dest = env.Out.File("Muhasebe.fbk");
    EXPECT_FALSE(stranger.Drive.DownloadFile(r.FileID, dest));
    WriteAll(env.Dir.File("ham.fbk"), raw.Body);
    const TDecryptResult expected =
        DecryptFile(*otherKey, env.Dir.File("ham.fbk"), env.Dir.File("cozulen.fbk"), "Muhasebe.fbk");
    EXPECT_EQ(expected.Outcome, TDecryptOutcome::WrongKey);
    EXPECT_EQ(stranger.Drive.LastError().Message, expected.Message);
    EXPECT_FALSE(stranger.Drive.LastErrorIsNoContentKey());
    EXPECT_TRUE(FilesIn(env.Out.Path()).empty());
}

// The chunk after a fault is made again from the plain file: the result must still be one file
// that decrypts whole.
TEST(GoogleDriveEncryption, InterruptedResumableUploadsResumeToTheSameCiphertext) {
    struct TCase {
        const char* Name;
        TJson Fault;
    };
    const std::vector<TCase> cases = {
        {"dropped mid-chunk", {{"kind", "dropConnection"}, {"count", 1}, {"afterBytes", 3000000}}},
        {"503 on a chunk", {{"kind", "chunkStatus"}, {"status", 503}, {"count", 1}}},
        {"short range", {{"kind", "shortRange"}, {"count", 2}}},
        {"expired session", {{"kind", "expireSession"}}},
    };
    TEncryptedEnv env;
    const std::string plain = RandomBytes(19 * kMiB + 7);
    const std::string path = env.Write("Stok_FULL.bak", plain);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string folder = env.Drive.CreateFolder(c.Name, env.RootId());
        bool injected = false;
        const TDriveFileInfo r = env.Drive.UploadFile(path, folder, [&](int64_t, int64_t) {
            if (!injected)
                env.Emu.InjectFault(c.Fault);
            injected = true;
        });
        ASSERT_FALSE(r.FileID.empty()) << env.Drive.LastError().Message;
        EXPECT_EQ(env.Emu.Admin("GET", "faults").size(), 0u);
        env.ExpectCiphertextOf(r, plain);
        ASSERT_TRUE(env.Drive.DownloadFile(r.FileID, env.Out.File("geri.bak")));
        EXPECT_TRUE(ReadAll(env.Out.File("geri.bak")) == plain);
    }
}

// A file that changes while its upload waits to resend a chunk must not be sealed again with
// other bytes under the same nonce: the upload fails and Drive keeps no file.
TEST(GoogleDriveEncryption, ASourceChangedBeforeAResentChunkFailsTheUpload) {
    TEncryptedEnv env;
    const std::string plain = RandomBytes(20 * kMiB);
    const std::string path = env.Write("Degisen.bak", plain);
    const std::string folder = env.Drive.CreateFolder("degisen", env.RootId());
    bool injected = false;
    const TDriveFileInfo r = env.Drive.UploadFile(path, folder, [&](int64_t, int64_t) {
        if (injected)
            return;
        injected = true;
        // The next chunk fails: it is sent again from the session's offset, inside the segment
        // the first chunk ended in.
        env.Emu.InjectFault({{"kind", "chunkStatus"}, {"status", 503}, {"count", 1}});
        std::string changed = plain;
        for (size_t i = 0; i < changed.size(); i += 4096)
            changed[i] = static_cast<char>(changed[i] ^ 1);
        WriteAll(path, changed);
    });
    EXPECT_TRUE(r.FileID.empty());
    EXPECT_FALSE(env.Drive.LastError().Message.empty());
    EXPECT_TRUE(env.Drive.ListFiles(folder).empty());
}

// Stored bytes altered by someone with the pool's tokens: each is refused with the decryption's
// own message, and nothing appears under the destination name.
TEST(GoogleDriveEncryption, TamperedFilesAreRefusedWithoutAnyOutput) {
    TEncryptedEnv env;
    const std::string plain = RandomBytes(static_cast<size_t>(2 * kCipherSegmentSize + 5000));
    const std::string good = EncryptBytes(env.Key, plain);
    const size_t seg0 = kCipherHeaderSize, seg1 = seg0 + kSealedSegment, seg2 = seg1 + kSealedSegment;
    ASSERT_GT(good.size(), seg2);
    struct TCase {
        const char* Name;
        std::string Bytes;
    };
    std::string flipped = good;
    flipped[seg1 + 777] = static_cast<char>(flipped[seg1 + 777] ^ 0x20);
    std::string swapped = good;
    std::copy(good.begin() + seg1, good.begin() + seg2, swapped.begin() + seg0);
    std::copy(good.begin() + seg0, good.begin() + seg1, swapped.begin() + seg1);
    std::string header = good;
    header[kCipherHeaderSize - 1] = static_cast<char>(header[kCipherHeaderSize - 1] ^ 1); // the file nonce
    const std::vector<TCase> cases = {
        {"flipped byte", flipped},
        {"cut at a segment boundary", good.substr(0, seg2)},
        {"cut mid-segment", good.substr(0, seg1 + 1000)},
        {"cut inside the last tag", good.substr(0, good.size() - 3)},
        {"swapped segments", swapped},
        {"altered header", header},
        {"header only", good.substr(0, kCipherHeaderSize)},
    };
    TOtherClient attacker(env); // uploads bytes as they are
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteAll(env.Dir.File("Stok.bak"), c.Bytes);
        const TDriveFileInfo stored = attacker.Drive.UploadFile(env.Dir.File("Stok.bak"), env.RootId());
        ASSERT_FALSE(stored.FileID.empty());
        // The message the user must see: the decryption's own for these bytes.
        const TDecryptResult expected =
            DecryptFile(*env.Key, env.Dir.File("Stok.bak"), env.Dir.File("cozulen.bak"), "Stok.bak");
        ASSERT_FALSE(expected.Ok());
        ASSERT_FALSE(expected.Message.empty());

        const std::string dest = env.Out.File("Stok.bak");
        EXPECT_FALSE(env.Drive.DownloadFile(stored.FileID, dest));
        EXPECT_EQ(env.Drive.LastError().Message, expected.Message);
        EXPECT_TRUE(FilesIn(env.Out.Path()).empty());
    }
}

TEST(GoogleDriveEncryption, ContentDigestTravelsInAppPropertiesAndShowsInListings) {
    TEncryptedEnv env;
    const std::string folder = env.Drive.CreateFolder("klasor", env.RootId());
    const std::string digestA(64, 'a'), digestB(64, 'b'), digestC(64, 'c');
    auto listed = [&](const std::string& name) {
        TDriveFileInfo f;
        EXPECT_EQ(env.Drive.LookupFileInFolder(folder, name, f), TDriveLookup::Found);
        std::vector<TDriveFileInfo> all;
        EXPECT_TRUE(env.Drive.TryListFiles(folder, all));
        for (const auto& g : all)
            if (g.FileID == f.FileID)
                EXPECT_EQ(g.ContentDigest, f.ContentDigest);
        EXPECT_EQ(env.Drive.GetFileMetadata(f.FileID).ContentDigest, f.ContentDigest);
        return f.ContentDigest;
    };
    for (int64_t size : {int64_t(3000), 6 * kMiB}) { // one request, and a resumable session
        SCOPED_TRACE(size);
        const std::string name = "dosya" + std::to_string(size) + ".txt";
        const std::string path = env.Write(name, RandomBytes(static_cast<size_t>(size)));
        const TDriveFileInfo r = env.Drive.UploadFile(path, folder, {}, nullptr, digestA);
        ASSERT_FALSE(r.FileID.empty());
        EXPECT_EQ(r.ContentDigest, digestA);
        EXPECT_EQ(listed(name), digestA);

        env.Write(name, RandomBytes(static_cast<size_t>(size)));
        EXPECT_EQ(env.Drive.UpdateFileContent(r.FileID, path, {}, nullptr, digestB).ContentDigest, digestB);
        EXPECT_EQ(listed(name), digestB);

        // New content without a digest: the old one would describe other bytes.
        env.Write(name, RandomBytes(static_cast<size_t>(size)));
        ASSERT_FALSE(env.Drive.UpdateFileContent(r.FileID, path).FileID.empty());
        EXPECT_EQ(listed(name), "");

        EXPECT_EQ(env.Drive.UpdateFileContent(r.FileID, path, {}, nullptr, digestC).ContentDigest, digestC);
        EXPECT_EQ(listed(name), digestC);
    }
}

// Backups made before encryption was turned on stay restorable, and encrypted ones after it was
// turned off again.
TEST(GoogleDriveEncryption, ClearAndEncryptedRevisionsOfOneFileBothDownload) {
    TEncryptedEnv env;
    TOtherClient before(env);
    const std::string clear = RandomBytes(2 * kMiB), secret = RandomBytes(2 * kMiB);
    const TDriveFileInfo first = before.Drive.UploadFile(env.Write("Stok.bak", clear), env.RootId());
    ASSERT_FALSE(first.FileID.empty());
    EXPECT_EQ(first.MD5, Md5Hex(clear));
    const TDriveFileInfo second = env.Drive.UpdateFileContent(first.FileID, env.Write("Stok.bak", secret));
    ASSERT_FALSE(second.FileID.empty());

    std::vector<TDriveRevisionInfo> revisions;
    ASSERT_TRUE(env.Drive.TryListFileRevisions(first.FileID, revisions));
    ASSERT_EQ(revisions.size(), 2u);
    ASSERT_TRUE(env.Drive.SetRevisionKeepForever(first.FileID, revisions[0].RevisionID, true));
    env.Drive.SetContentKey(env.Key, false); // encryption turned off: the key still reads
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::string dest = env.Out.File("surum" + std::to_string(i) + ".bak");
        ASSERT_TRUE(env.Drive.DownloadFileRevision(first.FileID, revisions[i].RevisionID, dest))
            << env.Drive.LastError().Message;
        EXPECT_TRUE(ReadAll(dest) == (i == 0 ? clear : secret));
        // Drive's MD5 describes the clear revision's file, not the decrypted one's.
        EXPECT_EQ(env.Drive.LastDownloadDecrypted(), i == 1);
        EXPECT_EQ(Md5Hex(ReadAll(dest)) == revisions[i].MD5, i == 0);
    }
    // Without the key the clear one still comes, the encrypted one never.
    const std::string dest = env.Out.File("anahtarsiz.bak");
    EXPECT_TRUE(before.Drive.DownloadFileRevision(first.FileID, revisions[0].RevisionID, dest));
    EXPECT_TRUE(ReadAll(dest) == clear);
    EXPECT_FALSE(before.Drive.DownloadFileRevision(first.FileID, revisions[1].RevisionID, dest + "2"));
    EXPECT_EQ(before.Drive.LastError().Message, kNoContentKeyText);
    EXPECT_FALSE(FileExists(dest + "2"));
}
