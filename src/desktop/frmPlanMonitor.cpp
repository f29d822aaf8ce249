#include "desktop/uDesktopDialogs.h"
#include "desktop/uDesktopWindows.h"

namespace vaultrix {

void OpenPlanMonitor(QWidget* parent, const std::string& /*initialPlanID*/) {
    ShowInformation(parent, QStringLiteral("Plan izleme penceresi bu surumde henuz yok."));
}

} // namespace vaultrix
