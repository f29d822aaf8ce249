#pragma once
// The sign-in dialog: nobody reaches the main window without signing in with a customer account,
// which then becomes the active account of the whole program.
#include <QDialog>

#include "clouddb/uFirebaseAccountAuth.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace vaultrix {

inline constexpr const char* kLogoFileName = "korvanelogo.jpg";
inline constexpr const char* kSignInBusyText = "Hesap kontrol ediliyor...";

class TAccountLoginForm : public QDialog {
    Q_OBJECT

public:
    explicit TAccountLoginForm(QWidget* parent = nullptr);

    // Shows a new dialog modally; true exactly when the user signed in.
    static bool Execute();

    // The stored login, trimmed, goes into the user field, and the focus to where typing goes on.
    void Prepare();
    // True while a sign-in is under way; the dialog cannot be closed meanwhile.
    bool IsBusy() const { return FBusy; }

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateControls();
    void LoadLogo();
    void SignIn();
    void SignInDone(const TAccountAuthResult& result);
    void SetBusy(bool busy);

    QLabel* imgLogo = nullptr;
    QLabel* lblInfo = nullptr;
    QLineEdit* edtUser = nullptr;
    QLineEdit* edtPassword = nullptr;
    QPushButton* btnLogin = nullptr;
    QPushButton* btnCancel = nullptr;
    QLabel* lblStatus = nullptr;
    bool FBusy = false;
};

} // namespace vaultrix
