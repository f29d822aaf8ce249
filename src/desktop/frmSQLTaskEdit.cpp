#include "desktop/uDesktopDialogs.h"
#include "desktop/uDesktopWindows.h"

namespace vaultrix {

bool ExecutePlanEditor(QWidget* parent, TBackupPlan& /*plan*/) {
    ShowInformation(parent, QStringLiteral("Plan duzenleme penceresi bu surumde henuz yok."));
    return false;
}

} // namespace vaultrix
