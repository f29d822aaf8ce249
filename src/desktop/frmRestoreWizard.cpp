/*
 * A six-page QDialog wizard that restores a plan's backups from the signed-in account's Drive:
 * account, plan, backup and restore point, target, progress and result. Each slow step runs on a
 * worker through RunInBackground and comes back to a window-side handler, in this order: Start →
 * PlansLoaded, LoadBackups → BackupsLoaded, BackupChanged → PointsLoaded, then StartRestore or
 * VerifyClick → OperationDone. Each worker gets its own copy of the shared FRestore session and
 * its own copy of the chosen plan, backup or request. FBusy disables navigation while an answer is
 * pending. FRunning and the FCancel flag, which is replaced for every run, govern progress, cancel
 * and close.
 */
#include "desktop/frmRestoreWizard.h"

#include <openssl/crypto.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <map>

#include "clouddb/uFirebaseAccountAuth.h"
#include "clouddb/uFirebaseActiveAccount.h"
#include "desktop/frmAccountLogin.h"
#include "desktop/uDesktopDialogs.h"
#include "desktop/uDesktopWorker.h"
#include "engine/uAccountEncryption.h"
#include "engine/uRestoreCore.h"
#include "foundation/uLogger.h"
#include "platform/uDateTime.h"

namespace vaultrix {

namespace {

// ShowPage indexes this array with the page number, which is also the QStackedWidget index. Its
// order must therefore match the order CreateControls adds the pages in.
const char* const kStepTitles[] = {
    "Adim 1/6: Hesap", "Adim 2/6: Plan",         "Adim 3/6: Yedek ve geri yukleme noktasi",
    "Adim 4/6: Hedef", "Adim 5/6: Geri yukleme", "Adim 6/6: Sonuc"};

// Carries the sign-in and plan read back from the worker. Restore is the session the worker used
// or made; it stays empty when the stored account could not be revalidated.
struct TPlansAnswer {
    bool Ok = false;
    bool NeedsUnlock = false;
    std::string Message;
    std::string Login;
    std::string DisplayName;
    std::shared_ptr<TRestoreSession> Restore;
    std::vector<TRestorePlan> Plans;
};

struct TBackupsAnswer {
    bool Ok = false;
    std::string Message;
    std::vector<TRestoreBackup> Backups;
};

struct TPointsAnswer {
    bool Ok = false;
    std::string Message;
    std::vector<TRestorePoint> Points;
};

// With a buddy, the label's mnemonic focuses that field, and the field gets an accessible name
// made from the label: "Kurtarma &parolasi:" becomes "Kurtarma parolasi".
QLabel* NamedLabel(const char* name, const QString& text, QWidget* buddy = nullptr) {
    auto* label = new QLabel(text);
    label->setObjectName(QLatin1String(name));
    if (buddy) {
        label->setBuddy(buddy);
        buddy->setAccessibleName(QString(text).remove(QLatin1Char('&')).remove(QLatin1Char(':')).trimmed());
    }
    return label;
}

QLabel* NoteLabel(const char* name, const QString& text = QString()) {
    QLabel* label = NamedLabel(name, text);
    label->setWordWrap(true);
    // Plan names, paths and server answers: text, never markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QPushButton* NamedButton(const char* name, const QString& text) {
    auto* button = new QPushButton(text);
    button->setObjectName(QLatin1String(name));
    // With auto-default off, Enter does not press whichever button last had focus. UpdateButtons
    // makes only btnNext the default.
    button->setAutoDefault(false);
    return button;
}

QLineEdit* NamedEdit(const char* name) {
    auto* edit = new QLineEdit;
    edit->setObjectName(QLatin1String(name));
    return edit;
}

QLineEdit* PasswordEdit(const char* name) {
    QLineEdit* edit = NamedEdit(name);
    edit->setEchoMode(QLineEdit::Password);
    return edit;
}

QTreeWidget* NamedList(const char* name, const QStringList& columns, const QString& accessibleName) {
    auto* list = new QTreeWidget;
    list->setObjectName(QLatin1String(name));
    list->setHeaderLabels(columns);
    list->setRootIsDecorated(false);
    list->setAllColumnsShowFocus(true);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setAccessibleName(accessibleName);
    list->header()->setStretchLastSection(true);
    return list;
}

QString KindText(const std::string& kind) {
    if (kind == "firebird")
        return QStringLiteral("Firebird");
    if (kind == "sql")
        return QStringLiteral("SQL Server");
    if (kind == "folder")
        return QStringLiteral("Klasor");
    // Kinds other than the three known ones are shown as stored.
    return Q(kind);
}

bool PlanHasEncryptedRar(const TRestorePlan& plan) {
    // Any backup listed as RAR-encrypted is enough. Otherwise the plan's own setting decides,
    // which also covers a plan with no listed backups.
    for (const auto& meta : plan.Backups)
        if (meta.RarEncrypted)
            return true;
    return plan.Plan.UseRarEncryption;
}

// "alt\\b.txt" -> "alt"; "a.txt" -> "".
QString FolderOf(const std::string& relativePath) {
    // Backslashes become slashes first, so paths stored on either kind of system split the same
    // way, and the folder tree in BackupsLoaded only has to split on '/'.
    QString path = Q(relativePath).replace(QLatin1Char('\\'), QLatin1Char('/'));
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

TDateTime ToDateTime(const QDateTime& value) {
    // Goes through whole seconds since the epoch, so any milliseconds in the picked time are
    // dropped before the conversion to local time.
    return UnixToLocalDateTime(static_cast<std::time_t>(value.toSecsSinceEpoch()));
}

} // namespace

TRestoreWizard::TRestoreWizard(QWidget* parent)
    : QDialog(parent), FCancel(std::make_shared<std::atomic<bool>>(false)) {
    setObjectName(QStringLiteral("frmRestoreWizard"));
    setWindowTitle(QString::fromUtf8(kRestoreWizardCaption));
    CreateControls();
    // The constructor only shows the empty account page; sign-in and the plan list are loaded when
    // Start is called.
    ShowPage(PageAccount);
}

TRestoreWizard::~TRestoreWizard() {
    // A restore still running (the window destroyed without closing) stops at its next check.
    FCancel->store(true);
}

void TRestoreWizard::CreateControls() {
    auto* column = new QVBoxLayout(this);
    lblStepTitle = NamedLabel("lblStepTitle", QString());
    QFont titleFont = lblStepTitle->font();
    titleFont.setBold(true);
    // The step title is drawn 1.3 times the normal point size, in bold.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    lblStepTitle->setFont(titleFont);
    column->addWidget(lblStepTitle);

    Pages = new QStackedWidget;
    Pages->setObjectName(QStringLiteral("Pages"));
    Pages->addWidget(BuildAccountPage());
    Pages->addWidget(BuildPlanPage());
    Pages->addWidget(BuildBackupPage());
    Pages->addWidget(BuildTargetPage());
    Pages->addWidget(BuildProgressPage());
    Pages->addWidget(BuildResultPage());
    column->addWidget(Pages, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    btnBack = NamedButton("btnBack", QStringLiteral("< &Geri"));
    btnNext = NamedButton("btnNext", QStringLiteral("&Ileri >"));
    btnCancel = NamedButton("btnCancel", QStringLiteral("Iptal"));
    buttons->addWidget(btnBack);
    buttons->addWidget(btnNext);
    buttons->addWidget(btnCancel);
    column->addLayout(buttons);
    connect(btnBack, &QPushButton::clicked, this, &TRestoreWizard::BackClick);
    connect(btnNext, &QPushButton::clicked, this, &TRestoreWizard::NextClick);
    connect(btnCancel, &QPushButton::clicked, this, &TRestoreWizard::CancelClick);
    resize(760, 540);
}

QWidget* TRestoreWizard::BuildAccountPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("pgAccount"));
    auto* column = new QVBoxLayout(page);
    column->addWidget(NoteLabel("lblAccountInfo",
                                QStringLiteral("Yedekler bu hesabin Google Drive'indan geri yuklenir. Eski "
                                               "makineden hicbir sey gerekmez.")));
    lblAccount = NoteLabel("lblAccount", QStringLiteral("Hesap: -"));
    column->addWidget(lblAccount);
    lblAccountStatus = NoteLabel("lblAccountStatus");
    column->addWidget(lblAccountStatus);
    auto* row = new QHBoxLayout;
    btnChangeAccount = NamedButton("btnChangeAccount", QStringLiteral("&Baska hesapla giris..."));
    row->addWidget(btnChangeAccount);
    row->addStretch();
    column->addLayout(row);

