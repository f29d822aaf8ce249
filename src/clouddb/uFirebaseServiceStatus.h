#pragma once
// What the programs write back into the active account's record: the last plan run, the backup
// history of each database and the service heartbeat.
#include <string>

#include "platform/uDateTime.h"

namespace vaultrix {

bool WriteLastPlanRunTime(TDateTime runTime, std::string& errorText);
bool WriteBackupHistory(const std::string& databaseLabel, TDateTime backupTime, std::string& errorText);
bool WriteServiceHeartbeat(const std::string& status, TDateTime now, TDateTime startedAt,
                           std::string& errorText);

// "1 gun 2 saat 5 dk" or "0 saat 59 dk"; empty when the start is unknown or in the future.
std::string FormatServiceRunningTime(TDateTime now, TDateTime startedAt);

} // namespace vaultrix
