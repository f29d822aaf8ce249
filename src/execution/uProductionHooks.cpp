#include "execution/uRunnerHooks.h"

#include "clouddb/uFirebaseRunnerHooks.h"

namespace vaultrix {

// Each subsystem that provides a hook adds its InstallRunnerHooks call here; what is not
// installed keeps its honest-failure default.
void InstallProductionRunnerHooks() {
    InstallCloudDbRunnerHooks();
}

} // namespace vaultrix
