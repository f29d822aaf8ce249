/*
 * Fills a TRunnerHooks with lambdas that forward to the cloud writers of the last plan run time
 * and the service heartbeat and to the stored-account revalidation, then installs them.
 */
#include "clouddb/uFirebaseRunnerHooks.h"

#include "clouddb/uFirebaseAccountAuth.h"
#include "clouddb/uFirebaseServiceStatus.h"
#include "execution/uRunnerHooks.h"

namespace vaultrix {

void InstallCloudDbRunnerHooks() {
    TRunnerHooks hooks;
    hooks.WriteLastPlanRunTime = [](TDateTime runTime, std::string& errorText) {
        return WriteLastPlanRunTime(runTime, errorText);
    };
    hooks.WriteServiceHeartbeat = [](const std::string& status, TDateTime now, TDateTime startedAt,
                                     std::string& errorText) {
        return WriteServiceHeartbeat(status, now, startedAt, errorText);
    };
    hooks.RevalidateStoredAccount = [](std::string& accountLogin, std::string& errorText) {
        // RevalidateStoredAccount takes the error text first and the login second, the reverse of
        // the hook's order.
        return RevalidateStoredAccount(errorText, accountLogin);
    };
    InstallRunnerHooks(hooks);
}

} // namespace vaultrix
