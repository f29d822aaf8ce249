#pragma once
// Hands the account database's writers and the daily account refresh to the plan runner and the
// service.
namespace vaultrix {

void InstallCloudDbRunnerHooks();

} // namespace vaultrix
