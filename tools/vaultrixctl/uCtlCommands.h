#pragma once
// The subcommands of vaultrixctl. Each answers 0 on success, 1 when the operation failed and 2
// on a command line it does not understand.
#include <string>
#include <vector>

namespace vaultrix::ctl {

using TArgs = std::vector<std::string>;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

int RunCtl(int argc, char** argv);

int CmdPlansList(const TArgs& args);
int CmdPlansExport(const TArgs& args);
int CmdPlansImport(const TArgs& args);
int CmdRun(const TArgs& args);
int CmdActivity(const TArgs& args);
int CmdService(const TArgs& args);
int CmdBackups(const TArgs& args);
int CmdRevisions(const TArgs& args);
int CmdDownload(const TArgs& args);
int CmdDownloadRevision(const TArgs& args);
int CmdAccount(const TArgs& args);
int CmdSqlServer(const TArgs& args);
int CmdRestore(const TArgs& args);
int CmdVerify(const TArgs& args);
int CmdEncryption(const TArgs& args);

// Shared by the command files: help and argument count, and a table on standard output.
bool CheckCtlArgs(const std::string& command, const TArgs& args, size_t count, int& exitCode);
// Cells pass through CtlTerminalText.
void PrintCtlTable(const std::vector<std::vector<std::string>>& rows);
// `text` with every control character (C0, DEL, C1, direction overrides) and every byte that is
// not UTF-8 replaced by "?": names from the cloud or a backed-up folder must not drive the terminal.
std::string CtlTerminalText(const std::string& text);
// A password from the first line of standard input, or asked on the terminal without echo;
// false (with the reason on standard error) when there is none.
bool ReadCtlPassword(bool fromStdin, std::string& password);
// The first line of standard input, line end removed; false when there is none.
bool ReadCtlSecretLine(std::string& secret);
// Asked on the terminal without echo; false when there is no terminal.
bool AskCtlSecret(const char* prompt, std::string& secret);

} // namespace vaultrix::ctl
