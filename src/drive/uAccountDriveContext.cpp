/*
 * Derives an account's Drive folder name from its record and makes sure that folder exists below
 * the configured root. Failures, thrown or returned, are reported as text with a false result.
 */
#include "drive/uAccountDriveContext.h"

#include "clouddb/uFirebaseActiveAccount.h"
#include "drive/uGoogleDrive.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

std::string SafeDriveFolderName(const std::string& name) {
    // Trimming comes first, so a name of only spaces falls back to "Hesap", while "/" alone
    // becomes "-".
    std::string s = Trim(name);
    for (char& c : s)
        if (std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos)
            c = '-';
    return s.empty() ? "Hesap" : s;
}

std::string AccountDriveFolderName(const TFirebaseManagedAccount& account) {
    std::string name = Trim(account.DisplayName);
    if (name.empty())
        name = Trim(account.LoginName);
    return SafeDriveFolderName(name);
}

bool EnsureActiveAccountFolder(TGoogleDrive& drive, const std::string& rootFolderID, std::string& folderID,
                               std::string& errorText) {
    // Both outputs are cleared first, so folderID is empty on every false return.
    folderID.clear();
    errorText.clear();
    TFirebaseManagedAccount account;
    // Without an active account record nothing is created, and that lookup's error text is passed
    // on unchanged.
    if (!GetActiveAccountRecord(account, errorText))
        return false;
    const std::string folderName = AccountDriveFolderName(account);
    std::string base = Trim(rootFolderID);
    if (base.empty())
        base = "root"; // Drive's alias of the user's top folder
    try {
        folderID = drive.EnsureFolderPath(base, folderName);
        // An empty ID is treated as failure, and the drive's last error message, when it has one,
        // is appended in brackets.
        if (folderID.empty()) {
            // The reason (a look-up that failed, a refused create) tells the user what to expect.
            const std::string& reason = drive.LastError().Message;
            errorText = "Hesap ana klasoru olusturulamadi: " + folderName +
                        (reason.empty() ? "" : " (" + reason + ")");
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        folderID.clear();
        errorText = std::string("Hesap ana klasoru hazirlanamadi: ") + e.what();
        return false;
    }
}

} // namespace vaultrix
