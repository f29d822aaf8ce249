/*
 * Keeps one plan's file digests by relative path and trusts a digest only while the file's size,
 * modification time, inode and change time all match what was stored. Load fills the table from
 * disk. Retain, Lookup, Store and Forget then read or change it under FLock, and any change sets
 * FDirty. Save or SaveIfDue writes the table back. A cache file that fails any check is dropped as
 * a whole, so every file is read again rather than half trusted.
 */
#include "engine/uHashCache.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <unordered_set>

#include "foundation/uLogger.h"
#include "platform/uAtomicFile.h"
#include "platform/uCrypto.h"
#include "platform/uErrors.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// Parse rejects any file whose first line is not exactly this.
constexpr const char* kMagic = "vaultrix-hashcache\t1";

// Wall-clock nanoseconds, on the same scale as the file times that Store compares against.
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Save intervals use the steady clock, so a change to the wall clock neither hastens nor delays a
// save.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Names may hold tabs and line breaks; one escaped field per line keeps a hostile name from
// writing an entry of its own.
std::string Escape(const std::string& s) {
    // The backslash is escaped too, so decoding is unambiguous: a name "a<TAB>b" is written as a,
    // backslash, t, b, and a real backslash becomes two.
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A lone trailing backslash or an unknown escape returns false, and Parse then rejects the whole
// file.
bool Unescape(std::string_view s, std::string& out) {
    out.clear();
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i == s.size())
            return false;
        switch (s[i]) {
        case '\\':
            out += '\\';
            break;
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        default:
            return false;
        }
    }
    return true;
}

// The whole field must be consumed, so "12x" and an empty field fail; a minus sign makes unsigned
// fields fail.
template <typename T> bool ParseNumber(std::string_view s, T& value) {
    if (s.empty())
        return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size();
}

// Only lowercase is accepted, which is why Store lowercases a digest before checking it.
bool IsLowerHex(std::string_view s, size_t size) {
    return s.size() == size && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Empty fields are kept: "a<TAB><TAB>b" gives "a", "", "b", and a line with no tab gives one
// field.
std::vector<std::string_view> SplitTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(
            line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos)
            return fields;
        start = tab + 1;
    }
}

} // namespace

// lstat does not follow links, so a link, folder or missing path returns false.
bool ReadHashCacheStat(const std::string& path, THashCacheStat& stat) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    stat.Size = st.st_size;
    // Example: 5 s and 7 ns gives 5000000007.
    stat.MtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stat.Inode = static_cast<uint64_t>(st.st_ino);
    stat.CtimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

std::string THashCache::PathFor(const std::string& configDir, const std::string& planID) {
    if (Trim(planID).empty() || Trim(configDir).empty())
        return {};
    // The ID comes from an editable file: it never becomes a path of its own.
    // Plan IDs match ignoring case, as the plan store finds them.
    return IncludeTrailingSeparator(configDir) + "hashcache-" +
           Md5Hex(AsciiLower(Trim(planID))).substr(0, 16) + ".dat";
}

// The key ID is lowercased, so the same key always yields the same kind whatever its case.
std::string KeyedDigestKind(const std::string& keyIDHex) {
    return "hmac-sha256:" + AsciiLower(keyIDHex);
}

// An empty kind means the MD5 kind.
THashCache::THashCache(std::string path, std::string planID, std::string sourceFolder, std::string digestKind)
    : FPath(std::move(path)), FPlanID(std::move(planID)), FSource(std::move(sourceFolder)),
      FKind(digestKind.empty() ? std::string(kMd5DigestKind) : std::move(digestKind)) {}

// MD5 digests are 32 hex characters, and every other kind takes 64.
bool THashCache::IsDigest(std::string_view text) const {
    return IsLowerHex(text, FKind == kMd5DigestKind ? 32 : 64);
}

