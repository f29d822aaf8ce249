#pragma once
// The HTML report mail after a plan run: who gets it, what it says, and its hand-over to the
// mail script through three files in a private temporary folder.
#include <string>

#include "execution/uMailSettingsStore.h"
#include "plans/uBackupPlans.h"
#include "platform/uDateTime.h"

namespace vaultrix {

// How the mail script is found and bounded.
struct TMailScriptLaunch {
    // sql/SendBackupReport.py is looked for here only: the working folder may belong to anyone.
    std::string ProgramDir;
    std::string TempDir; // parent of the NubiscorMail folder
    std::string Interpreter = "python3";
    int NetworkTimeoutSeconds = 60;     // each connect, read and write of the script
    long long ScriptTimeoutMs = 300000; // the whole script; it is ended when this passes
};
// The program folder and the machine's temporary folder.
TMailScriptLaunch DefaultMailScriptLaunch();

inline constexpr const char* kMailTempFolderName = "NubiscorMail";
inline constexpr const char* kShippedMailScript = "sql/SendBackupReport.py";
inline constexpr const char* kRuntimeMailScript = "SendBackupReport.runtime.py";

// The entry point of the plan runner, on the process-wide settings store. Raises only when the
// files for the script cannot be written.
void SendPlanReport(const TBackupPlan& plan, bool success, const std::string& message, TDateTime endTime,
                    TDateTime startTime, const std::string& backupFile);
void SendPlanReport(TMailSettingsStore& store, const TMailScriptLaunch& launch, const TBackupPlan& plan,
                    bool success, const std::string& message, TDateTime endTime, TDateTime startTime,
                    const std::string& backupFile);

// The recipients of a report: the plan's own list on success; on failure the configured list
// merged with the plan's and the failure copy as blind copy. False when the report is skipped
// (the reason is logged).
bool ApplyReportRecipients(TSMTPReportConfig& config, const TBackupPlan& plan, bool success,
                           const std::string& failureCopyAddress);

// Runs the mail script on the files; the outcome is a log line. True when the script reported
// success. Raises only when the files cannot be written.
bool SendReportThroughScript(const TMailScriptLaunch& launch, const TSMTPReportConfig& config,
                             const std::string& subject, const std::string& htmlBody);

// The private mail folder (mode 0700, owned by this user; <name>.<uid> when someone else has
// the name); the files of each report go into a locked run folder inside it. Raises when none
// can be had.
std::string MailTempFolder(const std::string& tempDir);
// The first trusted shipped script, else the built-in copy written into the mail folder.
std::string ResolveMailScriptPath(const TMailScriptLaunch& launch, const std::string& mailFolder);

std::string BuildRecipientList(const std::string& first, const std::string& second);
std::string BuildReportSubject(const TBackupPlan& plan, bool success);
std::string BuildReportHtml(const TBackupPlan& plan, bool success, const std::string& message,
                            TDateTime endTime, TDateTime startTime, const std::string& backupFile);
std::string HtmlEscape(const std::string& text);
std::string FormatReportDateTime(TDateTime value);
std::string FormatReportDuration(TDateTime endTime, TDateTime startTime);
std::string BuildMailConfigJson(const TSMTPReportConfig& config);
std::string BuildMailPayloadJson(const std::string& subject, const std::string& htmlBody);

} // namespace vaultrix
