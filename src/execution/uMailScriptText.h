#pragma once
// The built-in copy of the report mail script, used when sql/SendBackupReport.py is not
// shipped beside the program. It is the shipped script itself, embedded at build time.
#include <string_view>

namespace vaultrix {

std::string_view BuiltInMailScriptText();

} // namespace vaultrix
