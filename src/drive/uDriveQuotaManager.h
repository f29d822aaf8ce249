#pragma once
// Guards uploads against running out of space: the account's own quota (the size of its Drive
// folder against KotaMB of its record) or, without one, the Drive's storage quota.
#include <cstdint>
#include <string>

namespace vaultrix {

class TGoogleDrive;

struct TDriveQuotaUsage {
    bool IsAccountQuota = false; // the limit comes from the account record
    int64_t LimitBytes = 0;      // 0: unlimited
    int64_t UsedBytes = 0;
};

bool GetQuotaUsage(TGoogleDrive& drive, const std::string& rootFolderID, TDriveQuotaUsage& usage,
                   std::string& errorText);
// True when `requiredBytes` more fit; false with the message that names the figures.
bool EnsureQuotaAvailable(TGoogleDrive& drive, const std::string& rootFolderID, int64_t requiredBytes,
                          std::string& errorText);
// The comparison alone, for a usage already known.
bool CheckQuotaUsage(const TDriveQuotaUsage& usage, int64_t requiredBytes, std::string& errorText);
// "512 B", "1.50 KB", "1.00 GB": binary units, two decimals.
std::string FormatByteSize(int64_t bytes);

} // namespace vaultrix
