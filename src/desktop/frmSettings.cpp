#include "desktop/uDesktopDialogs.h"
#include "desktop/uDesktopWindows.h"

namespace vaultrix {

void ExecuteSettings(QWidget* parent) {
    ShowInformation(parent, QStringLiteral("Ayarlar penceresi bu surumde henuz yok."));
}

} // namespace vaultrix
