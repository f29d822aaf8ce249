#include "execution/uRunnerHooks.h"

#include "clouddb/uFirebaseRunnerHooks.h"
#include "engine/uEngineRunnerHook.h"

namespace vaultrix {

// Each subsystem that provides a hook adds its InstallRunnerHooks call here; what is not
// installed keeps its honest-failure default.
void InstallProductionRunnerHooks() {
    InstallEngineRunnerHook();
    InstallCloudDbRunnerHooks();
}

} // namespace vaultrix
