#pragma once
// Program start of the restore program: the configuration folder check, the log, the sign-in
// (the stored account, or the sign-in dialog on a machine that has none) and the wizard.
namespace vaultrix {

int RunRestoreProgram(int argc, char** argv);

} // namespace vaultrix
