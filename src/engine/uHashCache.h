#pragma once
// The digest of each source file of a folder plan (its MD5, or for an encrypting account the keyed
// digest under one key), remembered with the file's size, modification time, inode and change
// time, so that a file whose four values are unchanged is not read again. One file per plan in the
// configuration folder; it never holds file contents. A cache that is missing, damaged or written
// for another plan, source folder or kind of digest is ignored as a whole.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vaultrix {

// What the cache compares; read with lstat, never through a link.
struct THashCacheStat {
    int64_t Size = 0;
    int64_t MtimeNs = 0;
    uint64_t Inode = 0;
    int64_t CtimeNs = 0;
    bool operator==(const THashCacheStat&) const = default;
};

// False when the path is no regular file (a link, a folder, gone).
bool ReadHashCacheStat(const std::string& path, THashCacheStat& stat);

// The kind of digest a cache holds: MD5, or the keyed digest of one key.
inline constexpr const char* kMd5DigestKind = "md5";
std::string KeyedDigestKind(const std::string& keyIDHex);

class THashCache {
public:
    // A change this recent may be followed by another within the file system's clock step that
    // leaves the four values as they were; such a file is hashed again next time.
    static constexpr int64_t kDefaultRacyWindowMs = 2000;

    // The cache file of a plan in `configDir`; empty when the plan has no ID.
    static std::string PathFor(const std::string& configDir, const std::string& planID);

    THashCache(std::string path, std::string planID, std::string sourceFolder,
               std::string digestKind = kMd5DigestKind);

    // Reads the file; anything wrong with it leaves the cache empty (a WARN line says why,
    // a missing file is no news).
    void Load();
    // Forgets every entry not in `relPaths` (files gone or no longer listed).
    void Retain(const std::vector<std::string>& relPaths);
    // The remembered digest when all four values match; empty otherwise.
    std::string Lookup(const std::string& rel, const THashCacheStat& stat) const;
    // Remembers `digest` (of the cache's kind) for the file as `stat` saw it before it was read;
    // a change too recent to be told apart from the next one is not remembered (and any old entry goes).
    void Store(const std::string& rel, const THashCacheStat& stat, const std::string& digest);
    void Forget(const std::string& rel);
    // Replaces the file atomically (secret mode); false with the reason.
    bool Save(std::string& error);
    // Save when `intervalMs` have passed since the last one; failures only logged.
    void SaveIfDue(int64_t intervalMs);
    size_t Size() const;

    void SetRacyWindowMs(int64_t ms) { FRacyWindowMs = ms; }
    const std::string& Path() const { return FPath; }
    const std::string& DigestKind() const { return FKind; }

private:
    struct TEntry {
        THashCacheStat Stat;
        std::string Md5;
    };
    bool Parse(const std::string& text, std::string& error);
    bool IsDigest(std::string_view text) const;

    std::string FPath;
    std::string FPlanID;
    std::string FSource;
    std::string FKind;
    int64_t FRacyWindowMs = kDefaultRacyWindowMs;
    mutable std::mutex FLock;
    std::unordered_map<std::string, TEntry> FEntries;
    int64_t FLastSaveMs = -1;
    bool FDirty = false;
};

} // namespace vaultrix
