/*
 * Supplies the backup policy an account is bound to and filters a run's file list by it. By
 * default a policy source reads the account's policy id from its cloud-database record and the
 * policy node through the service's node reader; tests or other callers can swap that source. A
 * single process-wide cache entry, guarded by one mutex, keeps the last policy read for a limited
 * time. The policy's include and exclude masks are matched against file names with a
 * case-insensitive glob matcher that supports '*', '?', and bracket sets. ApplyBackupPolicy ties
 * these together, failing the run when an assigned policy cannot be read.
 */
#include "engine/uBackupPolicyStore.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "clouddb/uFirebaseActiveAccount.h"
#include "execution/uCloudNodeReader.h"
#include "foundation/uLogger.h"
#include "platform/uErrors.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

TBackupPolicySource CloudDbBackupPolicySource() {
    TBackupPolicySource source;
    source.ReadNode = ServiceCloudNodeReader();
    // Clears the id first so a failed account read never leaves a stale id behind; an empty id
    // after success means no policy is assigned.
    source.ReadAccountPolicyId = [](std::string& backupPolicyId, std::string& errorText) {
        backupPolicyId.clear();
        TFirebaseManagedAccount account;
        if (!GetActiveAccountRecord(account, errorText))
            return false;
        backupPolicyId = account.BackupPolicyId;
        return true;
    };
    return source;
}

namespace {

// Holds the single cached policy, the safe key it was read under, and the steady-clock time used
// to expire it.
struct TPolicyCacheEntry {
    std::string Key;
    TBackupPolicy Policy;
    std::chrono::steady_clock::time_point ReadAt;
};

// One entry shared by every thread; readers copy the record out under the lock.
struct TPolicyState {
    std::mutex Lock;
    TBackupPolicySource Source = CloudDbBackupPolicySource();
    std::optional<TPolicyCacheEntry> Cache;
};

// Function-local static, so the state is built once on first use, including the default source.
TPolicyState& State() {
    static TPolicyState state;
    return state;
}

// Returns a copy so callers can invoke the source's functions after the lock is released, without
// holding it across a network read.
TBackupPolicySource CurrentSource() {
    std::lock_guard<std::mutex> guard(State().Lock);
    return State().Source;
}

constexpr const char* kNoCloudDatabase = "Yedekleme politikasi kaynagi tanimli degil.";

// Only ASCII letters are folded; every other byte, including non-ASCII, must match exactly.
char FoldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Parses the set starting after '[' at mask[i]; sets `end` to the index after ']'. False when
// the set is not closed (a malformed mask).
bool MatchSet(const std::string& mask, size_t i, char c, bool& matched, size_t& end) {
    // A leading '!' inverts the result, so "[!0-9]" matches any character that is not a digit.
    bool negate = false;
    if (i < mask.size() && mask[i] == '!') {
        negate = true;
        ++i;
    }
    bool any = false;
    bool first = true;
    const char fc = FoldAscii(c);
    // The `first` flag makes a ']' right after '[' or '[!' a literal member, so "[]a]" is the set
    // of ']' and 'a'.
    while (i < mask.size() && (mask[i] != ']' || first)) {
        first = false;
        char lo = FoldAscii(mask[i]);
        char hi = lo;
        // A '-' counts as a range only when a character other than ']' follows it; in "[a-]" the
        // '-' is a literal. Example: "[a-c]" with 'B' folds to 'b', and 'a' <= 'b' <= 'c' gives a
        // match.
        if (i + 2 < mask.size() && mask[i + 1] == '-' && mask[i + 2] != ']') {
            hi = FoldAscii(mask[i + 2]);
            i += 3;
        } else {
            ++i;
        }
        if (lo <= fc && fc <= hi)
            any = true;
    }
    // Running off the end means no closing ']' was found, which is what MaskIsWellFormed relies
    // on.
    if (i >= mask.size())
        return false;
    end = i + 1;
    matched = negate ? !any : any;
    return true;
}

// Probes with an arbitrary character; only whether the set closes matters, not the match.
bool SetIsClosed(const std::string& mask, size_t i) {
    bool dummy = false;
    size_t end = 0;
    return MatchSet(mask, i, 'a', dummy, end);
}

bool MaskIsWellFormed(const std::string& mask) {
    for (size_t i = 0; i < mask.size(); ++i)
        if (mask[i] == '[') {
            if (!SetIsClosed(mask, i + 1))
                return false;
            size_t end = 0;
            bool dummy = false;
            MatchSet(mask, i + 1, 'a', dummy, end);
            // Jumps to the set's closing ']' so the loop's increment resumes after it, and a '['
            // inside a set is not taken as a new set.
            i = end - 1;
        }
    return true;
}

// Iterative wildcard match with one backtrack point for the last '*'.
bool MatchFrom(const std::string& name, const std::string& mask) {
    size_t n = 0, m = 0;
    size_t starMask = std::string::npos, starName = 0;
    while (n < name.size()) {
        // Records the star and where in the name it began matching; the star first matches
        // nothing.
        if (m < mask.size() && mask[m] == '*') {
            starMask = m++;
            starName = n;
            continue;
        }
        if (m < mask.size()) {
            bool ok = false;
            size_t next = m + 1;
            if (mask[m] == '?') {
                ok = true;
            } else if (mask[m] == '[') {
                bool matched = false;
                if (MatchSet(mask, m + 1, name[n], matched, next))
                    ok = matched;
            } else {
                ok = FoldAscii(mask[m]) == FoldAscii(name[n]);
            }
            if (ok) {
                ++n;
                m = next;
                continue;
            }
        }
        // On a mismatch, the last star absorbs one more name character and matching restarts just
        // after it. Example: "report.TXT" against "*.txt" retries until n reaches the '.', and
        // then "TXT" matches "txt" after folding.
        if (starMask == std::string::npos)
            return false;
        m = starMask + 1;
        n = ++starName;
    }
    // Trailing stars match the empty rest, so "*" matches an empty name, while an empty mask
    // matches only an empty name.
    while (m < mask.size() && mask[m] == '*')
        ++m;
    return m == mask.size();
}

bool MatchesAny(const std::string& name, const std::vector<std::string>& masks) {
    for (const auto& mask : masks)
        if (MatchesFileMask(name, mask))
            return true;
    return false;
}

} // namespace