    // A new machine of an encrypting account: the recovery passphrase opens the account's key.
    pnlUnlock = new QWidget;
    pnlUnlock->setObjectName(QStringLiteral("pnlUnlock"));
    auto* unlock = new QVBoxLayout(pnlUnlock);
    unlock->setContentsMargins(0, 8, 0, 0);
    unlock->addWidget(NoteLabel(
        "lblUnlockInfo", QStringLiteral("Bu hesabin yedekleri sifreli ve bu makinede hesabin anahtari yok. "
                                        "Sifrelemeyi acarken secilen kurtarma parolasini girin; parola "
                                        "hicbir yerde saklanmaz.")));
    auto* unlockRow = new QHBoxLayout;
    edtPassphrase = PasswordEdit("edtPassphrase");
    btnUnlock = NamedButton("btnUnlock", QStringLiteral("Anahtari &ac"));
    unlockRow->addWidget(NamedLabel("lblPassphrase", QStringLiteral("Kurtarma &parolasi:"), edtPassphrase));
    unlockRow->addWidget(edtPassphrase, 1);
    unlockRow->addWidget(btnUnlock);
    unlock->addLayout(unlockRow);
    // Hidden until a Start answer reports that the account's key must be unlocked on this machine.
    pnlUnlock->setVisible(false);
    column->addWidget(pnlUnlock);
    column->addStretch();
    connect(btnChangeAccount, &QPushButton::clicked, this, &TRestoreWizard::ChangeAccountClick);
    connect(btnUnlock, &QPushButton::clicked, this, &TRestoreWizard::UnlockClick);
    // Enter in the passphrase field does the same as the unlock button; UnlockClick ignores both
    // while busy or while the field is empty.
    connect(edtPassphrase, &QLineEdit::returnPressed, this, &TRestoreWizard::UnlockClick);
    return page;
}

QWidget* TRestoreWizard::BuildPlanPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("pgPlan"));
    auto* column = new QVBoxLayout(page);
    ListViewPlans =
        NamedList("ListViewPlans", {QStringLiteral("Plan"), QStringLiteral("Tur"), QStringLiteral("Kaynak")},
                  QStringLiteral("Planlar"));
    // Fixed starting widths for the name and kind columns; the source column takes the rest
    // through stretchLastSection.
    ListViewPlans->header()->resizeSection(0, 220);
    ListViewPlans->header()->resizeSection(1, 100);
    column->addWidget(NamedLabel("lblPlans", QStringLiteral("Geri yuklenecek &plan:"), ListViewPlans));
    column->addWidget(ListViewPlans, 1);
    column->addWidget(NoteLabel(
        "lblVerifyInfo", QStringLiteral("Test restore, planin her veritabaninin en yeni yedegini indirip "
                                        "gecici bir veritabanina geri yukler ve sorgular; gecici her sey "
                                        "sonra silinir.")));
    auto* row = new QHBoxLayout;
    edtVerifyPassword = PasswordEdit("edtVerifyPassword");
    lblVerifyPassword = NamedLabel("lblVerifyPassword", QStringLiteral("RAR &sifresi:"), edtVerifyPassword);
    btnVerify = NamedButton("btnVerify", QStringLiteral("&Test restore"));
    row->addWidget(lblVerifyPassword);
    row->addWidget(edtVerifyPassword);
    row->addStretch();
    row->addWidget(btnVerify);
    column->addLayout(row);
    connect(ListViewPlans, &QTreeWidget::itemSelectionChanged, this, &TRestoreWizard::PlanSelectionChanged);
    // Double-clicking a plan row goes on to its backups, like Next.
    NextOnDoubleClick(ListViewPlans);
    connect(btnVerify, &QPushButton::clicked, this, &TRestoreWizard::VerifyClick);
    return page;
}

// A double click on a row does what the next button would, when it may.
void TRestoreWizard::NextOnDoubleClick(QTreeWidget* list) {
    // The check on btnNext's enabled state keeps a double click from skipping the conditions
    // UpdateButtons has applied to the page.
    connect(list, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (btnNext->isEnabled())
            NextClick();
    });
}

QWidget* TRestoreWizard::BuildBackupPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("pgBackup"));
    auto* column = new QVBoxLayout(page);
    lblBackupPlan = NoteLabel("lblBackupPlan");
    column->addWidget(lblBackupPlan);
    auto* row = new QHBoxLayout;
    cmbBackup = new QComboBox;
    cmbBackup->setObjectName(QStringLiteral("cmbBackup"));
    lblBackup = NamedLabel("lblBackup", QStringLiteral("&Yedek:"), cmbBackup);
    row->addWidget(lblBackup);
    row->addWidget(cmbBackup, 1);
    column->addLayout(row);
    ListViewPoints = NamedList("ListViewPoints",
                               {QStringLiteral("Geri yukleme noktasi"), QStringLiteral("Dosya")}, QString());
    ListViewPoints->header()->resizeSection(0, 420);
    lblPoints =
        NamedLabel("lblPoints", QStringLiteral("Geri yukleme &noktasi (en yenisi ustte):"), ListViewPoints);
    column->addWidget(lblPoints);
    column->addWidget(ListViewPoints, 1);
    TreeFolders = NamedList("TreeFolders", {QStringLiteral("Klasor")}, QString());
    // Unlike the flat lists, this one shows nested rows, because BackupsLoaded builds the folder
    // hierarchy under a root item.
    TreeFolders->setRootIsDecorated(true);
    lblFolders =
        NamedLabel("lblFolders", QStringLiteral("&Klasor agaci (bir alt klasor secilebilir):"), TreeFolders);
    column->addWidget(lblFolders);
    column->addWidget(TreeFolders, 1);
    lblBackupStatus = NoteLabel("lblBackupStatus");
    column->addWidget(lblBackupStatus);
    // qOverload picks the int version of the signal, so each change of the backup combo reloads
    // the restore points.
    connect(cmbBackup, qOverload<int>(&QComboBox::currentIndexChanged), this, &TRestoreWizard::BackupChanged);
    connect(ListViewPoints, &QTreeWidget::itemSelectionChanged, this, &TRestoreWizard::UpdateButtons);
    NextOnDoubleClick(ListViewPoints);
    connect(TreeFolders, &QTreeWidget::itemSelectionChanged, this, &TRestoreWizard::FolderTreeChanged);
    return page;
}

