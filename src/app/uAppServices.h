#pragma once
// The one place where a program that runs plans puts its parts together: the backup engine, the
// account database, the report mail and the self-update, handed on to the plan runner and the
// service loop by their constructors.
#include "execution/uBackupPlanRunner.h"
#include "service/uBackupServiceMain.h"

namespace vaultrix {

struct TAppServices {
    TPlanRunnerDeps Runner;
    TServiceDeps Service;
};

// The production parts. Nothing is opened or read here: each run creates its engine with the
// SQL Server settings of config.ini as they stand at that moment.
TAppServices MakeAppServices();

// Only the engine as a runner's backup step: a TCloudBackupService per run.
decltype(TPlanRunnerDeps::BackupPlan) MakeEngineBackupStep();

} // namespace vaultrix
