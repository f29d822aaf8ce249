#include "desktop/uDesktopDialogs.h"
#include "desktop/uDesktopWindows.h"

namespace vaultrix {

void OpenPlanDriveFiles(QWidget* parent, const TBackupPlan& /*plan*/) {
    ShowInformation(parent, QStringLiteral("Bulut dosyalari penceresi bu surumde henuz yok."));
}

} // namespace vaultrix