QWidget* TRestoreWizard::BuildTargetPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("pgTarget"));
    auto* column = new QVBoxLayout(page);
    lblTargetSummary = NoteLabel("lblTargetSummary");
    column->addWidget(lblTargetSummary);
    auto* grid = new QGridLayout;
    // r is the current grid row. It is advanced (r++) on the last widget of each row, so rows can
    // be reordered without renumbering.
    int r = 0;
    edtTargetFile = NamedEdit("edtTargetFile");
    edtTargetFile->setPlaceholderText(QStringLiteral("/var/lib/firebird/data/GERI.FDB"));
    lblTargetFile = NamedLabel("lblTargetFile", QStringLiteral("Yeni veritabani &dosyasi:"), edtTargetFile);
    btnBrowseTargetFile = NamedButton("btnBrowseTargetFile", QStringLiteral("..."));
    btnBrowseTargetFile->setAccessibleName(QStringLiteral("Veritabani dosyasinin klasorunu sec"));
    grid->addWidget(lblTargetFile, r, 0);
    grid->addWidget(edtTargetFile, r, 1);
    grid->addWidget(btnBrowseTargetFile, r++, 2);
    edtTargetDatabase = NamedEdit("edtTargetDatabase");
    lblTargetDatabase =
        NamedLabel("lblTargetDatabase", QStringLiteral("Hedef veritabani &adi:"), edtTargetDatabase);
    grid->addWidget(lblTargetDatabase, r, 0);
    grid->addWidget(edtTargetDatabase, r++, 1, 1, 2);
    chkReplace = new QCheckBox(QStringLiteral("&Var olan veritabanini degistir (once onay istenir)"));
    chkReplace->setObjectName(QStringLiteral("chkReplace"));
    grid->addWidget(chkReplace, r++, 1, 1, 2);
    edtTargetFolder = NamedEdit("edtTargetFolder");
    lblTargetFolder = NamedLabel("lblTargetFolder", QStringLiteral("Hedef &klasor:"), edtTargetFolder);
    btnBrowseTargetFolder = NamedButton("btnBrowseTargetFolder", QStringLiteral("..."));
    btnBrowseTargetFolder->setAccessibleName(QStringLiteral("Hedef klasor sec"));
    grid->addWidget(lblTargetFolder, r, 0);
    grid->addWidget(edtTargetFolder, r, 1);
    grid->addWidget(btnBrowseTargetFolder, r++, 2);
    edtSubFolder = NamedEdit("edtSubFolder");
    edtSubFolder->setPlaceholderText(QStringLiteral("bos: tum agac"));
    lblSubFolder = NamedLabel("lblSubFolder", QStringLiteral("&Alt klasor:"), edtSubFolder);
    grid->addWidget(lblSubFolder, r, 0);
    grid->addWidget(edtSubFolder, r++, 1, 1, 2);
    chkAsOf = new QCheckBox(QStringLiteral("&Su zamandaki hali:"));
    chkAsOf->setObjectName(QStringLiteral("chkAsOf"));
    // Starts at the current time; PrepareTarget resets it to now each time the page opens while
    // the box is unchecked.
    dtAsOf = new QDateTimeEdit(QDateTime::currentDateTime());
    dtAsOf->setObjectName(QStringLiteral("dtAsOf"));
    dtAsOf->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    dtAsOf->setCalendarPopup(true);
    dtAsOf->setAccessibleName(QStringLiteral("Geri yukleme zamani"));
    // Stays disabled until chkAsOf is checked, through the toggled connection at the end of this
    // method.
    dtAsOf->setEnabled(false);
    grid->addWidget(chkAsOf, r, 0);
    grid->addWidget(dtAsOf, r++, 1, 1, 2);
    lblFolderNote = NoteLabel(
        "lblFolderNote", QStringLiteral("Var olan dosyalarin ustune yazilmaz; ayni adli dosya numarali bir "
                                        "adla konur. Zaman secilmezse her dosyanin en yeni hali gelir."));
    grid->addWidget(lblFolderNote, r++, 1, 1, 2);
    edtRarPassword = PasswordEdit("edtRarPassword");
    lblRarPassword = NamedLabel("lblRarPassword", QStringLiteral("RAR &sifresi:"), edtRarPassword);
    grid->addWidget(lblRarPassword, r, 0);
    grid->addWidget(edtRarPassword, r++, 1, 1, 2);
    grid->setColumnStretch(1, 1);
    column->addLayout(grid);
    column->addStretch();
    connect(btnBrowseTargetFile, &QPushButton::clicked, this, &TRestoreWizard::BrowseTargetFileClick);
    connect(btnBrowseTargetFolder, &QPushButton::clicked, this, &TRestoreWizard::BrowseTargetFolderClick);
    connect(chkAsOf, &QCheckBox::toggled, dtAsOf, &QWidget::setEnabled);
    return page;
}

QWidget* TRestoreWizard::BuildProgressPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("pgProgress"));
    auto* column = new QVBoxLayout(page);
    lblProgressTitle = NoteLabel("lblProgressTitle");
    column->addWidget(lblProgressTitle);
    lblPhase = NoteLabel("lblPhase");
    column->addWidget(lblPhase);
    ProgressBar = new QProgressBar;
    ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
    ProgressBar->setAccessibleName(QStringLiteral("Ilerleme"));
    column->addWidget(ProgressBar);
    lblProgressDetail = NoteLabel("lblProgressDetail");
    column->addWidget(lblProgressDetail);
    column->addStretch();
    return page;
}

QWidget* TRestoreWizard::BuildResultPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("pgResult"));
    auto* column = new QVBoxLayout(page);
    lblResultTitle = NoteLabel("lblResultTitle");
    QFont font = lblResultTitle->font();
    font.setBold(true);
    lblResultTitle->setFont(font);
    column->addWidget(lblResultTitle);
    lblResult = NoteLabel("lblResult");
    // The result message can be selected with the mouse, so paths and server errors can be copied
    // out.
    lblResult->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(lblResult);
    auto* row = new QHBoxLayout;
    btnAgain = NamedButton("btnAgain", QStringLiteral("&Yeni geri yukleme"));
    row->addWidget(btnAgain);
    row->addStretch();
    column->addLayout(row);
    column->addStretch();
    connect(btnAgain, &QPushButton::clicked, this, &TRestoreWizard::AgainClick);
    return page;
}

int TRestoreWizard::CurrentPage() const {
    return Pages->currentIndex();
}

void TRestoreWizard::ShowPage(TPage page) {
    // The page number serves as both the stack index and the title index; UpdateButtons then
    // adapts the buttons to the new page.
    Pages->setCurrentIndex(page);
    lblStepTitle->setText(QString::fromLatin1(kStepTitles[page]));
    UpdateButtons();
}

void TRestoreWizard::SetBusy(bool busy) {
    FBusy = busy;
    UpdateButtons();
}