// Every failure path leaves the table empty, and FDirty false, so nothing is written until the run
// changes an entry.
void THashCache::Load() {
    std::lock_guard lock(FLock);
    FEntries.clear();
    FDirty = false;
    FLastSaveMs = SteadyMs(); // the first interval counts from the start of the run
    if (FPath.empty() || !FileExists(FPath))
        return;
    std::string text, error;
    if (!ReadFileBytes(FPath, text)) {
        LogWarnFmt("Ozet onbellegi okunamadi, dosyalar yeniden okunacak: %s", FPath.c_str());
        return;
    }
    if (!Parse(text, error)) {
        FEntries.clear();
        LogWarnFmt("Ozet onbellegi kullanilmadi, dosyalar yeniden okunacak: %s (%s)", FPath.c_str(),
                   error.c_str());
    }
}

// The expected line order is magic, plan, source, an optional digest line, the entry lines, and
// then the end line.
bool THashCache::Parse(const std::string& text, std::string& error) {
    // The last line seals everything before it: a cut or altered file is not half believed.
    const size_t endLine = text.rfind("\nend\t");
    if (endLine == std::string::npos || text.empty() || text.back() != '\n') {
        error = "bozuk";
        return false;
    }
    // The body runs through the newline just before the end line, which is exactly the text Save
    // hashed.
    const std::string_view body(text.data(), endLine + 1);
    // The end line without its final newline splits into "end", the entry count and the MD5 of the
    // body.
    const auto seal = SplitTabs(std::string_view(text).substr(endLine + 1, text.size() - endLine - 2));
    size_t count = 0;
    if (seal.size() != 3 || !ParseNumber(seal[1], count) || seal[2] != Md5Hex(body)) {
        error = "bozuk";
        return false;
    }
    size_t pos = 0;
    // The body always ends in a newline, so the search for the next line break always succeeds.
    auto nextLine = [&](std::string_view& line) {
        if (pos >= body.size())
            return false;
        const size_t nl = body.find('\n', pos);
        line = body.substr(pos, nl - pos);
        pos = nl + 1;
        return true;
    };
    std::string_view line;
    std::string value;
    if (!nextLine(line) || line != kMagic) {
        error = "bilinmeyen bicim";
        return false;
    }
    if (!nextLine(line) || line.substr(0, 5) != "plan\t" || !Unescape(line.substr(5), value) ||
        value != FPlanID) {
        error = "baska bir plana ait";
        return false;
    }
    if (!nextLine(line) || line.substr(0, 7) != "source\t" || !Unescape(line.substr(7), value) ||
        value != FSource) {
        error = "baska bir kaynak klasore ait";
        return false;
    }
    // Files of the MD5 kind have no kind line (as before keyed digests existed).
    std::string kind = kMd5DigestKind;
    // If the next line is not a digest line, pos is rewound so that line is read as an entry.
    const size_t entries = pos;
    if (nextLine(line) && line.substr(0, 7) == "digest\t") {
        if (!Unescape(line.substr(7), kind)) {
            error = "bozuk";
            return false;
        }
    } else {
        pos = entries;
    }
    // An MD5 is never taken for a keyed digest, nor one key's digest for another's.
    if (kind != FKind) {
        error = "baska bir ozet turune ait";
        return false;
    }
    // A repeated path overwrites the earlier entry, so the table comes out smaller than the sealed
    // count.
    while (nextLine(line)) {
        const auto f = SplitTabs(line);
        TEntry e;
        std::string rel;
        if (f.size() != 6 || !ParseNumber(f[0], e.Stat.Size) || !ParseNumber(f[1], e.Stat.MtimeNs) ||
            !ParseNumber(f[2], e.Stat.Inode) || !ParseNumber(f[3], e.Stat.CtimeNs) || !IsDigest(f[4]) ||
            !Unescape(f[5], rel) || rel.empty()) {
            error = "bozuk satir";
            return false;
        }
        e.Md5 = std::string(f[4]);
        FEntries[rel] = std::move(e);
    }
    // This catches both a wrong count and repeated paths.
    if (FEntries.size() != count) {
        error = "bozuk";
        return false;
    }
    return true;
}

