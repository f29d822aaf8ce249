/*
 * Keeps a JSON object in the config folder, keyed by server and database. Each member holds the
 * normalized thumbprint and its first-seen and last-checked stamps. CheckTdeBaseline locks the
 * file, loads it and classifies the current thumbprint against the remembered one. It writes back
 * only for FirstSeen, Unchanged and Disabled; the other two states leave the file untouched, so
 * the next check compares against the same remembered value again.
 */
#include "engine/uTdeBaselineStore.h"

#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "foundation/uTextFile.h"
#include "platform/uErrors.h"
#include "platform/uFileLock.h"
#include "platform/uJson.h"
#include "platform/uPlatform.h"
#include "platform/uSharedGroup.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

std::string GetTdeBaselinePath() {
    return JoinPath(TAppConfig::Instance().GetConfigDir(), kTdeBaselineFileName);
}

std::string NormalizeTdeThumbprint(const std::string& thumbprint) {
    std::string value = AsciiUpper(Trim(thumbprint));
    return value.empty() ? kTdeNoThumbprint : value;
}

std::string TdeBaselineKey(const std::string& server, const std::string& database) {
    // Only the server is case-folded: " SRV" and "Db" give "srv|Db", which is a different key from
    // "srv|db".
    return AsciiLower(Trim(server)) + "|" + Trim(database);
}

namespace {

TJson LoadBaseline(const std::string& path) {
    // A missing, unreadable or invalid file counts as an empty baseline that the next save
    // replaces. Valid JSON that is not an object also comes back empty, but without a log entry.
    if (!FileExists(path))
        return TJson::object();
    try {
        std::string text;
        if (!ReadTextFile(path, text))
            throw EVaultrixError("Dosya okunamadi.");
        std::optional<TJson> parsed = TryParseJson(text);
        if (!parsed)
            throw EVaultrixError("Gecersiz JSON.");
        if (parsed->is_object())
            return *parsed;
    } catch (const std::exception& e) {
        LogException("TDE baseline dosyasi okunamadi, yeniden olusturulacak: " + path, e);
    }
    return TJson::object();
}

void SaveBaseline(const std::string& path, const TJson& baseline) {
    ForceSharedDirectories(ExtractFileDir(path));
    WriteTextFileUtf8Bom(path, ToCompactAsciiJson(baseline), TFileSecrecy::Secret);
}

} // namespace

TTdeBaselineState CheckTdeBaseline(const std::string& server, const std::string& database,
                                   const std::string& thumbprint, std::string& remembered, TDateTime now) {
    // Cleared first, so it stays empty in the FirstSeen state.
    remembered.clear();
    const std::string current = NormalizeTdeThumbprint(thumbprint);
    const std::string key = TdeBaselineKey(server, database);
    const std::string path = GetTdeBaselinePath();
    // The service and the desktop program may check at the same moment; one read-modify-write
    // at a time keeps either from dropping the other's member.
    TFileLock lock;
    lock.Lock(LockFilePath(ExtractFileDir(path), kTdeBaselineFileName + std::string(".lock")), 10000);
    TJson baseline = LoadBaseline(path);
    const std::string stamp = FormatDateTimeISO(now);

    // A key whose value is not an object is treated as first seen and overwritten.
    if (!baseline.contains(key) || !baseline[key].is_object()) {
        TJson member = TJson::object();
        member["thumbprint"] = current;
        member["firstSeenAt"] = stamp;
        member["lastCheckedAt"] = stamp;
        baseline[key] = member;
        SaveBaseline(path, baseline);
        return TTdeBaselineState::FirstSeen;
    }
    TJson& member = baseline[key];
    remembered = NormalizeTdeThumbprint(JsonTextMember(member, "thumbprint"));
    // Both sides are already normalized, so this only matches equal thumbprints or NONE against
    // NONE.
    if (SameText(remembered, current)) {
        member["lastCheckedAt"] = stamp;
        SaveBaseline(path, baseline);
        return TTdeBaselineState::Unchanged;
    }
    // Two different real thumbprints mean a replaced certificate. A real one that becomes NONE
    // means Disabled. What is left, NONE that becomes real, means NewlyEnabled.
    if (remembered != kTdeNoThumbprint && current != kTdeNoThumbprint)
        return TTdeBaselineState::CertificateChanged;
    if (remembered != kTdeNoThumbprint) {
        member["thumbprint"] = kTdeNoThumbprint;
        member["lastCheckedAt"] = stamp;
        SaveBaseline(path, baseline);
        return TTdeBaselineState::Disabled;
    }
    return TTdeBaselineState::NewlyEnabled;
}

} // namespace vaultrix