void TRestoreWizard::UpdateButtons() {
    const int page = CurrentPage();
    const bool idle = !FBusy;
    // Back is hidden on the first page and on the progress and result pages, so a running or
    // finished operation cannot be stepped back into. Next is hidden on the last two pages.
    btnBack->setVisible(page != PageAccount && page != PageProgress && page != PageResult);
    btnNext->setVisible(page != PageProgress && page != PageResult);
    btnBack->setEnabled(idle);
    // Nothing on a page changes while the core answers for it: an answer always belongs to
    // the plan and backup still chosen.
    Pages->setEnabled(idle || page == PageProgress || page == PageAccount);
    bool next = idle;
    switch (page) {
    case PageAccount:
        // The account page lets the user go on only once signed in with at least one plan.
        next = next && FSignedIn && !FPlans.empty();
        break;
    case PagePlan:
        next = next && SelectedPlan() != nullptr;
        break;
    case PageBackup:
        // A folder backup needs no restore point. A database backup needs a point that was read
        // for the backup currently in the combo (see SelectedPoint).
        next = next && SelectedBackup() != nullptr && (SelectedIsFolder() || SelectedPoint() != nullptr);
        break;
    default:
        break;
    }
    btnNext->setEnabled(next);
    btnNext->setText(page == PageTarget ? QStringLiteral("Geri &Yukle") : QStringLiteral("&Ileri >"));
    // Next is the dialog's default button only while it is visible, so Enter does nothing on the
    // progress and result pages.
    btnNext->setDefault(btnNext->isVisible());
    btnChangeAccount->setEnabled(idle);
    btnUnlock->setEnabled(idle);
    btnVerify->setEnabled(idle && SelectedPlan() != nullptr);
    btnCancel->setText(page == PageResult ? QStringLiteral("&Kapat") : QStringLiteral("Iptal"));
    // Cancel is disabled only while a run is already cancelling, so the request is not sent twice.
    // Before a run starts, and after it ends, Cancel stays usable.
    btnCancel->setEnabled(!(FRunning && FCancel->load()));
}

// ---- account and plans ------------------------------------------------------------------------

void TRestoreWizard::Start() {
    // Clears the previous account's state before the worker runs, so the account page cannot go on
    // with stale plans while the answer is pending.
    FSignedIn = false;
    FPlans.clear();
    ListViewPlans->clear();
    ShowPage(PageAccount);
    lblAccount->setText(QStringLiteral("Hesap: -"));
    lblAccountStatus->setText(QString::fromUtf8(kSignInBusyText));
    SetBusy(true);
    // FRestore is null on the first run and after ChangeAccountClick or a successful unlock has
    // reset it. In that case the worker makes a new session, after the sign-in.
    std::shared_ptr<TRestoreSession> restore = FRestore;
    RunInBackground<TPlansAnswer>(
        this,
        [restore]() {
            TPlansAnswer answer;
            // When revalidation fails, the answer goes back with Ok false and no session, and the
            // window side keeps FRestore as it was.
            if (!RevalidateStoredAccount(answer.Message, answer.Login))
                return answer;
            TStoredAccountCredentials stored;
            if (ReadStoredAccount(stored))
                answer.DisplayName = stored.DisplayName;
            // The engine is made after the sign-in so that it works on this account's Drive.
            answer.Restore = restore ? restore : std::make_shared<TRestoreSession>();
            answer.Ok = answer.Restore->Core().LoadPlans(answer.Plans, answer.Message);
            try {
                // The unlock check may throw. The exception is swallowed, leaving NeedsUnlock
                // false, because a Drive failure is already reported by LoadPlans' message.
                answer.NeedsUnlock = TActiveAccountEncryption().NeedsUnlock();
            } catch (const std::exception&) {
                // Without Drive the plans failed already and say why.
            }
            return answer;
        },
        [this](TPlansAnswer answer) {
            if (answer.Restore)
                FRestore = answer.Restore;
            pnlUnlock->setVisible(answer.NeedsUnlock);
            if (!answer.Login.empty())
                lblAccount->setText(
                    QStringLiteral("Hesap: ") + Q(answer.Login) +
                    (answer.DisplayName.empty()
                         ? QString()
                         : QStringLiteral(" (") + Q(answer.DisplayName) + QStringLiteral(")")));
            PlansLoaded(answer.Ok, answer.Message, std::move(answer.Plans));
        });
}

void TRestoreWizard::PlansLoaded(bool ok, const std::string& message, std::vector<TRestorePlan> plans) {
    // Signed in means a session exists, whatever the plan read returned.
    FSignedIn = FRestore != nullptr;
    // A failed read leaves an empty list, so the row indexes below always match FPlans, which
    // SelectedPlan depends on.
    FPlans = ok ? std::move(plans) : std::vector<TRestorePlan>{};
    ListViewPlans->clear();
    for (const auto& p : FPlans) {
        auto* item = new QTreeWidgetItem(ListViewPlans);
        // A plan with no name is listed by its ID, so no row is blank.
        item->setText(0, Q(p.Plan.Name.empty() ? p.Plan.ID : p.Plan.Name));
        item->setText(1, KindText(p.Plan.BackupType));
        // Folder plans show their source folder; database plans show their database name. The
        // tooltip repeats it for long paths.
        item->setText(2, Q(IsFolderPlan(p.Plan) ? p.Plan.SourceFolder : p.Plan.DatabaseName));
        item->setToolTip(2, item->text(2));
    }
    QString status;
    if (!FSignedIn)
        status = QStringLiteral("Giris yapilamadi: ") + Q(message);
    else if (!ok)
        status = QStringLiteral("Planlar okunamadi: ") + Q(message);
    else if (FPlans.empty())
        status = QStringLiteral("Bu hesapta geri yuklenecek plan bulunamadi.");
    else
        status = QString::number(static_cast<int>(FPlans.size())) + QStringLiteral(" plan bulundu.") +
                 (message.empty() ? QString() : QStringLiteral("\n") + Q(message));
    // When the key must be unlocked, that notice replaces the status. The error is appended only
    // when the plan read failed.
    if (pnlUnlock->isVisible())
        status = QStringLiteral("Yedekler sifreli: once kurtarma parolasiyla hesabin anahtarini acin.") +
                 (ok ? QString() : QStringLiteral("\n(") + Q(message) + QStringLiteral(")"));
    lblAccountStatus->setText(status);
    SetBusy(false);
    // Focus goes to the passphrase when unlocking is needed. With plans, the wizard moves straight
    // to the plan page with the first row selected. Otherwise it goes to the account button, the
    // only way on from here.
    if (pnlUnlock->isVisible()) {
        edtPassphrase->setFocus();
    } else if (FSignedIn && !FPlans.empty()) {
        ShowPage(PagePlan);
        ListViewPlans->setCurrentItem(ListViewPlans->topLevelItem(0));
        ListViewPlans->setFocus();
    } else {
        btnChangeAccount->setFocus();
    }
}

void TRestoreWizard::ChangeAccountClick() {
    if (FBusy)
        return;
    // Only when the login dialog returns true are the session and the lists dropped and reloaded.
    if (!TAccountLoginForm::Execute())
        return;
    FRestore.reset(); // a new engine for the new account's Drive
    Start();
}

