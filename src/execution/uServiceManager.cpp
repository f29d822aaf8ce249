/*
 * Drives systemd through the systemctl program to register, remove, start, stop and query the
 * backup service. Each operation runs systemctl through Systemctl, which captures its output,
 * limits a run to one minute and reduces a failure to its first standard-error line; Reload wraps
 * daemon-reload and accepts a systemd that is offline. Installing writes the unit file first, then
 * reloads and enables, and deletes the file again when either step fails; uninstalling disables
 * before it deletes. The free functions use a manager with the default options, and the
 * command-line handlers take the operation from --service-op and print its outcome.
 */
#include "execution/uServiceManager.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/uAtomicFile.h"
#include "platform/uPlatform.h"
#include "platform/uProcess.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// Texts of the service manager's own refusals, as an administrator would see them.
constexpr const char* kServiceExistsText = "Belirtilen hizmet zaten var.";
// Returned by uninstall when there is no unit file to remove.
constexpr const char* kServiceMissingText = "Belirtilen hizmet yuklu bir hizmet olarak yok.";
// The time limit handed to RunProcess for each systemctl run: 60000 ms, one minute.
constexpr long long kSystemctlTimeLimitMs = 60000;

// systemd's unit-file quoting: backslash escapes, "%" and "$" doubled against specifiers and
// variable expansion.
std::string QuoteUnitArgument(const std::string& value) {
    // The whole value is wrapped in double quotes so a path with spaces stays one argument. For
    // example /opt/my%dir/x becomes "/opt/my%%dir/x", and a backslash or double quote gets a
    // backslash in front of it.
    std::string out = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '%')
            out += '%';
        if (c == '$')
            out += '$';
        out += c;
    }
    return out + "\"";
}

// The text is trimmed before the newline is searched for, so leading blank lines do not yield an
// empty result; for standard error that starts with a blank line and then has two lines of text,
// the result is the first of those two lines.
std::string FirstLine(const std::string& text) {
    std::string t = Trim(text);
    size_t nl = t.find('\n');
    return Trim(nl == std::string::npos ? t : t.substr(0, nl));
}

// systemd's failed state counts as Stopped; any other value, such as reloading or an empty string,
// gives Unknown.
TServiceState MapActiveState(const std::string& activeState) {
    if (activeState == "inactive" || activeState == "failed")
        return TServiceState::Stopped;
    if (activeState == "activating")
        return TServiceState::StartPending;
    if (activeState == "deactivating")
        return TServiceState::StopPending;
    if (activeState == "active")
        return TServiceState::Running;
    return TServiceState::Unknown;
}

// Finds the first Name=value line of systemctl show output and returns the trimmed text after the
// "=", so ActiveState=active gives active; a property that is not there gives an empty string.
std::string PropertyValue(const std::string& output, const std::string& name) {
    for (const auto& line : SplitString(output, '\n')) {
        std::string t = Trim(line);
        if (StartsText(name + "=", t))
            return Trim(t.substr(name.size() + 1));
    }
    return {};
}

} // namespace

const char* ServiceStateText(TServiceState state) {
    switch (state) {
    case TServiceState::NotInstalled:
        return "Kurulu değil";
    case TServiceState::Stopped:
        return "Durduruldu";
    case TServiceState::StartPending:
        return "Başlatılıyor";
    case TServiceState::StopPending:
        return "Durduruluyor";
    case TServiceState::Running:
        return "Çalışıyor";
    case TServiceState::Unknown:
        break;
    }
    return "Bilinmiyor";
}

// Each environment value is trimmed before the empty check, so a value made only of blanks counts
// as unset.
TServiceControlOptions DefaultServiceControlOptions() {
    TServiceControlOptions o;
    o.SystemctlPath = Trim(GetEnv("VAULTRIX_SYSTEMCTL"));
    if (o.SystemctlPath.empty())
        o.SystemctlPath = "systemctl";
    o.UnitDir = Trim(GetEnv("VAULTRIX_SYSTEMD_UNIT_DIR"));
    if (o.UnitDir.empty())
        o.UnitDir = "/etc/systemd/system";
    o.ServiceExePath = JoinPath(GetProgramDir(), "VaultrixService");
    return o;
}

