#pragma once
// How the main window opens the other windows. Each window's unit supplies its function.
#include <string>

#include "plans/uBackupPlans.h"

class QWidget;

namespace vaultrix {

// The plan editor, modal, on `plan`; true when the user confirmed and `plan` holds the changes.
bool ExecutePlanEditor(QWidget* parent, TBackupPlan& plan);
// The settings window, modal.
void ExecuteSettings(QWidget* parent);
// A new monitor window, the plan of `initialPlanID` selected (empty: the first plan).
void OpenPlanMonitor(QWidget* parent, const std::string& initialPlanID);
// The cloud files window of one plan.
void OpenPlanDriveFiles(QWidget* parent, const TBackupPlan& plan);

} // namespace vaultrix