void TRestoreWizard::UnlockClick() {
    if (FBusy || edtPassphrase->text().isEmpty())
        return;
    // The passphrase is moved into a shared buffer and the field cleared at once, so the text box
    // does not keep it while the worker runs.
    auto passphrase = std::make_shared<std::string>(edtPassphrase->text().toStdString());
    edtPassphrase->clear();
    lblAccountStatus->setText(QStringLiteral("Hesabin anahtari aciliyor..."));
    SetBusy(true);
    struct TUnlockAnswer {
        bool Ok = false;
        std::string Message;
    };
    RunInBackground<TUnlockAnswer>(
        this,
        [passphrase]() {
            TUnlockAnswer answer;
            try {
                TActiveAccountEncryption encryption;
                answer.Ok = encryption.Encryption().Unlock(*passphrase, {}, answer.Message);
            } catch (const std::exception& e) {
                answer.Message = e.what();
            }
            // Overwrites the passphrase bytes whether the unlock succeeded, failed or threw,
            // before the buffer is released.
            OPENSSL_cleanse(passphrase->data(), passphrase->size());
            return answer;
        },
        [this](TUnlockAnswer answer) {
            if (answer.Ok) {
                // The engine reads the key when it is made: a new one for the opened backups.
                FRestore.reset();
                Start();
                return;
            }
            // On failure the status shows the reason and the user stays on the account page with
            // the field focused to try again.
            lblAccountStatus->setText(QStringLiteral("Anahtar acilamadi: ") + Q(answer.Message));
            SetBusy(false);
            edtPassphrase->setFocus();
        });
}

const TRestorePlan* TRestoreWizard::SelectedPlan() const {
    // Row numbers map onto FPlans because PlansLoaded fills the list in FPlans order. A current
    // item that is not selected counts as no plan.
    const int row = ListViewPlans->indexOfTopLevelItem(ListViewPlans->currentItem());
    if (row < 0 || row >= static_cast<int>(FPlans.size()) || !ListViewPlans->currentItem()->isSelected())
        return nullptr;
    return &FPlans[row];
}

void TRestoreWizard::PlanSelectionChanged() {
    const TRestorePlan* plan = SelectedPlan();
    // The RAR password is asked for only for database plans with encrypted archives. Test restore
    // is hidden for folder plans, but shown while no plan is selected.
    const bool password = plan && !IsFolderPlan(plan->Plan) && PlanHasEncryptedRar(*plan);
    lblVerifyPassword->setVisible(password);
    edtVerifyPassword->setVisible(password);
    btnVerify->setVisible(plan == nullptr || !IsFolderPlan(plan->Plan));
    UpdateButtons();
}

// ---- backups and restore points ----------------------------------------------------------------

void TRestoreWizard::LoadBackups() {
    const TRestorePlan* plan = SelectedPlan();
    // Without a plan or a session nothing is read, and Next stays where it was.
    if (!plan || !FRestore)
        return;
    SetBusy(true);
    lblAccountStatus->setText(QString());
    std::shared_ptr<TRestoreSession> restore = FRestore;
    // The plan is copied, so the worker reads no member of the window.
    TRestorePlan chosen = *plan;
    RunInBackground<TBackupsAnswer>(
        this,
        [restore, chosen]() {
            TBackupsAnswer answer;
            answer.Ok = restore->Core().ListBackups(chosen, answer.Backups, answer.Message);
            return answer;
        },
        [this](TBackupsAnswer answer) {
            BackupsLoaded(answer.Ok, answer.Message, std::move(answer.Backups));
        });
}

void TRestoreWizard::BackupsLoaded(bool ok, const std::string& message, std::vector<TRestoreBackup> backups) {
    SetBusy(false);
    // A failed read or an empty list shows a warning and keeps the user on the plan page; the
    // previous backup list is left as it was.
    if (!ok || backups.empty()) {
        ShowWarning(this,
                    Q(message.empty() ? std::string("Bu planin Drive'da yedegi bulunamadi.") : message));
        return;
    }
    const TRestorePlan* plan = SelectedPlan();
    FBackups = std::move(backups);
    FPoints.clear();
    // -1 marks the points as read for no combo index, so SelectedPoint returns null until
    // PointsLoaded fills them.
    FPointsBackup = -1;
    ListViewPoints->clear();
    TreeFolders->clear();
    const bool folder = plan && IsFolderPlan(plan->Plan);
    lblBackupPlan->setText(QStringLiteral("Plan: ") + (plan ? Q(plan->Plan.Name) : QString()));
    // Folder plans have one backup and no restore points, so the combo and the point list are
    // hidden and the folder tree is shown in their place.
    for (QWidget* w : std::initializer_list<QWidget*>{lblBackup, cmbBackup, lblPoints, ListViewPoints})
        w->setVisible(!folder);
    lblFolders->setVisible(folder);
    TreeFolders->setVisible(folder);
    if (folder) {
        auto* root = new QTreeWidgetItem(TreeFolders, {QStringLiteral("(tum agac)")});
        root->setData(0, Qt::UserRole, QString());
        // Maps each folder path to its tree item, with the empty path as the root. itemFor creates
        // missing parents recursively: "a/b/c" creates "a", then "a/b", then "a/b/c", each only
        // once however many files share it.
        std::map<QString, QTreeWidgetItem*> items{{QString(), root}};
        std::function<QTreeWidgetItem*(const QString&)> itemFor =
            [&](const QString& path) -> QTreeWidgetItem* {
            if (auto found = items.find(path); found != items.end())
                return found->second;
            const int slash = path.lastIndexOf(QLatin1Char('/'));
            QTreeWidgetItem* parent = itemFor(slash < 0 ? QString() : path.left(slash));
            auto* item = new QTreeWidgetItem(parent, {slash < 0 ? path : path.mid(slash + 1)});
            item->setData(0, Qt::UserRole, path);
            items[path] = item;
            return item;
        };
        // The tree is built from the first backup's files only; files at the top level map to the
        // root.
        for (const auto& f : FBackups.front().Files)
            itemFor(FolderOf(f.RelativePath));
        TreeFolders->sortItems(0, Qt::AscendingOrder);
        TreeFolders->expandAll();
        // Selecting the root sets the subfolder to empty (the whole tree), through
        // FolderTreeChanged.
        TreeFolders->setCurrentItem(root);
        lblBackupStatus->setText(QString::number(static_cast<int>(FBackups.front().Files.size())) +
                                 QStringLiteral(" dosya. Zaman ve hedef bir sonraki adimda secilir."));
        ShowPage(PageBackup);
        TreeFolders->setFocus();
        return;
    }
    {
        // Blocks signals while the combo is refilled, so clearing and adding items do not start a
        // point read for each index. BackupChanged is then called once, after the page is shown.
        const QSignalBlocker block(cmbBackup);
        cmbBackup->clear();
        for (const auto& b : FBackups) {
            QString text = Q(b.Label) + QStringLiteral("  (") + KindText(b.Kind);
            if (b.IsRar)
                text += b.RarEncrypted ? QStringLiteral(", RAR sifreli") : QStringLiteral(", RAR");
            text += QStringLiteral(")");
            cmbBackup->addItem(text);
        }
        cmbBackup->setCurrentIndex(0);
    }
    ShowPage(PageBackup);
    BackupChanged();
    cmbBackup->setFocus();
}

const TRestoreBackup* TRestoreWizard::SelectedBackup() const {
    if (FBackups.empty())
        return nullptr;
    // For a folder plan the backup is always the first one; the hidden combo is not consulted.
    if (SelectedIsFolder())
        return &FBackups.front();
    const int i = cmbBackup->currentIndex();
    return i >= 0 && i < static_cast<int>(FBackups.size()) ? &FBackups[i] : nullptr;
}

bool TRestoreWizard::SelectedIsFolder() const {
    return !FBackups.empty() && FBackups.front().Kind == "folder";
}

