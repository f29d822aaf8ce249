#include "desktop/frmAccountLogin.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>

#include "clouddb/uFirebaseActiveAccount.h"
#include "desktop/uDesktopDialogs.h"
#include "desktop/uDesktopWorker.h"
#include "foundation/uLogger.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

constexpr int kClientWidth = 420;
constexpr int kClientHeight = 520;
constexpr int kStatusHeight = 80;
constexpr int kStatusSideMargin = 40;
constexpr int kStatusBottomMargin = 10;
const QRect kLogoRect(60, 40, 300, 80);
// Room between an edit's frame and its text.
constexpr int kEditTextMargin = 4;

// The desktop's own UI font at the size named for the control; no font is shipped.
QFont DesktopFont(int pointSize, bool bold = false) {
    QFont font = QApplication::font();
    font.setPointSize(pointSize);
    font.setBold(bold);
    return font;
}

void SetTextColor(QWidget* w, const QColor& color) {
    QPalette palette = w->palette();
    palette.setColor(QPalette::WindowText, color);
    w->setPalette(palette);
}

template <class TWidget> TWidget* AddControl(QWidget* parent, const char* name, const QRect& geometry) {
    auto* w = new TWidget(parent);
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(geometry);
    return w;
}

// Raised errors end here as a failed sign-in, so the buttons always come back.
TAccountAuthResult SignInCaught(const std::string& login, const std::string& password) {
    try {
        return SignInAccount(login, password);
    } catch (const std::exception& e) {
        LogException("Hesap girisi yapilamadi", e);
        TAccountAuthResult failed;
        failed.MessageText = e.what();
        return failed;
    }
}

} // namespace

TAccountLoginForm::TAccountLoginForm(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("AccountLoginForm"));
    setWindowTitle(QString::fromUtf8(kAppCaption));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(kClientWidth, kClientHeight);
    setFont(DesktopFont(10));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    setAutoFillBackground(true);
    CreateControls();
}

void TAccountLoginForm::CreateControls() {
    imgLogo = AddControl<QLabel>(this, "imgLogo", kLogoRect);
    imgLogo->setAlignment(Qt::AlignCenter);
    LoadLogo();

    lblInfo = AddControl<QLabel>(this, "lblInfo", QRect(40, 150, 340, 30));
    lblInfo->setText(QStringLiteral("Kilidi açmak için bilgilerinizi giriniz"));
    lblInfo->setAlignment(Qt::AlignCenter);
    lblInfo->setFont(DesktopFont(10));
    SetTextColor(lblInfo, QColor(0x44, 0x44, 0x44));

    edtUser = AddControl<QLineEdit>(this, "edtUser", QRect(40, 200, 340, 38));
    edtUser->setPlaceholderText(QStringLiteral("E-posta / Kullanıcı Adı *"));
    edtUser->setAccessibleName(QStringLiteral("E-posta / Kullanıcı Adı"));
    edtUser->setFont(DesktopFont(11));
    edtUser->setTextMargins(kEditTextMargin, 0, kEditTextMargin, 0);

    edtPassword = AddControl<QLineEdit>(this, "edtPassword", QRect(40, 255, 340, 38));
    edtPassword->setEchoMode(QLineEdit::Password);
    // Masked with "*" rather than the style's own dot.
    edtPassword->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
    edtPassword->setPlaceholderText(QStringLiteral("Parola *"));
    edtPassword->setAccessibleName(QStringLiteral("Parola"));
    edtPassword->setFont(DesktopFont(11));
    edtPassword->setTextMargins(kEditTextMargin, 0, kEditTextMargin, 0);

    btnLogin = AddControl<QPushButton>(this, "btnLogin", QRect(260, 320, 120, 42));
    btnLogin->setText(QStringLiteral("Giriş Yap"));
    btnLogin->setDefault(true);
    connect(btnLogin, &QPushButton::clicked, this, [this] { SignIn(); });

    btnCancel = AddControl<QPushButton>(this, "btnCancel", QRect(165, 320, 90, 42));
    btnCancel->setText(QStringLiteral("İptal"));
    btnCancel->setAutoDefault(false);
    connect(btnCancel, &QPushButton::clicked, this, &TAccountLoginForm::reject);

    // Docked to the bottom of the fixed client area.
    lblStatus =
        AddControl<QLabel>(this, "lblStatus",
                           QRect(kStatusSideMargin, kClientHeight - kStatusBottomMargin - kStatusHeight,
                                 kClientWidth - 2 * kStatusSideMargin, kStatusHeight));
    lblStatus->setAlignment(Qt::AlignCenter);
    lblStatus->setWordWrap(true);
    lblStatus->setFont(DesktopFont(9, true));
    SetTextColor(lblStatus, Qt::red);

    // The order a user reads the window in; the buttons sit right to left.
    setTabOrder(edtUser, edtPassword);
    setTabOrder(edtPassword, btnLogin);
    setTabOrder(btnLogin, btnCancel);
}

void TAccountLoginForm::LoadLogo() {
    // A missing or unreadable picture leaves the place empty.
    QImageReader reader(QDir::current().filePath(QString::fromLatin1(kLogoFileName)));
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull())
        return;
    // Scaled for the screen's pixel ratio, so that it stays sharp at high DPI.
    const qreal ratio = devicePixelRatioF();
    QPixmap pixmap = QPixmap::fromImage(
        image.scaled(kLogoRect.size() * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(ratio);
    imgLogo->setPixmap(pixmap);
}

bool TAccountLoginForm::Execute() {
    TAccountLoginForm form;
    form.Prepare();
    return form.exec() == QDialog::Accepted;
}

void TAccountLoginForm::Prepare() {
    TStoredAccountCredentials stored;
    // A stored file that cannot be read is logged by the read and leaves the field empty.
    if (ReadStoredAccount(stored))
        edtUser->setText(Q(Trim(stored.LoginName)));
    (edtUser->text().isEmpty() ? edtUser : edtPassword)->setFocus();
}

void TAccountLoginForm::SignIn() {
    if (FBusy)
        return;
    SetBusy(true);
    lblStatus->setText(QString::fromLatin1(kSignInBusyText));
    // The fields go unchanged: trimming and the empty-field messages belong to the sign-in itself.
    const std::string login = S(edtUser->text());
    const std::string password = S(edtPassword->text());
    RunInBackground<TAccountAuthResult>(
        this, [login, password] { return SignInCaught(login, password); },
        [this](TAccountAuthResult result) { SignInDone(result); });
}

void TAccountLoginForm::SignInDone(const TAccountAuthResult& result) {
    if (result.Success) {
        SetBusy(false);
        accept();
        return;
    }
    lblStatus->setText(Q(result.MessageText));
    ShowWarning(this, Q(result.MessageText));
    SetBusy(false);
}

void TAccountLoginForm::SetBusy(bool busy) {
    FBusy = busy;
    btnLogin->setEnabled(!busy);
    btnCancel->setEnabled(!busy);
}

void TAccountLoginForm::reject() {
    // The answer of a running sign-in is awaited: cancelling now would still store the account.
    if (FBusy)
        return;
    QDialog::reject();
}

void TAccountLoginForm::closeEvent(QCloseEvent* event) {
    if (FBusy) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

} // namespace vaultrix
