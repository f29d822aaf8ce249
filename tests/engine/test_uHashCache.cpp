#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <functional>

#include "engine/uHashCache.h"
#include "platform/uAtomicFile.h"
#include "platform/uTextUtils.h"
#include "support/TestSupport.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

const std::string kMd5A = "0123456789abcdef0123456789abcdef";
const std::string kMd5B = "fedcba9876543210fedcba9876543210";
const THashCacheStat kOld{5, 1000000000123, 42, 1000000000456};

// The path of a saved cache with two entries.
std::string Saved(const TTempDir& dir, const std::string& plan = "plan-a") {
    THashCache cache(THashCache::PathFor(dir.Path(), plan), plan, "/srv/belgeler");
    cache.Store("a.txt", kOld, kMd5A);
    // A name a local user chose to look like an entry of its own.
    cache.Store("x\n5\t1000000000123\t43\t1000000000456\t" + kMd5B + "\tb.txt", kOld, kMd5A);
    std::string error;
    EXPECT_TRUE(cache.Save(error)) << error;
    return cache.Path();
}

} // namespace

TEST(HashCache, RoundTripsHostileNamesInASecretFileWithoutContents) {
    TTempDir dir;
    const std::string saved = Saved(dir);
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, SecretFileMode());

    THashCache loaded(saved, "plan-a", "/srv/belgeler");
    loaded.Load();
    EXPECT_EQ(loaded.Size(), 2u);
    EXPECT_EQ(loaded.Lookup("a.txt", kOld), kMd5A);
    EXPECT_EQ(loaded.Lookup("b.txt", {5, 1000000000123, 43, 1000000000456}), "")
        << "a name never becomes an entry";
    // Any one of the four values changed: the file must be read.
    for (const THashCacheStat& changed : {THashCacheStat{6, kOld.MtimeNs, kOld.Inode, kOld.CtimeNs},
                                          THashCacheStat{5, kOld.MtimeNs + 1, kOld.Inode, kOld.CtimeNs},
                                          THashCacheStat{5, kOld.MtimeNs, kOld.Inode + 1, kOld.CtimeNs},
                                          THashCacheStat{5, kOld.MtimeNs, kOld.Inode, kOld.CtimeNs + 1}})
        EXPECT_EQ(loaded.Lookup("a.txt", changed), "");

    loaded.Retain({"a.txt"});
    EXPECT_EQ(loaded.Size(), 1u);
}

// A cache that is cut, altered, or another plan's or folder's is not believed
// at all: one wrong MD5 would make a changed file look unchanged.
TEST(HashCache, ADamagedOrForeignCacheIsIgnoredWhole) {
    TTempDir dir;
    const std::string path = Saved(dir);
    std::string good;
    ASSERT_TRUE(ReadFileBytes(path, good));
    struct TCase {
        const char* Name;
        std::function<std::string(std::string)> Damage;
        std::string Plan = "plan-a";
        std::string Source = "/srv/belgeler";
    };
    const std::vector<TCase> cases = {
        {"md5 altered", [](std::string s) { return ReplaceAll(s, kMd5A, kMd5B); }},
        {"cut short", [](std::string s) { return s.substr(0, s.size() / 2); }},
        {"seal gone", [](std::string s) { return s.substr(0, s.rfind("end\t")); }},
        {"empty", [](std::string) { return std::string(); }},
        {"binary junk", [](std::string s) { return std::string(s.size(), '\xff'); }},
        {"another plan", [](std::string s) { return s; }, "plan-b"},
        {"another source", [](std::string s) { return s; }, "plan-a", "/srv/baska"},
    };
    for (const TCase& c : cases) {
        WriteFileAtomic(path, c.Damage(good), TFileSecrecy::Secret);
        THashCache cache(path, c.Plan, c.Source);
        cache.Load();
        EXPECT_EQ(cache.Size(), 0u) << c.Name;
        EXPECT_EQ(cache.Lookup("a.txt", kOld), "") << c.Name;
    }
    // Plans never share a file, and an ID is never a path.
    EXPECT_NE(THashCache::PathFor(dir.Path(), "plan-a"), THashCache::PathFor(dir.Path(), "plan-b"));
    EXPECT_TRUE(StartsText(dir.Path(), THashCache::PathFor(dir.Path(), "../../etc/passwd")));
    EXPECT_EQ(THashCache::PathFor(dir.Path(), " "), "");
}