const TRestorePoint* TRestoreWizard::SelectedPoint() const {
    // Points count only for the combo index they were read for. After the backup changes, no point
    // is selected until the new answer arrives.
    if (FPointsBackup != cmbBackup->currentIndex())
        return nullptr;
    QTreeWidgetItem* item = ListViewPoints->currentItem();
    const int row = ListViewPoints->indexOfTopLevelItem(item);
    if (row < 0 || row >= static_cast<int>(FPoints.size()) || !item->isSelected())
        return nullptr;
    return &FPoints[row];
}

void TRestoreWizard::BackupChanged() {
    const TRestoreBackup* backup = SelectedBackup();
    FPoints.clear();
    FPointsBackup = -1;
    ListViewPoints->clear();
    // Folder plans and a missing session have no points to read; only the buttons are brought up
    // to date.
    if (!backup || SelectedIsFolder() || !FRestore) {
        UpdateButtons();
        return;
    }
    lblBackupStatus->setText(QStringLiteral("Geri yukleme noktalari okunuyor..."));
    SetBusy(true);
    std::shared_ptr<TRestoreSession> restore = FRestore;
    // The index is captured so that PointsLoaded can tell whether the answer still belongs to the
    // chosen backup.
    const int index = cmbBackup->currentIndex();
    TRestoreBackup chosen = *backup;
    RunInBackground<TPointsAnswer>(
        this,
        [restore, chosen]() {
            TPointsAnswer answer;
            answer.Ok = restore->Core().ListRestorePoints(chosen, answer.Points, answer.Message);
            return answer;
        },
        [this, index](TPointsAnswer answer) {
            PointsLoaded(index, answer.Ok, answer.Message, std::move(answer.Points));
        });
}

void TRestoreWizard::PointsLoaded(int backupIndex, bool ok, const std::string& message,
                                  std::vector<TRestorePoint> points) {
    // The busy state ends before the stale-answer check, so an answer that is ignored still
    // re-enables the page.
    SetBusy(false);
    if (backupIndex != cmbBackup->currentIndex())
        return; // another backup was chosen meanwhile; its own answer follows
    // On failure the list is emptied, but FPointsBackup is still set, so the failure is recorded
    // for this backup and no older point stays selectable.
    FPoints = ok ? std::move(points) : std::vector<TRestorePoint>{};
    FPointsBackup = backupIndex;
    ListViewPoints->clear();
    for (const auto& p : FPoints)
        new QTreeWidgetItem(
            ListViewPoints,
            {Q(p.Label), QString::number(static_cast<int>(p.Pieces.size() + p.DiffPieces.size()))});
    if (!ok)
        lblBackupStatus->setText(QStringLiteral("Geri yukleme noktalari okunamadi: ") + Q(message));
    else if (FPoints.empty())
        lblBackupStatus->setText(QStringLiteral("Bu yedegin geri yukleme noktasi yok.") +
                                 (message.empty() ? QString() : QStringLiteral("\n") + Q(message)));
    else
        // A line of its own for the points left out, so the user knows why a date is missing.
        lblBackupStatus->setText(QString::number(static_cast<int>(FPoints.size())) +
                                 QStringLiteral(" geri yukleme noktasi; en yenisi secili.") +
                                 (message.empty() ? QString() : QStringLiteral("\n") + Q(message)));
    // ChooseRestorePoint is asked for index 0. When it returns a negative index nothing is
    // selected, and Next stays disabled.
    const int newest = ChooseRestorePoint(FPoints, 0);
    if (newest >= 0)
        ListViewPoints->setCurrentItem(ListViewPoints->topLevelItem(newest));
    UpdateButtons();
}

void TRestoreWizard::FolderTreeChanged() {
    if (QTreeWidgetItem* item = TreeFolders->currentItem())
        edtSubFolder->setText(item->data(0, Qt::UserRole).toString());
    UpdateButtons();
}

// ---- target ------------------------------------------------------------------------------------

void TRestoreWizard::PrepareTarget() {
    const TRestorePlan* plan = SelectedPlan();
    const TRestoreBackup* backup = SelectedBackup();
    if (!plan || !backup)
        return;
    const bool folder = SelectedIsFolder();
    // Exactly one of these is true for a database backup whose kind is "firebird" or "sql"; a
    // folder backup shows the folder fields instead.
    const bool firebird = !folder && backup->Kind == "firebird";
    const bool sql = !folder && backup->Kind == "sql";
    for (QWidget* w : std::initializer_list<QWidget*>{lblTargetFile, edtTargetFile, btnBrowseTargetFile})
        w->setVisible(firebird);
    lblTargetDatabase->setVisible(sql);
    edtTargetDatabase->setVisible(sql);
    chkReplace->setVisible(!folder);
    for (QWidget* w :
         std::initializer_list<QWidget*>{lblTargetFolder, edtTargetFolder, btnBrowseTargetFolder,
                                         lblSubFolder, edtSubFolder, chkAsOf, dtAsOf, lblFolderNote})
        w->setVisible(folder);
    lblRarPassword->setVisible(!folder && backup->IsRar);
    edtRarPassword->setVisible(!folder && backup->IsRar);
    QString summary = QStringLiteral("Plan: ") + Q(plan->Plan.Name);
    if (folder) {
        summary += QStringLiteral("\nKlasor plani: ") + Q(plan->Plan.SourceFolder);
    } else {
        summary += QStringLiteral("\nYedek: ") + Q(backup->Label);
        if (const TRestorePoint* point = SelectedPoint())
            summary += QStringLiteral("\nGeri yukleme noktasi: ") + Q(point->Label);
    }
    lblTargetSummary->setText(summary);
    if (sql && edtTargetDatabase->text().trimmed().isEmpty() && !backup->DatabaseName.empty())
        edtTargetDatabase->setText(Q(backup->DatabaseName) + QStringLiteral("_Geri"));
    chkReplace->setText(
        sql ? QStringLiteral("&Var olan veritabanini degistir (once onay istenir)")
            : QStringLiteral("&Var olan dosyayi degistir (eski dosya kenara alinir, once onay istenir)"));
    // While no as-of time is chosen, the picker is reset to now each time the page opens, so
    // checking the box later starts from the present.
    if (!chkAsOf->isChecked())
        dtAsOf->setDateTime(QDateTime::currentDateTime());
    if (firebird)
        edtTargetFile->setFocus();
    else if (sql)
        edtTargetDatabase->setFocus();
    else
        edtTargetFolder->setFocus();
}

void TRestoreWizard::BrowseTargetFileClick() {
    // The new file does not exist yet: a folder is chosen and the file name kept (or proposed
    // from the plan's database, never its own name, so that the picked folder alone cannot
    // point at the live database).
    const QString typed = edtTargetFile->text().trimmed();
    // The folder dialog starts in the folder of the typed path. An empty field leaves the start to
    // PickExistingFolder.
    const QString start = typed.isEmpty() ? QString() : QFileInfo(typed).absolutePath();
    const QString folder =
        PickExistingFolder(this, QStringLiteral("Yeni veritabani dosyasinin klasoru"), start);
    if (folder.isEmpty())
        return;
    QString name = typed.isEmpty() ? QString() : QFileInfo(typed).fileName();
    if (name.isEmpty()) {
        const TRestorePlan* plan = SelectedPlan();
        const QFileInfo source(plan ? Q(plan->Plan.DatabaseName) : QString());
        // The proposed name comes from the plan's database: "/data/SATIS.FDB" gives
        // "SATIS_GERI.FDB", and an empty name gives "GERI_GERI.FDB". The suffix keeps it from
        // equalling the source file's name.
        name = (source.completeBaseName().isEmpty() ? QStringLiteral("GERI") : source.completeBaseName()) +
               QStringLiteral("_GERI.FDB");
    }
    edtTargetFile->setText(QDir(folder).filePath(name));
}

