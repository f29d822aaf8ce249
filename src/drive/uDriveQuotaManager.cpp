/*
 * Finds how much Drive space an upload may use and compares it with what is needed. GetQuotaUsage
 * takes either the account's own limit, measured against the size of its account folder, or the
 * Drive's overall storage quota. CheckQuotaUsage compares without overflow and builds the message
 * naming the figures, and EnsureQuotaAvailable chains the two.
 */
#include "drive/uDriveQuotaManager.h"

#include <limits>

#include "clouddb/uFirebaseActiveAccount.h"
#include "drive/uAccountDriveContext.h"
#include "drive/uGoogleDrive.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

constexpr int64_t kMiB = 1048576;

int64_t QuotaBytes(int64_t megabytes) {
    // A quota beyond what 64 bits hold in bytes is as good as unlimited, not a negative limit.
    if (megabytes > std::numeric_limits<int64_t>::max() / kMiB)
        return std::numeric_limits<int64_t>::max();
    return megabytes * kMiB;
}

} // namespace

std::string FormatByteSize(int64_t bytes) {
    const double n = static_cast<double>(bytes);
    // Binary steps from the top: 1572864 bytes is below 1 << 30 but at least kMiB, giving "1.50
    // MB".
    if (bytes >= (int64_t(1) << 40))
        return Format("%.2f TB", n / double(int64_t(1) << 40));
    if (bytes >= (int64_t(1) << 30))
        return Format("%.2f GB", n / double(int64_t(1) << 30));
    if (bytes >= kMiB)
        return Format("%.2f MB", n / double(kMiB));
    if (bytes < 1024)
        return Format("%lld B", static_cast<long long>(bytes));
    return Format("%.2f KB", n / 1024.0);
}

bool GetQuotaUsage(TGoogleDrive& drive, const std::string& rootFolderID, TDriveQuotaUsage& usage,
                   std::string& errorText) {
    usage = {};
    errorText.clear();
    TFirebaseManagedAccount account;
    if (!GetActiveAccountRecord(account, errorText))
        return false;
    try {
        // A positive quota in the record takes precedence over the Drive's own figures; zero or
        // less falls through to the storage quota.
        if (account.StorageQuotaMB > 0) {
            usage.IsAccountQuota = true;
            usage.LimitBytes = QuotaBytes(account.StorageQuotaMB);
            std::string folderID;
            // The account folder is created here if missing, so even a usage query may add a
            // folder on Drive.
            if (!EnsureActiveAccountFolder(drive, rootFolderID, folderID, errorText))
                return false;
            // A listing that failed part way would count too little and let an upload through.
            if (!drive.TryGetFolderSize(folderID, usage.UsedBytes)) {
                errorText = "Hesap klasorunun Drive kullanimi okunamadi (" + drive.LastError().Message + ").";
                return false;
            }
            return true;
        }
        TDriveStorageQuota quota;
        // A failure here gives a fixed text; unlike the folder size case, no drive error is
        // appended.
        if (!drive.GetStorageQuota(quota)) {
            errorText = "Drive kota bilgisi okunamadi.";
            return false;
        }
        usage.LimitBytes = quota.LimitBytes;
        usage.UsedBytes = quota.UsedBytes;
        return true;
    } catch (const std::exception& e) {
        errorText = std::string("Drive kota bilgisi okunamadi: ") + e.what();
        return false;
    }
}

bool CheckQuotaUsage(const TDriveQuotaUsage& usage, int64_t requiredBytes, std::string& errorText) {
    errorText.clear();
    // Nothing needed, or a limit of zero or below, always passes.
    if (requiredBytes <= 0 || usage.LimitBytes <= 0)
        return true;
    // A negative used figure is read as zero for the comparison; the message still prints the
    // original value.
    const int64_t used = usage.UsedBytes < 0 ? 0 : usage.UsedBytes;
    // used + required > limit, written so that it cannot overflow.
    if (used <= usage.LimitBytes && requiredBytes <= usage.LimitBytes - used)
        return true;
    // Reached, for example, with limit 100, used 90 and required 20, since 20 exceeds the 10 left;
    // used above the limit fails before the subtraction is tried.
    errorText = Format(
        usage.IsAccountQuota
            ? "Disk alani yetersiz. Hesap kotasi asiliyor. Kullanilan: %s, Limit: %s, Gerekli ek alan: %s."
            : "Disk alani yetersiz. Google Drive kapasitesi yetersiz. Kullanilan: %s, Limit: %s, "
              "Gerekli ek alan: %s.",
        FormatByteSize(usage.UsedBytes).c_str(), FormatByteSize(usage.LimitBytes).c_str(),
        FormatByteSize(requiredBytes).c_str());
    return false;
}

bool EnsureQuotaAvailable(TGoogleDrive& drive, const std::string& rootFolderID, int64_t requiredBytes,
                          std::string& errorText) {
    errorText.clear();
    // Nothing to upload skips the account lookup and every Drive request.
    if (requiredBytes <= 0)
        return true;
    TDriveQuotaUsage usage;
    if (!GetQuotaUsage(drive, rootFolderID, usage, errorText))
        return false;
    return CheckQuotaUsage(usage, requiredBytes, errorText);
}

} // namespace vaultrix
