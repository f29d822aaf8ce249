/*
 * Writes status fields into the signed-in account's record in the cloud database. Every writer
 * first reads the stored login name, and stops with that read's error when there is none. The
 * plan-run time and the heartbeat go through UpdateAccountRecord as one set of members stamped
 * with UpdatedAt. The backup history first finds the account in the managed account list so that
 * it can patch a node under that record's own path, then drops the account cache. Failures come
 * back as false with errorText filled; an exception from the patch is caught here too.
 */
#include "clouddb/uFirebaseServiceStatus.h"

#include "clouddb/uFirebaseAccountStore.h"
#include "clouddb/uFirebaseActiveAccount.h"
#include "clouddb/uFirebaseServiceAuth.h"
#include "platform/uJson.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// Key of one history entry: year, month and day, padded to four, two and two digits, so the keys
// of one database sort as text in date order. Two backups on the same day share a key, so the
// later one replaces the earlier.
std::string DayKey(TDateTime t) {
    const TDateTimeParts p = DecodeDateTime(t);
    return Format("%04d-%02d-%02d", p.Year, p.Month, p.Day);
}

// The value stored under the day key: day.month.year and the time to the second, with every part
// zero-padded.
std::string HistoryStamp(TDateTime t) {
    const TDateTimeParts p = DecodeDateTime(t);
    return Format("%02d.%02d.%04d %02d:%02d:%02d", p.Day, p.Month, p.Year, p.Hour, p.Minute, p.Second);
}

} // namespace

// A start of zero or less counts as unknown. A start after now gives an empty field instead of a
// negative time.
std::string FormatServiceRunningTime(TDateTime now, TDateTime startedAt) {
    if (startedAt <= 0 || startedAt > now)
        return {};
    // Only whole minutes are counted. For example, 3000 minutes gives 50 hours and 2 days, which
    // is written as 2 days, 2 hours and 0 minutes.
    const long long minutes = MinutesBetween(startedAt, now);
    const long long hours = minutes / 60;
    const long long days = hours / 24;
    if (days > 0)
        return Format("%lld gun %lld saat %lld dk", days, hours % 24, minutes % 60);
    return Format("%lld saat %lld dk", hours % 24, minutes % 60);
}

// The same run time fills both the plan-run field and UpdatedAt, so the two always agree.
bool WriteLastPlanRunTime(TDateTime runTime, std::string& errorText) {
    std::string login;
    if (!GetStoredLoginName(login, errorText))
        return false;
    TJson members = TJson::object();
    members["SonPlanGerceklestirmeSaati"] = FormatDateTimeISO(runTime);
    members["UpdatedAt"] = FormatDateTimeISO(runTime);
    return UpdateAccountRecord(login, members, errorText);
}

bool WriteServiceHeartbeat(const std::string& status, TDateTime now, TDateTime startedAt,
                           std::string& errorText) {
    std::string login;
    if (!GetStoredLoginName(login, errorText))
        return false;
    TJson members = TJson::object();
    members["ServisDurumu"] = Trim(status);
    // Can be an empty string when the start is unknown; the field is written anyway and so clears
    // the earlier value.
    members["ServisAktifCalismaSaati"] = FormatServiceRunningTime(now, startedAt);
    members["ServisSonBildirim"] = FormatDateTimeISO(now);
    members["UpdatedAt"] = FormatDateTimeISO(now);
    return UpdateAccountRecord(login, members, errorText);
}

bool WriteBackupHistory(const std::string& databaseLabel, TDateTime backupTime, std::string& errorText) {
    std::string login;
    if (!GetStoredLoginName(login, errorText))
        return false;
    // The label is checked after the login, so a missing sign-in is reported first. A blank label
    // would give an empty key under YedekGecmisi.
    if (Trim(databaseLabel).empty()) {
        errorText = "Veritabani adi bos.";
        return false;
    }
    // The history belongs inside the account's own record, wherever it sits below Lisanslar; a
    // path made from the login alone would leave an orphan node for nested or renamed records.
    std::vector<TFirebaseManagedAccount> accounts;
    // The whole list is loaded so that the record's real NodePath is known, even when that record
    // is nested.
    if (!LoadManagedAccounts(accounts, errorText))
        return false;
    TFirebaseManagedAccount account;
    if (!FindAccountInList(accounts, login, account)) {
        errorText = "Servis hesabi Firebase'de bulunamadi: " + login;
        return false;
    }
    std::unique_ptr<TFirebaseManager> manager;
    if (!GetFirebaseManager(manager, errorText))
        return false;
    try {
        TJson members = TJson::object();
        members[DayKey(backupTime)] = HistoryStamp(backupTime);
        // A PATCH with a single day key merges into the database's history node and leaves the
        // other days in place.
        const std::string path =
            NormalizeAccountNodePath(account.NodePath) + "/YedekGecmisi/" + FirebaseSafeKey(databaseLabel);
        const std::string answer = manager->Client().Patch(EncodeDatabasePath(path), members);
        // The cache is dropped right after the request and before the answer is judged. This way
        // even a failed or unclear write makes the next account read go back to the database.
        DropAccountCache();
        std::string serverError;
        auto parsed = TryParseJson(answer);
        // An answer that is not JSON also counts as a failure. serverError then stays empty and
        // the generic text is used instead.
        if (!parsed || IsDatabaseErrorAnswer(*parsed, &serverError)) {
            errorText = "Yedekleme gecmisi Firebase'e yazilamadi: " +
                        (serverError.empty() ? std::string("gecersiz yanit") : serverError);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        errorText = std::string("Yedekleme gecmisi Firebase'e yazilamadi: ") + e.what();
        return false;
    }
}

} // namespace vaultrix