void TRestoreWizard::BrowseTargetFolderClick() {
    const QString picked =
        PickExistingFolder(this, QStringLiteral("Geri yukleme klasoru"), edtTargetFolder->text().trimmed());
    if (!picked.isEmpty())
        edtTargetFolder->setText(picked);
}

// Checks what was typed and asks for the replace explicitly; false keeps the user on the page.
bool TRestoreWizard::ConfirmTarget() {
    const TRestoreBackup* backup = SelectedBackup();
    if (!backup)
        return false;
    // Shows the warning, focuses the field to correct and always returns false, so each check can
    // end with "return refuse(...)".
    auto refuse = [this](QWidget* field, const QString& text) {
        ShowWarning(this, text);
        field->setFocus();
        return false;
    };
    if (SelectedIsFolder()) {
        const QString folder = edtTargetFolder->text().trimmed();
        if (folder.isEmpty())
            return refuse(edtTargetFolder, QStringLiteral("Geri yukleme klasorunu secin."));
        if (QDir::isRelativePath(folder))
            return refuse(edtTargetFolder, QStringLiteral("Hedef klasor tam yol olmali: ") + folder);
        // A folder that does not exist yet is accepted; only an existing non-folder is refused.
        if (QFileInfo(folder).exists() && !QFileInfo(folder).isDir())
            return refuse(edtTargetFolder, QStringLiteral("Hedef bir klasor degil: ") + folder);
        return true;
    }
    if (backup->Kind == "firebird") {
        const QString file = edtTargetFile->text().trimmed();
        if (file.isEmpty())
            return refuse(edtTargetFile, QStringLiteral("Yeni veritabani dosyasinin yolunu yazin."));
        if (QDir::isRelativePath(file))
            return refuse(edtTargetFile, QStringLiteral("Hedef dosya tam yol olmali: ") + file);
        const QFileInfo info(file);
        if (info.exists() && info.isDir())
            return refuse(edtTargetFile, QStringLiteral("Hedef bir klasor, dosya degil: ") + file);
        // An existing file is refused unless replacing is checked, and even then the user must
        // confirm. A new file goes through without a question.
        if (info.exists() && !chkReplace->isChecked())
            return refuse(edtTargetFile,
                          QStringLiteral("Hedef veritabani dosyasi zaten var, ustune yazilmaz:\r\n") + file +
                              QStringLiteral("\r\nDegistirmek icin \"Var olan dosyayi degistir\" secenegini "
                                             "isaretleyin ya da yeni bir dosya adi yazin."));
        if (info.exists() &&
            !AskYesNo(this,
                      QStringLiteral("Var olan veritabani dosyasi degistirilecek:\r\n") + file +
                          QStringLiteral("\r\nEski dosya ayni klasorde kenara alinir. Devam edilsin mi?")))
            return false;
    } else {
        const QString name = edtTargetDatabase->text().trimmed();
        if (name.isEmpty())
            return refuse(edtTargetDatabase, QStringLiteral("Hedef veritabani adini yazin."));
        // For SQL the wizard does not check whether the database exists on the server. It only
        // asks for confirmation when replacing is checked.
        if (chkReplace->isChecked() &&
            !AskYesNo(this,
                      QStringLiteral("Sunucuda \"") + name +
                          QStringLiteral("\" veritabani varsa yedekle degistirilecek. Devam edilsin mi?")))
            return false;
    }
    // Only database backups reach this check, because the folder branch has already returned.
    if (backup->IsRar && backup->RarEncrypted && edtRarPassword->text().isEmpty())
        return refuse(edtRarPassword, QStringLiteral("Sifreli RAR arsivi icin sifreyi yazin."));
    return true;
}

// ---- running -----------------------------------------------------------------------------------

TRestoreProgress TRestoreWizard::MakeProgress() {
    struct TSent {
        std::string Phase;
        int Permille = -2;
    };
    // Shared by every copy of the callback. Permille starts at -2, a value never computed from
    // non-negative counts, so the first call always posts.
    auto sent = std::make_shared<TSent>();
    std::shared_ptr<std::atomic<bool>> cancel = FCancel;
    QPointer<QObject> guard(this);
    TRestoreWizard* self = this;
    // Called on the worker; only changes the window can show go to it.
    return [sent, cancel, guard, self](const std::string& phase, int64_t done, int64_t total) {
        // Posts to the window only when the phase or the permille changes. For example, done 250
        // of total 1000 is 250, and further calls at 250 post nothing. An unknown total gives -1.
        const int permille = total > 0 ? static_cast<int>(done * 1000 / total) : -1;
        if (phase != sent->Phase || permille != sent->Permille) {
            sent->Phase = phase;
            sent->Permille = permille;
            PostToWindow(guard, [self, phase, done, total] { self->SetProgress(phase, done, total); });
        }
        // Returns true until cancel is asked for, then false on every later call.
        return !cancel->load();
    };
}

void TRestoreWizard::SetProgress(const std::string& phase, int64_t done, int64_t total) {
    // After cancel, updates are dropped so the cancelling text set by CancelClick stays visible.
    if (!FRunning || FCancel->load())
        return; // the cancel text stays until the core answers
    lblPhase->setText(Q(phase) + QStringLiteral("..."));
    if (total > 0) {
        ProgressBar->setRange(0, 1000);
        ProgressBar->setValue(static_cast<int>(done * 1000 / total));
        // The percentage uses whole-number division: 999 of 1000 shows "%99".
        lblProgressDetail->setText(QStringLiteral("%") + QString::number(done * 100 / total) +
                                   QStringLiteral("  (") + QString::number(done) + QStringLiteral(" / ") +
                                   QString::number(total) + QStringLiteral(")"));
    } else {
        ProgressBar->setRange(0, 0); // unknown length: a moving bar
        lblProgressDetail->setText(QString());
    }
}

