#pragma once
// Plans as clear JSON for people and scripts: export without passwords, and an import that
// checks every plan before anything changes.
#include <string>

#include "plans/uBackupPlans.h"

namespace vaultrix {

// The plans as a JSON array with the plan file's keys, archive passwords left out.
TJson ExportPlansJSON(const TBackupPlans& plans);

// Builds the new plan list from `doc` (an array of plan objects). Plans without an ID get a
// new one; a plan whose ID is already stored keeps its run status, and its archive password
// when the import names none. On the first invalid plan: false, `result` untouched, and
// `error` naming the plan and the field.
bool ImportPlansJSON(const TJson& doc, const TBackupPlans& existing, const std::string& configDir,
                     TBackupPlans& result, std::string& error);

} // namespace vaultrix