// Clears the cache so a policy read from the old source is never served, and returns the previous
// source so the caller can restore it.
TBackupPolicySource SetBackupPolicySource(TBackupPolicySource source) {
    std::lock_guard<std::mutex> guard(State().Lock);
    std::swap(State().Source, source);
    State().Cache.reset();
    return source;
}

void ResetBackupPolicyCache() {
    std::lock_guard<std::mutex> guard(State().Lock);
    State().Cache.reset();
}

std::string BackupPolicySafeKey(const std::string& id) {
    // Trimmed first as well: a blank identifier must not become a key of underscores.
    std::string key = Trim(id);
    // Replaces characters that would break or split the node path built from the key, e.g. " a.b/c
    // " becomes "a_b_c".
    for (char& c : key)
        if (c == '#' || c == '$' || c == '.' || c == '/' || c == '[' || c == '\\' || c == ']' || c == ' ' ||
            c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
            c = '_';
    return Trim(key);
}

std::vector<std::string> BackupPolicyMaskList(const TJson& value) {
    std::vector<std::string> masks;
    // Any other JSON type yields no masks. For an object, its values are the masks; blank entries
    // are dropped after trimming.
    if (!value.is_array() && !value.is_object())
        return masks;
    for (const auto& item : value) {
        std::string text = Trim(JsonValueText(item));
        if (!text.empty())
            masks.push_back(std::move(text));
    }
    return masks;
}

TBackupPolicy BackupPolicyFromJson(const std::string& key, const TJson& node) {
    TBackupPolicy policy;
    // The key serves as the name until "Ad" gives one; a non-object node gives a policy with no
    // masks, which allows every file.
    policy.PolicyId = key;
    policy.Name = key;
    if (!node.is_object())
        return policy;
    if (auto it = node.find("Ad"); it != node.end())
        policy.Name = JsonValueText(*it);
    if (auto it = node.find("Aciklama"); it != node.end())
        policy.Description = JsonValueText(*it);
    if (auto it = node.find("DahilListesi"); it != node.end())
        policy.IncludePatterns = BackupPolicyMaskList(*it);
    if (auto it = node.find("HaricListesi"); it != node.end())
        policy.ExcludePatterns = BackupPolicyMaskList(*it);
    return policy;
}

bool MatchesFileMask(const std::string& name, const std::string& mask) {
    // A malformed mask matches nothing, so it neither excludes nor includes any file.
    if (!MaskIsWellFormed(mask))
        return false;
    return MatchFrom(name, mask);
}

bool LoadBackupPolicy(const std::string& id, TBackupPolicy& policy, std::string& errorText) {
    policy = {};
    errorText.clear();
    const std::string key = BackupPolicySafeKey(id);
    if (key.empty()) {
        errorText = "Politika kimligi bos.";
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(State().Lock);
        const auto& cache = State().Cache;
        // The key comparison ignores case, and an entry older than kBackupPolicyCacheSeconds is
        // read again.
        if (cache && SameText(cache->Key, key) &&
            std::chrono::steady_clock::now() - cache->ReadAt <
                std::chrono::seconds(kBackupPolicyCacheSeconds)) {
            policy = cache->Policy;
            return true;
        }
    }
    try {
        const TBackupPolicySource source = CurrentSource();
        if (!source.ReadNode) {
            errorText = kNoCloudDatabase;
            return false;
        }
        std::string body;
        // The id is read outside the lock; the node path is kBackupPolicyNode, '/', then the safe
        // key.
        if (!source.ReadNode(std::string(kBackupPolicyNode) + "/" + key, body, errorText))
            return false;
        const std::string trimmed = Trim(body);
        // An empty body or the literal "null" means the node does not exist.
        if (trimmed.empty() || SameText(trimmed, "null")) {
            errorText = "Yedekleme politikasi Firebase'de bulunamadi: " + id;
            return false;
        }
        const auto json = TryParseJson(trimmed);
        if (!json || !json->is_object()) {
            errorText = "Yedekleme politikasi verisi okunamadi: " + id;
            return false;
        }
        // The database answers a refused or failed read with {"error": ...}: that is no policy
        // without rules, and taking it for one would upload what the policy excludes.
        if (json->contains("error")) {
            const TJson& error = (*json)["error"];
            throw EVaultrixError(error.is_string() ? error.get<std::string>() : error.dump());
        }
        TBackupPolicy read = BackupPolicyFromJson(key, *json);
        {
            std::lock_guard<std::mutex> guard(State().Lock);
            // Replaces the single entry, so alternating between two ids reads from the source each
            // time.
            State().Cache = TPolicyCacheEntry{key, read, std::chrono::steady_clock::now()};
        }
        policy = std::move(read);
        return true;
    } catch (const std::exception& e) {
        policy = {};
        errorText = std::string("Yedekleme politikasi okunurken hata: ") + e.what();
        return false;
    }
}

bool GetAccountBackupPolicy(TBackupPolicy& policy, bool& hasPolicy, std::string& errorText) {
    policy = {};
    hasPolicy = false;
    errorText.clear();
    const TBackupPolicySource source = CurrentSource();
    std::string policyId;
    try {
        if (!source.ReadAccountPolicyId) {
            errorText = kNoCloudDatabase;
            return false;
        }
        if (!source.ReadAccountPolicyId(policyId, errorText))
            return false;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
    // A blank id is success with hasPolicy false: the account has no policy.
    if (Trim(policyId).empty())
        return true;
    // Set before loading, so a caller can tell an unreadable assigned policy apart from an
    // unreadable account record.
    hasPolicy = true;
    return LoadBackupPolicy(Trim(policyId), policy, errorText);
}

bool PolicyAllowsFile(const TBackupPolicy& policy, const std::string& path) {
    // Only the file name is matched, never its folders. Exclusion wins: with exclude "*.tmp" and
    // include "*.docx", "a.tmp" is refused, "b.docx" is kept, and "c.pdf" is refused; with no
    // include masks, "c.pdf" would be kept.
    const std::string name = ExtractFileName(path);
    if (MatchesAny(name, policy.ExcludePatterns))
        return false;
    if (policy.IncludePatterns.empty())
        return true;
    return MatchesAny(name, policy.IncludePatterns);
}

void ApplyBackupPolicy(const TBackupPlan& plan, std::vector<std::string>& files,
                       const TStageReporter& report) {
    // An empty list skips the policy look-up entirely.
    if (files.empty())
        return;
    TBackupPolicy policy;
    bool hasPolicy = false;
    std::string errorText;
    if (!GetAccountBackupPolicy(policy, hasPolicy, errorText)) {
        // An assigned policy that cannot be read stops the run, because uploading unfiltered could
        // send files the policy excludes; only a failed account read lets the run continue
        // unfiltered.
        if (hasPolicy)
            throw EVaultrixError("Hesaba atanan yedekleme politikasi okunamadi: " + errorText);
        LogWarnFmt("Yedekleme politikasi kontrol edilemedi, filtre uygulanmadan devam ediliyor: %s",
                   errorText.c_str());
        return;
    }
    if (!hasPolicy)
        return;
    const size_t before = files.size();
    std::vector<std::string> kept;
    kept.reserve(files.size());
    // Keeps the original order and moves the kept paths rather than copying them.
    for (auto& file : files)
        if (PolicyAllowsFile(policy, file))
            kept.push_back(std::move(file));
    files = std::move(kept);
    LogInfoFmt("Yedekleme politikasi \"%s\" uygulandi (plan: %s): %d dosyadan %d tanesi yedeklenecek.",
               policy.Name.c_str(), plan.Name.c_str(), static_cast<int>(before),
               static_cast<int>(files.size()));
    if (report)
        report(plan, "Klasor Upload",
               Format("Yedekleme politikasi \"%s\" uygulandi: %d dosyadan %d tanesi yedeklenecek.",
                      policy.Name.c_str(), static_cast<int>(before), static_cast<int>(files.size())),
               false, plan.SourceFolder);
}

} // namespace vaultrix