// Drops the entries of files no longer listed, and marks the table dirty only when something was
// removed.
void THashCache::Retain(const std::vector<std::string>& relPaths) {
    std::lock_guard lock(FLock);
    std::unordered_set<std::string_view> keep(relPaths.begin(), relPaths.end());
    for (auto it = FEntries.begin(); it != FEntries.end();) {
        if (keep.count(it->first) == 0) {
            it = FEntries.erase(it);
            FDirty = true;
        } else {
            ++it;
        }
    }
}

// An empty result, either because no entry exists or because any stat field differs, tells the
// caller to read the file.
std::string THashCache::Lookup(const std::string& rel, const THashCacheStat& stat) const {
    std::lock_guard lock(FLock);
    const auto it = FEntries.find(rel);
    return it != FEntries.end() && it->second.Stat == stat ? it->second.Md5 : std::string();
}

void THashCache::Store(const std::string& rel, const THashCacheStat& stat, const std::string& digest) {
    const std::string lower = AsciiLower(digest);
    // A file changed within the last FRacyWindowMs is not remembered, and any old entry for it is
    // removed, so it is read again next run.
    const bool racy =
        stat.CtimeNs > NowNs() - FRacyWindowMs * 1000000 || stat.MtimeNs > NowNs() - FRacyWindowMs * 1000000;
    std::lock_guard lock(FLock);
    if (racy || !IsDigest(lower) || rel.empty()) {
        // The table stays dirty if it already was, even when nothing was erased here.
        FDirty = FEntries.erase(rel) > 0 || FDirty;
        return;
    }
    FEntries[rel] = TEntry{stat, lower};
    FDirty = true;
}

// Removing a path that has no entry leaves FDirty as it was.
void THashCache::Forget(const std::string& rel) {
    std::lock_guard lock(FLock);
    FDirty = FEntries.erase(rel) > 0 || FDirty;
}

size_t THashCache::Size() const {
    std::lock_guard lock(FLock);
    return FEntries.size();
}

bool THashCache::Save(std::string& error) {
    std::lock_guard lock(FLock);
    // The timestamp moves even when the path is empty or the write fails, so SaveIfDue then waits
    // a full interval before trying again.
    FLastSaveMs = SteadyMs();
    if (FPath.empty())
        return true;
    std::string text;
    text.reserve(FEntries.size() * 96 + 256);
    text += kMagic;
    text += "\nplan\t" + Escape(FPlanID) + "\nsource\t" + Escape(FSource) + "\n";
    // The MD5 kind writes no digest line, which matches the default Parse assumes.
    if (FKind != kMd5DigestKind)
        text += "digest\t" + Escape(FKind) + "\n";
    for (const auto& [rel, e] : FEntries)
        text += Format("%lld\t%lld\t%llu\t%lld\t", static_cast<long long>(e.Stat.Size),
                       static_cast<long long>(e.Stat.MtimeNs), static_cast<unsigned long long>(e.Stat.Inode),
                       static_cast<long long>(e.Stat.CtimeNs)) +
                e.Md5 + "\t" + Escape(rel) + "\n";
    // The MD5 covers everything written so far, the same span that Parse takes as the body.
    text += Format("end\t%llu\t", static_cast<unsigned long long>(FEntries.size())) + Md5Hex(text) + "\n";
    try {
        WriteFileAtomic(FPath, text, TFileSecrecy::Secret);
        // The table is marked clean only when the write did not raise.
        FDirty = false;
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

// The check holds FLock and releases it before calling Save, which takes FLock itself. A failed
// save is only logged, and FDirty stays set so a later call tries again.
void THashCache::SaveIfDue(int64_t intervalMs) {
    {
        std::lock_guard lock(FLock);
        if (!FDirty || (FLastSaveMs >= 0 && SteadyMs() - FLastSaveMs < intervalMs))
            return;
    }
    std::string error;
    if (!Save(error))
        LogWarnFmt("Ozet onbellegi yazilamadi: %s", error.c_str());
}

} // namespace vaultrix