// A file changed a moment ago may change again within the file system's clock
// step with all four values equal: it is not remembered.
TEST(HashCache, ARecentChangeIsNotRemembered) {
    TTempDir dir;
    WriteAll(dir.File("f.txt"), "fresh");
    THashCacheStat now;
    ASSERT_TRUE(ReadHashCacheStat(dir.File("f.txt"), now));
    THashCache cache("", "plan-a", "/srv");
    cache.Store("f.txt", now, kMd5A);
    EXPECT_EQ(cache.Lookup("f.txt", now), "");
    cache.SetRacyWindowMs(0);
    cache.Store("f.txt", now, kMd5A);
    EXPECT_EQ(cache.Lookup("f.txt", now), kMd5A);
    cache.Store("f.txt", now, "not an md5");
    EXPECT_EQ(cache.Lookup("f.txt", now), "");
    THashCacheStat none;
    EXPECT_FALSE(ReadHashCacheStat(dir.File("missing"), none));
    EXPECT_FALSE(ReadHashCacheStat(dir.Path(), none));
}

// Either time being fresh is enough: a copy that kept its old modification time (cp -p,
// touch -r) has only a fresh change time.
TEST(HashCache, AFreshChangeTimeOrModificationTimeAloneIsNotRemembered) {
    TTempDir dir;
    WriteAll(dir.File("copied.txt"), "kept its time");
    const struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimes(dir.File("copied.txt").c_str(), old), 0);
    THashCacheStat copied;
    ASSERT_TRUE(ReadHashCacheStat(dir.File("copied.txt"), copied));
    const int64_t fresh = static_cast<int64_t>(std::time(nullptr)) * 1000000000;
    const int64_t stale = fresh - int64_t(3600) * 1000000000;
    const struct {
        const char* Name;
        THashCacheStat Stat;
    } cases[] = {
        {"a real copy: old mtime, fresh ctime", copied},
        {"old mtime, fresh ctime", {5, stale, 42, fresh}},
        {"fresh mtime, old ctime", {5, fresh, 42, stale}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        THashCache cache("", "plan-a", "/srv");
        cache.Store("f.txt", c.Stat, kMd5A);
        EXPECT_EQ(cache.Lookup("f.txt", c.Stat), "");
    }
    // Both old: remembered, so the rows above fail for the time alone.
    THashCache cache("", "plan-a", "/srv");
    cache.Store("f.txt", {5, stale, 42, stale}, kMd5A);
    EXPECT_EQ(cache.Lookup("f.txt", {5, stale, 42, stale}), kMd5A);
}

// A cache holds one kind of digest: an MD5 is never taken for a keyed digest, nor one key's
// digest for another key's, whichever way round; files written before keyed digests read as MD5.
TEST(HashCache, ACacheOfAnotherKindOfDigestIsIgnoredWhole) {
    TTempDir dir;
    const std::string keyA = KeyedDigestKind("00112233445566778899aabbccddeeff");
    const std::string keyB = KeyedDigestKind("ffeeddccbbaa99887766554433221100");
    const std::string digest(64, 'a');
    const std::string path = THashCache::PathFor(dir.Path(), "plan-a");
    struct TCase {
        std::string Written;
        std::string Entry;
        std::string Read;
        size_t Expected;
    };
    const TCase cases[] = {
        {kMd5DigestKind, kMd5A, kMd5DigestKind, 1},
        {kMd5DigestKind, kMd5A, keyA, 0},
        {keyA, digest, keyA, 1},
        {keyA, digest, keyB, 0},
        {keyA, digest, kMd5DigestKind, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Written + " read as " + c.Read);
        THashCache written(path, "plan-a", "/srv/belgeler", c.Written);
        written.Store("a.txt", kOld, c.Entry);
        std::string error;
        ASSERT_TRUE(written.Save(error)) << error;
        THashCache read(path, "plan-a", "/srv/belgeler", c.Read);
        read.Load();
        EXPECT_EQ(read.Size(), c.Expected);
        EXPECT_EQ(read.Lookup("a.txt", kOld), c.Expected ? c.Entry : "");
    }
    // A digest of the wrong length is never stored.
    THashCache keyed(path, "plan-a", "/srv/belgeler", keyA);
    keyed.Store("a.txt", kOld, kMd5A);
    EXPECT_EQ(keyed.Size(), 0u);
    // A file of the old format (no kind line) is an MD5 cache.
    EXPECT_EQ(ReadAll(Saved(dir)).find("digest\t"), std::string::npos);
    THashCache old(Saved(dir), "plan-a", "/srv/belgeler");
    old.Load();
    EXPECT_EQ(old.Size(), 2u);
}