void TRestoreWizard::StartRestore() {
    const TRestorePlan* plan = SelectedPlan();
    const TRestoreBackup* backup = SelectedBackup();
    if (!plan || !backup || !FRestore)
        return;
    std::function<TRestoreResult()> work;
    std::shared_ptr<TRestoreSession> restore = FRestore;
    // A fresh flag for each run, so a cancel from an earlier run cannot stop this one.
    // MakeProgress below captures this new flag.
    FCancel = std::make_shared<std::atomic<bool>>(false);
    TRestoreProgress progress = MakeProgress();
    QString title;
    if (SelectedIsFolder()) {
        TFolderRestoreRequest request;
        request.Plan = *plan;
        request.SubFolder = S(edtSubFolder->text().trimmed());
        // 0 means no as-of time, so each file's newest version is restored.
        request.AsOf = chkAsOf->isChecked() ? ToDateTime(dtAsOf->dateTime()) : 0;
        request.TargetFolder = S(QDir::cleanPath(edtTargetFolder->text().trimmed()));
        title = QStringLiteral("Klasor geri yukleniyor: ") + Q(plan->Plan.Name) + QStringLiteral(" -> ") +
                Q(request.TargetFolder);
        LogInfoFmt("Geri yukleme basladi: %s -> %s", plan->Plan.Name.c_str(), request.TargetFolder.c_str());
        work = [restore, request, progress]() { return restore->Core().RestoreFolder(request, progress); };
    } else {
        const TRestorePoint* point = SelectedPoint();
        // A database restore without a point returns here, before any state or page changes.
        if (!point)
            return;
        TDatabaseRestoreRequest request;
        request.Plan = *plan;
        request.Backup = *backup;
        request.Point = *point;
        if (backup->Kind == "sql") {
            request.TargetDatabase = S(edtTargetDatabase->text().trimmed());
            request.ReplaceExisting = chkReplace->isChecked();
        } else {
            request.TargetPath = S(QDir::cleanPath(edtTargetFile->text().trimmed()));
            // Only an existing file the user agreed to replace; a file that appears meanwhile is refused.
            request.ReplaceExisting = chkReplace->isChecked() && QFileInfo::exists(Q(request.TargetPath));
        }
        // The password is copied into the request and the field cleared, so only the worker's
        // request keeps it.
        request.RarPassword = S(edtRarPassword->text());
        edtRarPassword->clear(); // the window keeps no password longer than it must
        // A file path for Firebird or a database name for SQL, used in the title and in the log
        // line.
        const std::string target = request.TargetPath.empty() ? request.TargetDatabase : request.TargetPath;
        title = QStringLiteral("Geri yukleniyor: ") + Q(backup->Label) + QStringLiteral(", ") +
                Q(point->Label) + QStringLiteral(" -> ") + Q(target);
        LogInfoFmt("Geri yukleme basladi: %s, %s, %s -> %s", plan->Plan.Name.c_str(), backup->Label.c_str(),
                   point->Label.c_str(), target.c_str());
        work = [restore, request, progress]() { return restore->Core().RestoreDatabase(request, progress); };
    }
    // Set before the run so that OperationDone picks the restore texts, not the test restore
    // texts.
    FVerifying = false;
    FRunning = true;
    lblProgressTitle->setText(title);
    lblPhase->setText(QStringLiteral("Basliyor..."));
    ProgressBar->setRange(0, 0);
    lblProgressDetail->clear();
    ShowPage(PageProgress);
    // SetBusy comes after ShowPage, so UpdateButtons sees the progress page and keeps it enabled
    // while the other buttons are disabled.
    SetBusy(true);
    btnCancel->setFocus();
    RunInBackground<TRestoreResult>(this, std::move(work),
                                    [this](TRestoreResult result) { OperationDone(result); });
}

void TRestoreWizard::VerifyClick() {
    const TRestorePlan* plan = SelectedPlan();
    if (!plan || FBusy || !FRestore)
        return;
    // A password is required only while the field is visible, which PlanSelectionChanged limits to
    // plans with encrypted RAR archives.
    const std::string password = S(edtVerifyPassword->text());
    if (edtVerifyPassword->isVisible() && password.empty()) {
        ShowWarning(this, QStringLiteral("Sifreli RAR arsivleri icin sifreyi yazin."));
        edtVerifyPassword->setFocus();
        return;
    }
    edtVerifyPassword->clear();
    std::shared_ptr<TRestoreSession> restore = FRestore;
    FCancel = std::make_shared<std::atomic<bool>>(false);
    TRestoreProgress progress = MakeProgress();
    TRestorePlan chosen = *plan;
    FVerifying = true;
    FRunning = true;
    lblProgressTitle->setText(QStringLiteral("Test restore: ") + Q(plan->Plan.Name));
    lblPhase->setText(QStringLiteral("Basliyor..."));
    ProgressBar->setRange(0, 0);
    lblProgressDetail->clear();
    ShowPage(PageProgress);
    SetBusy(true);
    btnCancel->setFocus();
    RunInBackground<TRestoreResult>(
        this,
        [restore, chosen, password, progress]() {
            // The worker runs on copies of the session, plan, password and progress callback, so
            // nothing in the window is read while it works.
            return restore->Core().VerifyPlan(chosen, password, progress);
        },
        [this](TRestoreResult result) { OperationDone(result); });
}

void TRestoreWizard::OperationDone(const TRestoreResult& result) {
    // FRunning is cleared before SetBusy, so UpdateButtons enables Cancel again.
    FRunning = false;
    SetBusy(false);
    // When closing was asked for during the run, the dialog closes through QDialog::reject. The
    // override would only cancel again.
    if (FCloseWhenDone) {
        QDialog::reject();
        return;
    }
    QString title;
    if (FVerifying)
        title = result.Cancelled ? QStringLiteral("Test restore iptal edildi.")
                : result.Success ? QStringLiteral("Test restore basarili.")
                                 : QStringLiteral("Test restore basarisiz.");
    else
        title = result.Cancelled
                    ? QStringLiteral("Geri yukleme iptal edildi; yarim kalan hicbir sey birakilmadi.")
                : result.Success ? QStringLiteral("Geri yukleme tamamlandi.")
                                 : QStringLiteral("Geri yukleme basarisiz.");
    lblResultTitle->setText(title);
    lblResult->setText(Q(result.Message));
    ShowPage(PageResult);
    btnCancel->setFocus();
}

// ---- buttons -----------------------------------------------------------------------------------

void TRestoreWizard::BackClick() {
    if (FBusy)
        return;
    switch (CurrentPage()) {
    case PagePlan:
        ShowPage(PageAccount);
        break;
    case PageBackup:
        ShowPage(PagePlan);
        break;
    case PageTarget:
        ShowPage(PageBackup);
        break;
    default:
        break;
    }
}

void TRestoreWizard::NextClick() {
    // Guards calls that do not come from the button (a double click, a direct call) with the same
    // conditions that UpdateButtons applies to btnNext.
    if (FBusy || !btnNext->isEnabled())
        return;
    switch (CurrentPage()) {
    case PageAccount:
        ShowPage(PagePlan);
        break;
    case PagePlan:
        // The plan page does not switch pages itself; BackupsLoaded shows the backup page when the
        // list arrives.
        LoadBackups();
        break;
    case PageBackup:
        ShowPage(PageTarget);
        // The page is shown first so that PrepareTarget can give focus to a visible field.
        PrepareTarget();
        break;
    case PageTarget:
        if (ConfirmTarget())
            StartRestore();
        break;
    default:
        break;
    }
}

void TRestoreWizard::AgainClick() {
    // Starts again from the plan list when there is one. The backups, points and target fields are
    // kept until reloaded.
    ShowPage(FPlans.empty() ? PageAccount : PagePlan);
}

void TRestoreWizard::CancelClick() {
    // During a run, Cancel only raises the flag the progress callback reports. The page stays
    // until OperationDone gets the core's answer.
    if (FRunning) {
        FCancel->store(true);
        lblPhase->setText(QStringLiteral("Iptal ediliyor, yarim kalanlar siliniyor..."));
        UpdateButtons();
        return;
    }
    reject();
}

// Escape, the Cancel button and a window close all lead here. During a run, closing is remembered
// and the run cancelled; OperationDone closes the dialog when the core has stopped.
void TRestoreWizard::reject() {
    if (FRunning) {
        // The window stays until the core has stopped and removed what it made.
        FCloseWhenDone = true;
        CancelClick();
        return;
    }
    QDialog::reject();
}

void TRestoreWizard::closeEvent(QCloseEvent* event) {
    if (FRunning) {
        // The close is ignored while running and turned into a cancel that closes the dialog when
        // the run ends.
        event->ignore();
        reject();
        return;
    }
    QDialog::closeEvent(event);
}

} // namespace vaultrix
