#include "desktop/uRestoreStart.h"

#include <QApplication>

#include "clouddb/uFirebaseActiveAccount.h"
#include "desktop/frmAccountLogin.h"
#include "desktop/frmRestoreWizard.h"
#include "desktop/uDesktopDialogs.h"
#include "desktop/uDesktopWorker.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "platform/uPlatform.h"

namespace vaultrix {

int RunRestoreProgram(int argc, char** argv) {
    QApplication app(argc, argv);

    // The same folder as the service and the main window: a user outside its group is told why.
    std::string folderProblem;
    if (!CheckConfigDirAccess(folderProblem)) {
        ShowError(nullptr, Q(folderProblem));
        return 1;
    }
    InitLogger(TAppConfig::Instance().GetConfigDir());

    // A new machine has no stored account: the sign-in comes first. With one, the wizard signs in
    // with it and offers another account from its first page.
    TStoredAccountCredentials stored;
    if (ReadStoredAccount(stored) || TAccountLoginForm::Execute()) {
        TRestoreWizard wizard;
        wizard.show();
        wizard.Start();
        wizard.exec();
    }

    // The wizard ends a restore before it closes; what is left of a worker (a plan list still
    // loading) is waited for.
    WaitForWorkers();
    CloseLogger();
    return 0;
}

} // namespace vaultrix
