// The sign-in dialog driven through its real widgets against the cloud emulator.
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

#include "clouddb/uFirebaseActiveAccount.h"
#include "desktop/frmAccountLogin.h"
#include "desktop/uDesktopWorker.h"
#include "platform/uJson.h"
#include "platform/uPlatform.h"
#include "platform/uProcess.h"
#include "support/TestSupport.h"
#include "support/desktop/uDesktopTestSupport.h"
#include "support/uEmulatorFixture.h"
#include "support/uLocalHttpServer.h"

namespace vaultrix {
namespace {

// "shop" has the password "Dogru-1". "closed" has Durum "0", which the store reads as passive, so
// its sign-in is refused even with the right password.
const char* const kAccountsSeed = R"({"database": {"Lisanslar": {
    "shop": {"LoginName": "shop", "Sifre": "Dogru-1", "Musteri": "Dukkan"},
    "closed": {"LoginName": "closed", "Sifre": "pw", "Durum": "0"}
}}})";

// Forgets the cache so the answer comes from the file on disk. Returns "login/password", or
// "(none)" when nothing can be read.
std::string StoredLogin() {
    ForgetStoredAccountCache();
    TStoredAccountCredentials stored;
    return ReadStoredAccount(stored) ? stored.LoginName + "/" + stored.Password : std::string("(none)");
}

// A dialog of its own for each test, on a private configuration folder.
struct LoginFormBase : ::testing::Test {
    test::TScopedConfigDir Config;
    test::TScriptedDialogs Dialogs;
    // Replaced by each call to Open, so a loop gets a new dialog for each case.
    std::unique_ptr<TAccountLoginForm> Form;

    // Background sign-in work is waited for before the form is destroyed, so none of it is left
    // running against a deleted dialog. The cloud caches are then dropped so the next test starts
    // without a token.
    void TearDown() override {
        WaitForWorkers();
        Form.reset();
        test::ForgetCloudDbCaches();
    }
    TAccountLoginForm& Open() {
        // Caches are dropped first so that a token or stored login from an earlier case does not
        // shape the new dialog.
        test::ForgetCloudDbCaches();
        Form = std::make_unique<TAccountLoginForm>();
        Form->Prepare();
        Form->show();
        // Making the form the active window lets simulated keys and the focus checks reach it.
        QApplication::setActiveWindow(Form.get());
        EXPECT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
        return *Form;
    }
    template <class T = QWidget> T* Find(const char* name) {
        T* w = Form->findChild<T*>(QString::fromLatin1(name));
        // The check is non-fatal, so a caller gets nullptr when a widget is missing and the test
        // goes on with that failure recorded.
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QLineEdit* User() { return Find<QLineEdit>("edtUser"); }
    QLineEdit* Password() { return Find<QLineEdit>("edtPassword"); }
    QPushButton* Login() { return Find<QPushButton>("btnLogin"); }
    QPushButton* Cancel() { return Find<QPushButton>("btnCancel"); }
    QString Status() { return Find<QLabel>("lblStatus")->text(); }
    bool ButtonsEnabled() { return Login()->isEnabled() && Cancel()->isEnabled(); }
    // Polls for up to 60000 ms for the background sign-in to finish.
    bool WaitUntilIdle() {
        return test::WaitUntil([&] { return !Form->IsBusy(); }, 60000);
    }
};

struct LoginFormTest : LoginFormBase {
    // Form tests that reach the database get an emulator seeded with the two accounts.
    test::TEmulatorFixture Emu{TJson::parse(kAccountsSeed)};
};

TEST_F(LoginFormTest, FailedSignInShowsTheReasonTwiceAndKeepsTheFields) {
    const struct {
        const char* Login;
        const char* Password;
        const char* Message;
    } cases[] = {
        {"shop", "dogru-1", "Hatali sifre."},
        {"closed", "pw", "Hesap pasif durumda."},
        {"kimse", "x", "Hesap bulunamadi: kimse"},
        {"", "x", "Kullanici adi/e-posta zorunlu."},
        {"shop", "", "Sifre zorunlu."},
        // Text a hostile user types goes through as text: a database path, a query, a shell line.
        {"../Lisanslar/shop", "Dogru-1", "Hesap bulunamadi: ../Lisanslar/shop"},
        {"shop.json?print=pretty", "x", "Hesap bulunamadi: shop.json?print=pretty"},
    };
    // The cases show that the password comparison is case-sensitive ("dogru-1" fails) and that
    // empty fields are refused with their own messages. Each case opens a fresh dialog.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Login);
        Open();
        QTest::keyClicks(User(), QString::fromUtf8(c.Login));
        QTest::keyClicks(Password(), QString::fromUtf8(c.Password));
        // Shown dialogs are cleared just before the click, so only the message of this attempt is
        // counted.
        Dialogs.Shown.clear();
        QTest::mouseClick(Login(), Qt::LeftButton);
        // Before the answer: busy text at once, both buttons off.
        EXPECT_EQ(Status(), kSignInBusyText);
        EXPECT_FALSE(Login()->isEnabled());
        EXPECT_FALSE(Cancel()->isEnabled());
        ASSERT_TRUE(WaitUntilIdle());

        // The reason appears both in the status label and in exactly one warning box carrying the
        // application caption.
        EXPECT_EQ(Status(), c.Message);
        ASSERT_EQ(Dialogs.Shown.size(), 1u);
        EXPECT_EQ(Dialogs.Shown[0].Kind, TMessageKind::Warning);
        EXPECT_EQ(Dialogs.Shown[0].Text, c.Message);
        EXPECT_EQ(Dialogs.Shown[0].Caption, kAppCaption);
        // The typed text stays in the fields so the user can correct it.
        EXPECT_EQ(User()->text(), c.Login);
        EXPECT_EQ(Password()->text(), c.Password);
        EXPECT_TRUE(ButtonsEnabled());
        EXPECT_TRUE(Form->isVisible());
        // A failed attempt stores nothing.
        EXPECT_EQ(StoredLogin(), "(none)");
    }
}