// ExecStart gets the quoted path so spaces, % and $ in the program folder reach systemd unchanged;
// Restart=on-failure with RestartSec=30 starts a crashed service again after 30 seconds.
std::string BuildServiceUnitText(const std::string& exePath) {
    return std::string("[Unit]\n"
                       "Description=") +
           kServiceUnitDisplayName +
           "\n"
           "After=network-online.target\n"
           "Wants=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" +
           QuoteUnitArgument(exePath) +
           "\n"
           "Restart=on-failure\n"
           "RestartSec=30\n"
           "# SIGTERM to the service alone: it stops its own helper processes and lets a running\n"
           "# plan record its result.\n"
           "KillMode=mixed\n"
           "TimeoutStopSec=120\n"
           "# Backups, downloads and logs are for root and the vaultrix group only, whatever a tool "
           "creates.\n"
           "UMask=0077\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

TServiceManager::TServiceManager(TServiceControlOptions options) : FOptions(std::move(options)) {}

std::string TServiceManager::UnitFilePath() const {
    return JoinPath(FOptions.UnitDir, std::string(kServiceUnitName) + ".service");
}

// output is set whether or not the run succeeds, but message is written only on failure, so the
// operations clear it before they begin.
bool TServiceManager::Systemctl(const std::vector<std::string>& args, std::string& output,
                                std::string& message) {
    TProcessOptions o;
    o.Args = {FOptions.SystemctlPath};
    o.Args.insert(o.Args.end(), args.begin(), args.end());
    o.CaptureStdOut = true;
    o.CaptureStdErr = true;
    o.HonourStopRequest = false;
    o.TimeLimitMs = kSystemctlTimeLimitMs;
    TProcessResult r = RunProcess(o);
    output = r.StdOut;
    if (r.Succeeded())
        return true;
    // The first line of standard error, or the process result's own description when systemctl
    // wrote nothing there.
    message = FirstLine(r.StdErr);
    if (message.empty())
        message = r.Describe();
    return false;
}

bool TServiceManager::Reload(std::string& message) {
    std::string out;
    if (Systemctl({"daemon-reload"}, out, message))
        return true;
    // No systemd running (a container, a package installed into an image): there is nothing to
    // reload, it reads the unit folder when it starts. enable and disable work on the files.
    std::string state, ignored;
    // Only the printed state counts, not whether the run succeeded; only offline turns the failed
    // reload into success with an empty message.
    Systemctl({"is-system-running"}, state, ignored);
    if (Trim(state) != "offline")
        return false;
    message.clear();
    return true;
}

// The checks run in order: the service program must exist and the unit file must not, so a second
// install answers with kServiceExistsText and leaves the existing registration alone.
bool TServiceManager::InstallService(std::string& message) {
    message.clear();
    if (!FileExists(FOptions.ServiceExePath)) {
        message = "Servis exe bulunamadı: " + FOptions.ServiceExePath;
        return false;
    }
    const std::string unit = UnitFilePath();
    if (FileExists(unit)) {
        message = kServiceExistsText;
        return false;
    }
    try {
        // A write error becomes the message; nothing has been registered yet, so there is nothing
        // to undo.
        WriteFileAtomic(unit, BuildServiceUnitText(FOptions.ServiceExePath), TFileSecrecy::Public);
    } catch (const std::exception& e) {
        message = e.what();
        return false;
    }
    std::string out;
    // Reload comes before enable so systemd sees the new unit file; whichever step fails leaves
    // its own text in message.
    if (Reload(message) && Systemctl({"enable", kServiceUnitName}, out, message))
        return true;
    // A registration systemd did not take is removed again, so a retry starts clean.
    unlink(unit.c_str());
    std::string ignored;
    Systemctl({"daemon-reload"}, out, ignored);
    return false;
}

bool TServiceManager::UninstallService(std::string& message) {
    message.clear();
    const std::string unit = UnitFilePath();
    if (!FileExists(unit)) {
        message = kServiceMissingText;
        return false;
    }
    std::string out;
    // Disable comes first; when it fails the unit file is kept, so a retry still finds it.
    if (!Systemctl({"disable", kServiceUnitName}, out, message))
        return false;
    // When the file cannot be deleted the message is the system's text for errno.
    if (unlink(unit.c_str()) != 0) {
        message = std::strerror(errno);
        return false;
    }
    // Once the file is gone the outcome of the uninstall is the outcome of the final reload.
    return Reload(message);
}

bool TServiceManager::StartBackupService(std::string& message) {
    message.clear();
    std::string out;
    // With --no-block systemctl returns once the job is queued, so success means the start was
    // accepted, not that the service is running; QueryServiceState shows what followed.
    return Systemctl({"start", "--no-block", kServiceUnitName}, out, message);
}

bool TServiceManager::StopBackupService(std::string& message) {
    message.clear();
    std::string out;
    return Systemctl({"stop", "--no-block", kServiceUnitName}, out, message);
}

// state and message start as Unknown and its text, so a failure further down is reported with a
// defined state.
bool TServiceManager::QueryServiceState(TServiceState& state, std::string& message) {
    state = TServiceState::Unknown;
    message = ServiceStateText(state);
    std::string out, error;
    // Both properties come from one run, as Name=value lines that PropertyValue reads.
    if (!Systemctl({"show", "-p", "LoadState,ActiveState", kServiceUnitName}, out, error)) {
        // Without a working systemd (a container, a machine booted otherwise) a unit we never
        // wrote is plainly not installed.
        if (!FileExists(UnitFilePath())) {
            state = TServiceState::NotInstalled;
            message = ServiceStateText(state);
            return true;
        }
        message = error;
        return false;
    }
    // LoadState not-found is checked before ActiveState, so a unit systemd does not know reads as
    // NotInstalled rather than Stopped.
    if (PropertyValue(out, "LoadState") == "not-found")
        state = TServiceState::NotInstalled;
    else
        state = MapActiveState(PropertyValue(out, "ActiveState"));
    message = ServiceStateText(state);
    return true;
}

// Names match without regard to case, so Install and INSTALL both work; an unknown name fails with
// a message that repeats it.
bool TServiceManager::RunServiceOperation(const std::string& name, std::string& message) {
    if (SameText(name, "install"))
        return InstallService(message);
    if (SameText(name, "uninstall"))
        return UninstallService(message);
    if (SameText(name, "start"))
        return StartBackupService(message);
    if (SameText(name, "stop"))
        return StopBackupService(message);
    message = "Bilinmeyen servis islemi: " + name;
    return false;
}

// Each free function builds a new manager with DefaultServiceControlOptions, so the environment is
// read again on every call.
bool InstallService(std::string& message) {
    return TServiceManager().InstallService(message);
}
bool UninstallService(std::string& message) {
    return TServiceManager().UninstallService(message);
}
bool StartBackupService(std::string& message) {
    return TServiceManager().StartBackupService(message);
}
bool StopBackupService(std::string& message) {
    return TServiceManager().StopBackupService(message);
}
bool QueryServiceState(TServiceState& state, std::string& message) {
    return TServiceManager().QueryServiceState(state, message);
}
bool RunServiceOperation(const std::string& name, std::string& message) {
    return TServiceManager().RunServiceOperation(name, message);
}

bool TryHandleServiceOpCommandLine(const std::vector<std::string>& args, int& exitCode) {
    std::string shown;
    return TryHandleServiceOpCommandLine(args, exitCode, shown);
}

bool TryHandleServiceOpCommandLine(const std::vector<std::string>& args, int& exitCode, std::string& shown) {
    std::string operation;
    bool found = false;
    // The loop stops one short of the end so args[i + 1] always exists; a --service-op with
    // nothing after it counts as absent, and only the first occurrence is used.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (SameText(args[i], "--service-op")) {
            operation = Trim(args[i + 1]);
            found = true;
            break;
        }
    // An operation made only of blanks is empty after trimming, so the program also starts
    // normally in that case.
    if (!found || operation.empty())
        return false;
    std::string message;
    bool ok = RunServiceOperation(operation, message);
    // On success the text is fixed; on failure it is the operation's message, or a general text
    // when that message is empty.
    shown = ok ? "Servis islemi tamamlandi." : (message.empty() ? "Servis islemi tamamlanamadi." : message);
    std::fprintf(ok ? stdout : stderr, "%s\n", shown.c_str());
    // Standard error is never fully buffered in C, so only standard output needs a flush before
    // the caller goes on.
    std::fflush(stdout);
    exitCode = ok ? 0 : 1;
    return true;
}

// argv[0], the program itself, is skipped; when the switch is present the process ends with exit
// code 0 or 1 and this function does not return.
bool HandleServiceOpCommandLine(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int exitCode = 0;
    if (!TryHandleServiceOpCommandLine(args, exitCode))
        return false;
    std::exit(exitCode);
}

} // namespace vaultrix
