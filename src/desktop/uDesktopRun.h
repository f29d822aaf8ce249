#pragma once
// A plan run started from a window: in this process, on the calling worker thread.
#include <string>

#include "execution/uBackupPlanRunner.h"

namespace vaultrix {

// Lowers the calling worker thread below the window's priority: on a busy machine the window
// keeps answering, and the tools a run starts inherit the priority.
void LowerWorkerPriority();

// Runs the stored plan `planID` at the worker priority. The runner's per-plan lock keeps it apart
// from a run of the same plan anywhere else; an error raised on the way becomes a false answer
// with its text (and a log line).
bool RunPlanFromWindow(const std::string& configDir, const TPlanRunnerDeps& deps, const std::string& planID,
                       std::string& message, const TUploadProgressHandler& progress = {});

} // namespace vaultrix