TEST_F(LoginFormTest, EnterInEitherFieldSignsInAndStoresTheAccount) {
    for (const char* field : {"edtUser", "edtPassword"}) {
        SCOPED_TRACE(field);
        // Clearing first lets the later check prove that this iteration stored the account.
        ASSERT_TRUE(ClearStoredAccount());
        Open();
        // Blanks around the login are dropped before the account is stored, so "shop" is saved.
        QTest::keyClicks(User(), QStringLiteral(" shop "));
        QTest::keyClicks(Password(), QStringLiteral("Dogru-1"));
        QTest::keyClick(Find(field), Qt::Key_Return);
        // Success closes the dialog as Accepted without any message box.
        ASSERT_TRUE(test::WaitUntil([&] { return !Form->isVisible(); }, 60000));
        EXPECT_EQ(Form->result(), QDialog::Accepted);
        EXPECT_TRUE(Dialogs.Shown.empty());
        EXPECT_EQ(StoredLogin(), "shop/Dogru-1");
    }
}

TEST_F(LoginFormTest, ExecuteAnswersWhetherTheUserSignedIn) {
    const struct {
        const char* Name;
        std::function<void(TAccountLoginForm*)> Act;
        bool SignedIn;
    } cases[] = {
        {"Escape", [](TAccountLoginForm* d) { QTest::keyClick(d, Qt::Key_Escape); }, false},
        {"window frame", [](TAccountLoginForm* d) { d->close(); }, false},
        {"btnCancel", [](TAccountLoginForm* d) { d->findChild<QPushButton*>("btnCancel")->click(); }, false},
        {"password and Enter",
         [](TAccountLoginForm* d) {
             // Only the password is typed, because the login field already holds "shop" from the
             // stored account.
             auto* password = d->findChild<QLineEdit*>("edtPassword");
             QTest::keyClicks(password, QStringLiteral("Dogru-1"));
             QTest::keyClick(password, Qt::Key_Return);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::ForgetCloudDbCaches();
        // An earlier sign-in left the login behind; its password has changed since.
        ASSERT_TRUE(SaveStoredAccount({"shop", "eski", "Dukkan"}));
        QTimer driver;
        driver.setInterval(10);
        // Execute runs the dialog modally and returns only when it closes. A 10 ms timer therefore
        // looks for the modal form, stops itself so the action runs only once, and then acts on
        // the form.
        QObject::connect(&driver, &QTimer::timeout, [&] {
            if (auto* d = qobject_cast<TAccountLoginForm*>(QApplication::activeModalWidget())) {
                driver.stop();
                c.Act(d);
            }
        });
        driver.start();
        EXPECT_EQ(TAccountLoginForm::Execute(), c.SignedIn);
        // Closing without signing in keeps the old stored password, while signing in replaces it
        // with the one typed.
        EXPECT_EQ(StoredLogin(), c.SignedIn ? "shop/Dogru-1" : "shop/eski");
    }
}

TEST_F(LoginFormBase, StoredLoginIsTrimmedAndTypingGoesOnWhereItIsNeeded) {
    const struct {
        const char* Name;
        std::function<void(const std::string& configDir)> Store;
        const char* User;
        const char* Focus;
    } cases[] = {
        {"nothing stored", [](const std::string&) {}, "", "edtUser"},
        {"stored with blanks",
         [](const std::string&) {
             SaveStoredAccount({" \tshop\r\n", "pw", "Dukkan"});
         },
         "shop", "edtPassword"},
        {"stored blanks only",
         [](const std::string&) {
             SaveStoredAccount({"  ", "pw", ""});
         },
         "", "edtUser"},
        // A damaged credential file must not keep the user from signing in again.
        {"damaged file",
         [](const std::string&) { test::WriteAll(StoredAccountFilePath(), "dpapi:bm90IGEgYmxvYg=="); }, "",
         "edtUser"},
    };
    // The cases show that a stored login is trimmed of spaces, tabs and line breaks. Focus goes to
    // the password field when a login is filled in, and to the login field otherwise; a damaged
    // file behaves like no file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Removes the file left by the previous case.
        ClearStoredAccount();
        c.Store(Config.Path());
        Open();
        EXPECT_EQ(User()->text(), c.User);
        EXPECT_EQ(Password()->text(), "");
        ASSERT_NE(Form->focusWidget(), nullptr);
        EXPECT_EQ(Form->focusWidget()->objectName(), c.Focus);
        // Opening shows no status, even after a damaged file.
        EXPECT_EQ(Status(), "");
    }
}

// Changes the working folder for the scope; the logo is looked up there.
class TScopedWorkingDir {
public:
    // Saves the current folder so the destructor can restore it, also when an assertion ends the
    // test early.
    explicit TScopedWorkingDir(const std::string& dir) : FOld(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~TScopedWorkingDir() { std::filesystem::current_path(FOld); }

private:
    std::filesystem::path FOld;
};

TEST_F(LoginFormBase, LogoFromTheWorkingFolderFitsItsPlace) {
    const struct {
        const char* Name;
        std::function<void(const std::string& path)> Make;
        QSize Shown; // 0x0: no picture
    } cases[] = {
        {"no file", [](const std::string&) {}, QSize(0, 0)},
        {"wide picture",
         [](const std::string& p) {
             QImage(900, 100, QImage::Format_RGB32).save(QString::fromStdString(p), "JPG");
         },
         QSize(300, 33)},
        {"tall picture",
         [](const std::string& p) {
             QImage(100, 400, QImage::Format_RGB32).save(QString::fromStdString(p), "JPG");
         },
         QSize(20, 80)},
        {"small picture",
         [](const std::string& p) {
             QImage(30, 10, QImage::Format_RGB32).save(QString::fromStdString(p), "JPG");
         },
         QSize(240, 80)},
        {"not a picture", [](const std::string& p) { test::WriteAll(p, std::string(4096, '\xff')); },
         QSize(0, 0)},
        {"a folder of that name", [](const std::string& p) { ForceDirectories(p); }, QSize(0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TTempDir dir;
        // The file is made in a temporary folder under kLogoFileName. Open comes after the switch
        // of working folder, so the dialog looks there.
        c.Make(dir.File(kLogoFileName));
        TScopedWorkingDir cwd(dir.Path());
        Open();
        auto* logo = Find<QLabel>("imgLogo");
        // The label keeps its fixed place whatever the picture.
        EXPECT_EQ(logo->geometry(), QRect(60, 40, 300, 80));
        const QPixmap pixmap = logo->pixmap();
        // The picture is scaled to fit 300x80 keeping its aspect ratio, up as well as down.
        // 900x100 scales by 1/3 to 300x33, 100x400 by 0.2 to 20x80, and 30x10 by 8 (the smaller of
        // 10 and 8) to 240x80. A file that does not load shows no picture.
        EXPECT_EQ(pixmap.deviceIndependentSize().toSize(), c.Shown);
        EXPECT_EQ(logo->alignment(), Qt::AlignCenter);
    }
}

// The layout, the fonts and the keyboard: run here at the scale the process started with, and
// again by ScaledLayout below at other scales.
TEST_F(LoginFormBase, LayoutFontsAndKeyboard) {
    Open();
    // The expected device pixel ratio is the QT_SCALE_FACTOR the process started with, or 1 when
    // it is unset.
    const qreal scale = qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR")
                            ? 1.0
                            : qEnvironmentVariable("QT_SCALE_FACTOR").toDouble();
    EXPECT_DOUBLE_EQ(Form->devicePixelRatioF(), scale);
    EXPECT_EQ(Form->windowTitle(), kAppCaption);
    EXPECT_EQ(Form->size(), QSize(420, 520));
    // Equal minimum and maximum sizes keep the dialog from being resized.
    EXPECT_EQ(Form->minimumSize(), Form->maximumSize());

    const struct {
        const char* Name;
        QRect Geometry;
        int PointSize;
        bool Bold;
        const char* Text;
    } controls[] = {
        {"lblInfo", {40, 150, 340, 30}, 10, false, "Kilidi açmak için bilgilerinizi giriniz"},
        {"edtUser", {40, 200, 340, 38}, 11, false, ""},
        {"edtPassword", {40, 255, 340, 38}, 11, false, ""},
        {"btnLogin", {260, 320, 120, 42}, 10, false, "Giriş Yap"},
        {"btnCancel", {165, 320, 90, 42}, 10, false, "İptal"},
        {"lblStatus", {40, 430, 340, 80}, 9, true, ""},
    };
    // Each control is checked for geometry, point size, the application font family, boldness and
    // text. "text" is read as a property so labels, line edits and buttons share one check.
    for (const auto& c : controls) {
        SCOPED_TRACE(c.Name);
        QWidget* w = Find(c.Name);
        EXPECT_EQ(w->geometry(), c.Geometry);
        EXPECT_EQ(w->font().pointSize(), c.PointSize);
        EXPECT_EQ(w->font().family(), QApplication::font().family());
        EXPECT_EQ(w->font().bold(), c.Bold);
        const QVariant text = w->property("text");
        EXPECT_EQ(text.toString(), QString::fromUtf8(c.Text));
    }
    EXPECT_EQ(User()->placeholderText(), "E-posta / Kullanıcı Adı *");
    EXPECT_EQ(Password()->placeholderText(), "Parola *");
    EXPECT_EQ(Password()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Password()->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, Password()),
              '*');
    EXPECT_TRUE(Login()->isDefault());
    EXPECT_EQ(Find<QLabel>("lblInfo")->palette().color(QPalette::WindowText), QColor(0x44, 0x44, 0x44));
    EXPECT_EQ(Find<QLabel>("lblStatus")->palette().color(QPalette::WindowText), QColor(Qt::red));
    EXPECT_EQ(Form->palette().color(QPalette::Window), QColor(Qt::white));

    // The keyboard walk: user, password, sign-in, cancel, and round again.
    std::vector<QString> walk;
    User()->setFocus();
    // Five Tab presses are made from the login field; the fifth position being edtUser again shows
    // that the order wraps around.
    for (int i = 0; i < 5; ++i) {
        walk.push_back(QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_EQ(walk, (std::vector<QString>{"edtUser", "edtPassword", "btnLogin", "btnCancel", "edtUser"}));
    EXPECT_EQ(test::AccessibilityProblems(Form.get()), std::vector<std::string>());

    // Nothing clipped, also with the longest kind of status (two lines) shown.
    EXPECT_EQ(test::ClippedControls(Form.get()), std::vector<std::string>());
    // With an empty login, Enter in the password field puts the login-required message in the
    // status label.
    QTest::keyClick(Password(), Qt::Key_Return);
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(Status(), "Kullanici adi/e-posta zorunlu.");
    // Setting the text directly shows a longer message without going through another failing
    // sign-in.
    Find<QLabel>("lblStatus")->setText(QString::fromUtf8(kNoStoredAccountMessage));
    EXPECT_EQ(test::ClippedControls(Form.get()), std::vector<std::string>());
}

// The same checks in a test program started with QT_SCALE_FACTOR set: the scale is fixed when
// the application object is made, so each scale needs a process of its own.
class ScaledLayout : public ::testing::TestWithParam<const char*> {};

TEST_P(ScaledLayout, NothingClippedAndTheKeyboardWalkHolds) {
    // RunTestAtScale runs the named test in a new process at that scale and returns its failure
    // text, which is empty on success.
    EXPECT_EQ(test::RunTestAtScale("LoginFormBase.LayoutFontsAndKeyboard", GetParam()), "");
}

// Test names may hold only letters, digits and underscores, so "1.5" becomes "x1_5" and "2"
// becomes "x2".
INSTANTIATE_TEST_SUITE_P(Scales, ScaledLayout, ::testing::Values("1.5", "2"), [](const auto& info) {
    return std::string("x") + (std::string(info.param) == "1.5" ? "1_5" : info.param);
});

// A database answer that comes late: the window thread goes on ticking, the dialog cannot be
// closed half way, and the answer still signs the user in.
TEST_F(LoginFormTest, SlowAnswerNeitherFreezesTheWindowNorCanBeCancelledHalfWay) {
    // A local proxy stands between the dialog and the emulator so that one database read can be
    // held back.
    test::TLocalHttpServer proxy;
    std::atomic<bool> delayed{false};
    auto forward = [&](const httplib::Request& req, httplib::Response& res) {
        // exchange(true) lets only the first /Lisanslar request sleep 2500 ms, and it also tells
        // the test that the request is being held.
        if (req.path.rfind("/Lisanslar", 0) == 0 && !delayed.exchange(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        // Only Content-Type is passed on to the emulator; the reply's status, body and content
        // type are sent back to the dialog.
        std::vector<std::string> headers;
        if (req.has_header("Content-Type"))
            headers.push_back("Content-Type: " + req.get_header_value("Content-Type"));
        const test::TEmuHttpReply reply =
            test::EmuHttp(req.method, Emu.BaseUrl() + req.target, req.body, headers);
        res.status = static_cast<int>(reply.Status);
        res.set_content(reply.Body, reply.Header("content-type").c_str());
    };
    proxy.Server().Get(".*", forward).Put(".*", forward).Patch(".*", forward).Post(".*", forward);
    // Only the database URL is redirected to the proxy; other requests still go where the emulator
    // fixture set them.
    test::TScopedEnv database("VAULTRIX_FIREBASE_DB_URL", proxy.BaseUrl() + "/");

    Open();
    QTest::keyClicks(User(), QStringLiteral("shop"));
    QTest::keyClicks(Password(), QStringLiteral("Dogru-1"));
    // The probe measures gaps in the window thread's event loop from before the key press until
    // the dialog closes.
    test::TEventLoopStallProbe probe;
    probe.Start();
    QTest::keyClick(Password(), Qt::Key_Return);
    EXPECT_EQ(Status(), kSignInBusyText);
    // Waiting until the proxy holds the request makes sure the close attempts below fall in the
    // busy period.
    ASSERT_TRUE(test::WaitUntil([&] { return delayed.load(); }));
    // While the answer is out: Escape, the window frame and the buttons do nothing.
    QTest::keyClick(Form.get(), Qt::Key_Escape);
    Form->close();
    QTest::mouseClick(Cancel(), Qt::LeftButton);
    EXPECT_TRUE(Form->isVisible());
    EXPECT_TRUE(Form->IsBusy());
    ASSERT_TRUE(test::WaitUntil([&] { return !Form->isVisible(); }, 60000));
    probe.Stop();
    EXPECT_EQ(Form->result(), QDialog::Accepted);
    // A largest gap of at most 100 ms shows that the 2500 ms wait ran off the window thread.
    EXPECT_LE(probe.MaxStallMs(), 100) << "raw gap " << probe.RawMaxGapMs() << " ms";
    EXPECT_EQ(StoredLogin(), "shop/Dogru-1");
}

} // namespace
} // namespace vaultrix
