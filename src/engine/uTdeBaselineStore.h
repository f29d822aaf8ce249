#pragma once
// tdebaseline.json: the TDE certificate thumbprint each SQL Server database had when this
// machine first saw it, so that a certificate switched on or replaced by an intruder is noticed.
#include <string>

#include "platform/uDateTime.h"

namespace vaultrix {

inline constexpr const char* kTdeBaselineFileName = "tdebaseline.json";
inline constexpr const char* kTdeNoThumbprint = "NONE";

enum class TTdeBaselineState {
    FirstSeen = 0,          // remembered now
    Unchanged = 1,          // lastCheckedAt refreshed
    NewlyEnabled = 2,       // remembered NONE, now encrypted: file left as it is
    CertificateChanged = 3, // another thumbprint: file left as it is
    Disabled = 4,           // encrypted before, not any more: remembered as NONE
};

std::string GetTdeBaselinePath();
// Trimmed and upper-cased; empty becomes "NONE".
std::string NormalizeTdeThumbprint(const std::string& thumbprint);
// lower(trim(server)) + "|" + trim(database).
std::string TdeBaselineKey(const std::string& server, const std::string& database);

// Compares the current thumbprint with the remembered one and updates the file as the state
// requires; `remembered` is empty in the first-seen state.
TTdeBaselineState CheckTdeBaseline(const std::string& server, const std::string& database,
                                   const std::string& thumbprint, std::string& remembered,
                                   TDateTime now = Now());

} // namespace vaultrix
