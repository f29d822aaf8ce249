/*
 * Supplies the production versions of the two reader function types as lambdas: one signs in
 * through GetFirebaseManager and fetches a node, the other reads the active account record for its
 * dealer login.
 */
#include "execution/uCloudNodeReader.h"

#include "clouddb/uFirebaseActiveAccount.h"
#include "clouddb/uFirebaseServiceAuth.h"

namespace vaultrix {

TCloudNodeReader ServiceCloudNodeReader() {
    return [](const std::string& path, std::string& answer, std::string& signInError) {
        // Outputs are cleared first, so a false return never carries an earlier answer.
        answer.clear();
        std::unique_ptr<TFirebaseManager> manager;
        if (!GetFirebaseManager(manager, signInError))
            return false;
        answer = manager->Client().Get(path);
        return true;
    };
}

TActiveDealerReader ActiveAccountDealerReader() {
    return [](std::string& dealerLogin) {
        dealerLogin.clear();
        TFirebaseManagedAccount account;
        std::string error;
        if (!GetActiveAccountRecord(account, error))
            return false;
        dealerLogin = account.BayiLoginName;
        return true;
    };
}

} // namespace vaultrix
