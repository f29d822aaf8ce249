#pragma once
// Each customer's backups live in a Drive folder of their own below the configured root folder.
#include <string>

namespace vaultrix {

class TGoogleDrive;
struct TFirebaseManagedAccount;

// A folder name from a display name: the characters folders may not hold become "-".
std::string SafeDriveFolderName(const std::string& name);
// The account folder's name: display name, else login, made safe; "Hesap" when both are empty.
std::string AccountDriveFolderName(const TFirebaseManagedAccount& account);
// The active account's folder below RootFolderID (or the Drive's top folder), created when missing.
bool EnsureActiveAccountFolder(TGoogleDrive& drive, const std::string& rootFolderID, std::string& folderID,
                               std::string& errorText);

} // namespace vaultrix
