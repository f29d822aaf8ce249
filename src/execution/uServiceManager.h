#pragma once
// Registers, removes, starts, stops and queries the backup service under systemd, and the
// --service-op command-line mode for installers and administrators.
#include <string>
#include <vector>

namespace vaultrix {

inline constexpr const char* kServiceUnitName = "VaultrixBackupService";
inline constexpr const char* kServiceUnitDisplayName = "Nubiscor Service";

enum class TServiceState {
    NotInstalled = 0,
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
    Unknown = 5
};

const char* ServiceStateText(TServiceState state);

struct TServiceControlOptions {
    std::string SystemctlPath; // systemctl, or a stand-in
    std::string UnitDir;       // folder of the unit file
    std::string ServiceExePath;
};

// systemctl from VAULTRIX_SYSTEMCTL (else "systemctl" on the search path), the unit folder from
// VAULTRIX_SYSTEMD_UNIT_DIR (else /etc/systemd/system), the service program beside this one.
TServiceControlOptions DefaultServiceControlOptions();

// The unit file text for the service program at `exePath`.
std::string BuildServiceUnitText(const std::string& exePath);

// Every operation answers with a success flag and a message: the failure's text, or empty on
// success (QueryServiceState: the state's text).
class TServiceManager {
public:
    explicit TServiceManager(TServiceControlOptions options = DefaultServiceControlOptions());

    bool InstallService(std::string& message);
    bool UninstallService(std::string& message);
    bool StartBackupService(std::string& message);
    bool StopBackupService(std::string& message);
    bool QueryServiceState(TServiceState& state, std::string& message);
    bool RunServiceOperation(const std::string& name, std::string& message);

    std::string UnitFilePath() const;

private:
    bool Systemctl(const std::vector<std::string>& args, std::string& output, std::string& message);
    // daemon-reload; also true where systemd is not running at all.
    bool Reload(std::string& message);

    TServiceControlOptions FOptions;
};

bool InstallService(std::string& message);
bool UninstallService(std::string& message);
bool StartBackupService(std::string& message);
bool StopBackupService(std::string& message);
bool QueryServiceState(TServiceState& state, std::string& message);
bool RunServiceOperation(const std::string& name, std::string& message);

// Looks for "--service-op OPERATION" (the switch in any case); when found, runs it, prints the
// message (standard output on success, standard error on failure) and sets the exit code 0 or 1.
// False when the switch is absent or has no operation: the program starts normally.
bool TryHandleServiceOpCommandLine(const std::vector<std::string>& args, int& exitCode);
// The same, and `shown` receives the message printed, for programs that also show it in a window.
bool TryHandleServiceOpCommandLine(const std::vector<std::string>& args, int& exitCode, std::string& shown);
// The same on the process's own arguments; ends the process when the switch is present.
bool HandleServiceOpCommandLine(int argc, char** argv);

} // namespace vaultrix
