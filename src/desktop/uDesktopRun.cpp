/*
 * Runs a stored plan on the calling worker thread after lowering that thread's priority; any
 * exception the runner throws becomes a false result carrying its text.
 */
#include "desktop/uDesktopRun.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "foundation/uLogger.h"

namespace vaultrix {

void LowerWorkerPriority() {
    // SYS_gettid makes setpriority act on this thread alone, not on the whole process; 10 is the
    // nice value it gets.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
}

bool RunPlanFromWindow(const std::string& configDir, const TPlanRunnerDeps& deps, const std::string& planID,
                       std::string& message, const TUploadProgressHandler& progress) {
    try {
        LowerWorkerPriority();
        TBackupPlanRunner runner(configDir, deps);
        return runner.RunPlanByID(planID, message, progress);
    } catch (const std::exception& e) {
        message = e.what();
        LogException("Manuel yedekleme calistirilamadi", e);
        return false;
    }
}

} // namespace vaultrix
