/*
 * A tabbed settings window for cloud, MSSQL and Firebird backup settings, backup plans and the
 * backup service. The constructor builds five pages, fills them from the TAppConfig singleton and
 * lists plans through a TBackupPlanStore opened on the config folder. Slow work (connection tests,
 * plan runs, service queries and service operations) goes through RunBusy, which counts running
 * tasks in FBusy and keeps the OK button disabled until every task has finished. Plans are saved
 * or deleted at once, one at a time, by ID. OK writes only the cloud, SQL and Firebird settings,
 * and cancel skips that write, but a Firebird test has already stored its settings.
 */
#include "desktop/frmSettings.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cmath>

#include "app/uAppServices.h"
#include "desktop/uDesktopDialogs.h"
#include "desktop/uDesktopRun.h"
#include "desktop/uDesktopWindows.h"
#include "desktop/uDesktopWorker.h"
#include "engine/uCloudBackup.h"
#include "execution/uServiceManager.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "platform/uTextUtils.h"

namespace vaultrix {
namespace {

// Reads the literal as UTF-8, so non-ASCII text such as the cancel button's caption keeps its
// characters.
QString U(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Whitespace is trimmed before parsing, so " 45 " gives 45 and true. Text like "", "4.5" or a
// number outside int range gives false, and QString::toInt then leaves value at 0.
bool ReadInt(const QString& text, int& value) {
    bool ok = false;
    value = text.trimmed().toInt(&ok);
    return ok;
}

// Parse with a default: "" or "abc" gives fallback, "0" gives 0, so a zero that was typed in is
// kept.
int IntOr(const QString& text, int fallback) {
    int value = 0;
    return ReadInt(text, value) ? value : fallback;
}

// value counts days since 1899-12-30 midnight, with the fraction being part of a day. It becomes
// milliseconds rounded to the nearest one, so 1.5 gives 129600000 ms, which is 1899-12-31 12:00,
// then shown in the user's short locale format.
QString LocalDateTimeText(TDateTime value) {
    const QDateTime epoch(QDate(1899, 12, 30), QTime(0, 0));
    const QDateTime at = epoch.addMSecs(static_cast<qint64>(std::llround(value * 86400000.0)));
    return QLocale().toString(at, QLocale::ShortFormat);
}

// Object names let code and tests find a widget by name; every factory below sets one.
QLineEdit* NamedEdit(const char* name, const QString& text = QString()) {
    auto* edit = new QLineEdit(text);
    edit->setObjectName(QLatin1String(name));
    return edit;
}

// A masked edit used for each password and secret field on these pages.
QLineEdit* SecretEdit(const char* name) {
    QLineEdit* edit = NamedEdit(name);
    edit->setEchoMode(QLineEdit::Password);
    edit->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
    return edit;
}

// Auto-default is off so that Enter in an edit does not press whichever button last had focus.
QPushButton* NamedButton(const char* name, const QString& text) {
    auto* button = new QPushButton(text);
    button->setObjectName(QLatin1String(name));
    button->setAutoDefault(false);
    return button;
}

QCheckBox* NamedCheck(const char* name, const QString& text) {
    auto* check = new QCheckBox(text);
    check->setObjectName(QLatin1String(name));
    return check;
}

// With a buddy, the label's mnemonic moves focus to the field, and the field's accessible name is
// the label text without colons ("Plan Adi:" becomes "Plan Adi"). A later setAccessibleName on the
// field replaces that name.
QLabel* NamedLabel(const char* name, const QString& text, QWidget* buddy = nullptr) {
    auto* label = new QLabel(text);
    label->setObjectName(QLatin1String(name));
    if (buddy) {
        label->setBuddy(buddy);
        buddy->setAccessibleName(QString(text).remove(QLatin1Char(':')).trimmed());
    }
    return label;
}

QLabel* GreyNote(const char* name, const QString& text) {
    QLabel* label = NamedLabel(name, text);
    label->setStyleSheet(QStringLiteral("color: #808080;"));
    label->setWordWrap(true);
    return label;
}

// A label over its edit, the way every page lists its fields.
void AddField(QGridLayout* grid, int row, QLabel* label, QWidget* field, QWidget* extra = nullptr) {
    // Column 0 holds the label, column 1 the field, and column 2 the optional extra widget, such
    // as a browse button.
    grid->addWidget(label, row, 0);
    grid->addWidget(field, row, 1);
    if (extra)
        grid->addWidget(extra, row, 2);
}

} // namespace

// Each call of MakeRunnerDeps builds the app services again and keeps only the Runner, so every
// plan run gets its own runner dependencies.
TSettingsFormDeps DefaultSettingsFormDeps() {
    TSettingsFormDeps deps;
    deps.MakeRunnerDeps = [] { return MakeAppServices().Runner; };
    return deps;
}

// FConfig refers to the shared config instance. Nothing is written to it before OkClick, apart
// from the Firebird settings a Firebird test stores.
TSettingsForm::TSettingsForm(QWidget* parent, TSettingsFormDeps deps)
    : QDialog(parent), FDeps(std::move(deps)), FConfig(TAppConfig::Instance()) {
    setObjectName(QStringLiteral("SettingsForm"));
    setWindowTitle(QStringLiteral("Ayarlar"));
    setFixedSize(820, 640);
    QFont f = font();
    f.setPointSize(8);
    setFont(f);

    auto* outer = new QVBoxLayout(this);
    PageControl = new QTabWidget;
    PageControl->setObjectName(QStringLiteral("PageControl"));
    outer->addWidget(PageControl, 1);

    // The cloud page is filled straight after it is built. The other pages are filled once the
    // buttons and the plan store exist.
    BuildCloudPage();
    edClientID->setText(Q(FConfig.GetClientID()));
    edClientSecret->setText(Q(FConfig.GetClientSecret()));
    edRootFolderID->setText(Q(FConfig.GetRootFolderID()));
    edAuthPort->setText(QString::number(FConfig.GetAuthPort()));
    BuildSqlPage();
    BuildFirebirdPage();
    BuildPlanPage();
    BuildServicePage();
    // Made after the pages so that the keyboard reaches them after every page's controls.
    btnOK = NamedButton("btnOK", QStringLiteral("Tamam"));
    btnCancel = NamedButton("btnCancel", U("İptal"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    outer->addLayout(buttons);
    connect(btnOK, &QPushButton::clicked, this, [this] { OkClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { reject(); });
    // The store must exist before LoadPlans below, because LoadPlans reads through it.
    FPlanStore = std::make_unique<TBackupPlanStore>(FConfig.GetConfigDir());

    const TMSSQLBackupConfig sql = FConfig.GetMSSQLBackupConfig();
    // Kept so that SqlConfigFromPage can carry over the settings this page does not show.
    FStoredSql = sql;
    chkEnableBackup->setChecked(sql.Enabled);
    edServer->setText(Q(sql.Server));
    edUserName->setText(Q(sql.UserName));
    edPassword->setText(Q(sql.Password));
    edBackupDir->setText(Q(sql.BackupOutputDir));
    // Needed here because setChecked does not emit clicked, so the checkbox connection would leave
    // the fields in their built state.
    ApplySqlEnabledState();

    const TFirebirdBackupConfig fb = FConfig.GetFirebirdBackupConfig();
    chkEnableFirebird->setChecked(fb.Enabled);
    edFBServer->setText(Q(fb.Server));
    edFBPort->setText(QString::number(fb.Port));
    edFBUserName->setText(Q(fb.UserName));
    edFBPassword->setText(Q(fb.Password));
    edFBGBackPath->setText(Q(fb.GBackPath));
    edFBBackupDir->setText(Q(fb.BackupOutputDir));
    ApplyFirebirdEnabledState();

    LoadPlans();
    // Starts a background query. It needs btnOK and btnServiceRefresh, so it has to run after both
    // are built.
    RefreshServiceState();
}

TSettingsForm::~TSettingsForm() = default;

void TSettingsForm::BuildCloudPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("tsCloud"));
    auto* grid = new QGridLayout(page);
    edRootFolderID = NamedEdit("edRootFolderID");
    edAuthPort = NamedEdit("edAuthPort", QStringLiteral("8080"));
    edClientID = NamedEdit("edClientID");
    edClientSecret = SecretEdit("edClientSecret");
    AddField(grid, 0, NamedLabel("Label3", QStringLiteral("Root Folder ID:"), edRootFolderID),
             edRootFolderID);
    grid->addWidget(GreyNote("Label4", QStringLiteral("Bulut hesap yetkilendirmeleri Firebase Hesap Yonetimi "
                                                      "uygulamasindan merkezi olarak yonetilir.")),
                    1, 0, 1, 2);
    AddField(grid, 2, NamedLabel("LabelPort", QStringLiteral("Yetki Portu:"), edAuthPort), edAuthPort);
    // Sits in row 3 between the visible fields and the hidden client fields.
    btnOpenLog = NamedButton("btnOpenLog", QStringLiteral("Log Dosyasini Ac"));
    grid->addWidget(btnOpenLog, 3, 0);
    // Carried through unchanged: the accounts are managed centrally, not typed in here.
    QLabel* clientIdLabel = NamedLabel("lblClientID", QStringLiteral("Client ID:"), edClientID);
    QLabel* clientSecretLabel =
        NamedLabel("lblClientSecret", QStringLiteral("Client Secret:"), edClientSecret);
    AddField(grid, 4, clientIdLabel, edClientID);
    AddField(grid, 5, clientSecretLabel, edClientSecret);
    // Hidden, but still loaded in the constructor and written back by OkClick, so the stored ID
    // and secret pass through unchanged.
    for (QWidget* w :
         std::initializer_list<QWidget*>{clientIdLabel, clientSecretLabel, edClientID, edClientSecret})
        w->hide();
    // The empty stretch row below the last field keeps the rows packed at the top of the page.
    grid->setRowStretch(6, 1);
    grid->setColumnStretch(1, 1);
    PageControl->addTab(page, QStringLiteral("Bulut Yedekleme"));
    connect(btnOpenLog, &QPushButton::clicked, this, [this] { OpenLogClick(); });
}

void TSettingsForm::BuildSqlPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("tsSqlBackup"));
    auto* grid = new QGridLayout(page);
    chkEnableBackup = NamedCheck("chkEnableBackup", QStringLiteral("MSSQL backup ozelligini etkinlestir"));
    grid->addWidget(chkEnableBackup, 0, 0, 1, 2);
    grid->addWidget(GreyNote("lblBackupInfo", QStringLiteral("Buradaki baglanti bilgisi SQL Server'a BACKUP "
                                                             "DATABASE komutu gondermek icin kullanilir.")),
                    1, 0, 1, 2);
    edServer = NamedEdit("edServer");
    edUserName = NamedEdit("edUserName");
    edPassword = SecretEdit("edPassword");
    edBackupDir = NamedEdit("edBackupDir");
    AddField(grid, 2,
             NamedLabel("lblServer", QStringLiteral("SQL Server Adresi (Sunucu\\Instance)"), edServer),
             edServer);
    AddField(grid, 3, NamedLabel("lblUserName", QStringLiteral("Kullanici Adi (sa vb.)"), edUserName),
             edUserName);
    AddField(grid, 4, NamedLabel("lblPassword", QStringLiteral("Sifre"), edPassword), edPassword);
    AddField(grid, 5,
             NamedLabel("lblBackupDir", QStringLiteral("Varsayilan Yedekleme Klasoru (Sunucu Tarafi)"),
                        edBackupDir),
             edBackupDir);
    btnTestBackup = NamedButton("btnTestBackup", QStringLiteral("Baglantiyi Test Et"));
    grid->addWidget(btnTestBackup, 6, 1, Qt::AlignLeft);
    grid->setRowStretch(7, 1);
    grid->setColumnStretch(1, 1);
    PageControl->addTab(page, QStringLiteral("SQL Backup"));
    // clicked fires only for user toggles, and the constructor calls ApplySqlEnabledState itself.
    connect(chkEnableBackup, &QCheckBox::clicked, this, [this] { ApplySqlEnabledState(); });
    connect(btnTestBackup, &QPushButton::clicked, this, [this] { TestSqlClick(); });
}

void TSettingsForm::BuildFirebirdPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("tsFirebird"));
    auto* grid = new QGridLayout(page);
    chkEnableFirebird =
        NamedCheck("chkEnableFirebird", QStringLiteral("Firebird backup ozelligini etkinlestir"));
    grid->addWidget(chkEnableFirebird, 0, 0, 1, 3);
    grid->addWidget(GreyNote("lblFBInfo", QStringLiteral("gbak ile Firebird veritabani yedegi alir ve bulut "
                                                         "yedekleme alanina yukler.")),
                    1, 0, 1, 3);
    edFBServer = NamedEdit("edFBServer");
    // The placeholders match the values FirebirdConfigFromPage puts in when these fields are left
    // empty.
    edFBServer->setPlaceholderText(QStringLiteral("localhost"));
    // 3050 is also the value IntOr falls back to when the port text is not a number.
    edFBPort = NamedEdit("edFBPort", QStringLiteral("3050"));
    edFBUserName = NamedEdit("edFBUserName");
    edFBUserName->setPlaceholderText(QStringLiteral("SYSDBA"));
    edFBPassword = SecretEdit("edFBPassword");
    edFBGBackPath = NamedEdit("edFBGBackPath");
    edFBGBackPath->setPlaceholderText(QStringLiteral("/usr/bin/gbak"));
    btnBrowseFBGBackPath = NamedButton("btnBrowseFBGBackPath", QStringLiteral("Gozat..."));
    edFBBackupDir = NamedEdit("edFBBackupDir");
    AddField(grid, 2, NamedLabel("lblFBServer", QStringLiteral("Sunucu Adresi"), edFBServer), edFBServer);
    AddField(grid, 3, NamedLabel("lblFBPort", QStringLiteral("Port"), edFBPort), edFBPort);
    AddField(grid, 4, NamedLabel("lblFBUserName", QStringLiteral("Kullanici Adi"), edFBUserName),
             edFBUserName);
    AddField(grid, 5, NamedLabel("lblFBPassword", QStringLiteral("Sifre"), edFBPassword), edFBPassword);
    AddField(grid, 6,
             NamedLabel("lblFBGBackPath", QStringLiteral("gbak Yolu (bos birakilirsa otomatik aranir)"),
                        edFBGBackPath),
             edFBGBackPath, btnBrowseFBGBackPath);
    AddField(grid, 7,
             NamedLabel("lblFBBackupDir", QStringLiteral("Varsayilan Yedekleme Klasoru"), edFBBackupDir),
             edFBBackupDir);
    btnTestFirebird = NamedButton("btnTestFirebird", QStringLiteral("Baglantiyi Test Et"));
    grid->addWidget(btnTestFirebird, 8, 1, Qt::AlignLeft);
    grid->setRowStretch(9, 1);
    grid->setColumnStretch(1, 1);
    PageControl->addTab(page, QStringLiteral("Firebird Backup"));
    connect(chkEnableFirebird, &QCheckBox::clicked, this, [this] { ApplyFirebirdEnabledState(); });
    connect(btnBrowseFBGBackPath, &QPushButton::clicked, this, [this] { BrowseGBackClick(); });
    connect(btnTestFirebird, &QPushButton::clicked, this, [this] { TestFirebirdClick(); });
}

void TSettingsForm::BuildPlanPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("tsPlans"));
    auto* row = new QHBoxLayout(page);
    auto* left = new QVBoxLayout;
    lbPlans = new QListWidget;
    lbPlans->setObjectName(QStringLiteral("lbPlans"));
    lbPlans->setAccessibleName(QStringLiteral("Planlar"));
    btnNewPlan = NamedButton("btnNewPlan", QStringLiteral("Yeni SQL Yedekleme Plani Ekle"));
    btnDeletePlan = NamedButton("btnDeletePlan", QStringLiteral("Secili Plani Sil"));
    left->addWidget(lbPlans, 1);
    left->addWidget(btnNewPlan);
    left->addWidget(btnDeletePlan);
    // The list and the detail grid share the width in a 2:3 ratio.
    row->addLayout(left, 2);

    auto* grid = new QGridLayout;
    edPlanName = NamedEdit("edPlanName");
    edPlanDb = NamedEdit("edPlanDb");
    edPlanDrive = NamedEdit("edPlanDrive");
    edPlanInterval = NamedEdit("edPlanInterval");
    // The text reads 0, while ClearPlanFields later sets its own defaults for every plan field.
    edPlanRetention = NamedEdit("edPlanRetention", QStringLiteral("0"));
    lblPlanDb = NamedLabel("lblPlanDb", QStringLiteral("Veritaban Adi:"), edPlanDb);
    // Replaces the accessible name NamedLabel just gave, because this edit holds a source folder
    // for folder plans.
    edPlanDb->setAccessibleName(QStringLiteral("Veritaban Adi veya Kaynak Klasoru"));
    AddField(grid, 0, NamedLabel("lblPlanName", QStringLiteral("Plan Adi:"), edPlanName), edPlanName);
    AddField(grid, 1, lblPlanDb, edPlanDb);
    AddField(grid, 2, NamedLabel("lblPlanDrive", QStringLiteral("Bulut Alt Klasoru:"), edPlanDrive),
             edPlanDrive);
    AddField(grid, 3, NamedLabel("lblPlanInterval", QStringLiteral("Aralik (dk):"), edPlanInterval),
             edPlanInterval);
    AddField(grid, 4, NamedLabel("lblPlanRetention", QStringLiteral("Yerel saklama (gun):"), edPlanRetention),
             edPlanRetention);
    chkPlanEnabled = NamedCheck("chkPlanEnabled", QStringLiteral("Etkin"));
    chkPlanRunOnStart = NamedCheck("chkPlanRunOnStart", QStringLiteral("Servis acilisinda calistir"));
    chkPlanCompression = NamedCheck("chkPlanCompression", QStringLiteral("SQL Compression kullan"));
    chkPlanDeleteLocal = NamedCheck("chkPlanDeleteLocal", QStringLiteral("Yukleme sonrasi yereli sil"));
    grid->addWidget(chkPlanEnabled, 5, 1);
    grid->addWidget(chkPlanRunOnStart, 6, 1);
    grid->addWidget(chkPlanCompression, 7, 1);
    grid->addWidget(chkPlanDeleteLocal, 8, 1);
    btnSavePlan = NamedButton("btnSavePlan", QStringLiteral("Plani Kaydet"));
    btnRunPlan = NamedButton("btnRunPlan", QStringLiteral("Simdi Calistir"));
    auto* planButtons = new QHBoxLayout;
    planButtons->addWidget(btnSavePlan);
    planButtons->addWidget(btnRunPlan);
    planButtons->addStretch(1);
    grid->addLayout(planButtons, 9, 1);
    lblPlanLastRun = NamedLabel("lblPlanLastRun", QStringLiteral("Son calisma: -"));
    lblPlanLastStatus = NamedLabel("lblPlanLastStatus", QStringLiteral("Durum: -"));
    lblPlanLastFile = NamedLabel("lblPlanLastFile", QStringLiteral("Son dosya: -"));
    lblPlanLastFile->setWordWrap(true);
    grid->addWidget(lblPlanLastRun, 10, 0, 1, 2);
    grid->addWidget(lblPlanLastStatus, 11, 0, 1, 2);
    grid->addWidget(lblPlanLastFile, 12, 0, 1, 2);
    memPlanMessage = new QPlainTextEdit;
    memPlanMessage->setObjectName(QStringLiteral("memPlanMessage"));
    memPlanMessage->setReadOnly(true);
    memPlanMessage->setAccessibleName(QStringLiteral("Son mesaj"));
    // Tab moves on to the next control instead of typing a tab into this read-only box.
    memPlanMessage->setTabChangesFocus(true);
    // A fixed height of three text lines plus 12 pixels for the frame and margins.
    memPlanMessage->setFixedHeight(memPlanMessage->fontMetrics().lineSpacing() * 3 + 12);
    grid->addWidget(memPlanMessage, 13, 0, 1, 2);
    grid->setRowStretch(14, 1);
    grid->setColumnStretch(1, 1);
    row->addLayout(grid, 3);
    PageControl->addTab(page, QStringLiteral("Yedekleme Planlari"));

    // itemClicked also covers a click on the row that is already current, which reloads the fields
    // and drops unsaved edits; currentRowChanged covers keyboard moves.
    connect(lbPlans, &QListWidget::itemClicked, this, [this] { PlanListClicked(); });
    connect(lbPlans, &QListWidget::currentRowChanged, this, [this] { PlanListClicked(); });
    // Clearing sets the selection index to -1, so the next save creates a new plan instead of
    // changing the selected one.
    connect(btnNewPlan, &QPushButton::clicked, this, [this] {
        ClearPlanFields();
        edPlanName->setFocus();
    });
    connect(btnSavePlan, &QPushButton::clicked, this, [this] { SavePlanClick(); });
    connect(btnDeletePlan, &QPushButton::clicked, this, [this] { DeletePlanClick(); });
    connect(btnRunPlan, &QPushButton::clicked, this, [this] { RunPlanClick(); });
}

void TSettingsForm::BuildServicePage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("tsService"));
    auto* grid = new QGridLayout(page);
    lblServiceStatusValue = NamedLabel("lblServiceStatusValue", QStringLiteral("-"));
    QFont bold = lblServiceStatusValue->font();
    bold.setBold(true);
    lblServiceStatusValue->setFont(bold);
    grid->addWidget(
        NamedLabel("lblServiceStatusTitle", QStringLiteral("Servis Durumu:"), lblServiceStatusValue), 0, 0);
    grid->addWidget(lblServiceStatusValue, 0, 1);
    // Shows the service executable path from the default service control options, and the mouse
    // can select it for copying.
    QLabel* path = NamedLabel("lblServicePath", QStringLiteral("Servis dosyasi: ") +
                                                    Q(DefaultServiceControlOptions().ServiceExePath));
    path->setWordWrap(true);
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(path, 1, 0, 1, 2);
    btnServiceRefresh = NamedButton("btnServiceRefresh", QStringLiteral("Durumu Yenile"));
    btnServiceInstall = NamedButton("btnServiceInstall", QStringLiteral("Servisi Kur"));
    btnServiceUninstall = NamedButton("btnServiceUninstall", QStringLiteral("Servisi Kaldir"));
    btnServiceStart = NamedButton("btnServiceStart", QStringLiteral("Baslat"));
    btnServiceStop = NamedButton("btnServiceStop", QStringLiteral("Durdur"));
    auto* buttons = new QHBoxLayout;
    for (QPushButton* b :
         {btnServiceRefresh, btnServiceInstall, btnServiceUninstall, btnServiceStart, btnServiceStop})
        buttons->addWidget(b);
    buttons->addStretch(1);
    grid->addLayout(buttons, 2, 0, 1, 2);
    grid->setRowStretch(3, 1);
    grid->setColumnStretch(1, 1);
    PageControl->addTab(page, QStringLiteral("Servis"));
    connect(btnServiceRefresh, &QPushButton::clicked, this, [this] { RefreshServiceState(); });
    // Each operation is a free function filling a message; ServiceOperation runs it in the
    // background and refreshes the status afterwards.
    connect(btnServiceInstall, &QPushButton::clicked, this,
            [this] { ServiceOperation(btnServiceInstall, "Servis kuruldu: ", &InstallService); });
    connect(btnServiceUninstall, &QPushButton::clicked, this,
            [this] { ServiceOperation(btnServiceUninstall, "Servis kaldirildi: ", &UninstallService); });
    connect(btnServiceStart, &QPushButton::clicked, this,
            [this] { ServiceOperation(btnServiceStart, "Servis baslatildi: ", &StartBackupService); });
    connect(btnServiceStop, &QPushButton::clicked, this,
            [this] { ServiceOperation(btnServiceStop, "Servis durduruldu: ", &StopBackupService); });
}

void TSettingsForm::ApplySqlEnabledState() {
    const bool on = chkEnableBackup->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{edServer, edUserName, edPassword, edBackupDir})
        w->setEnabled(on);
    // The busy property keeps the test button disabled while its own test runs, even if the
    // checkbox is clicked again meanwhile.
    btnTestBackup->setEnabled(on && !btnTestBackup->property("busy").toBool());
}

void TSettingsForm::ApplyFirebirdEnabledState() {
    const bool on = chkEnableFirebird->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{edFBServer, edFBPort, edFBUserName, edFBPassword,
                                                      edFBGBackPath, edFBBackupDir, btnBrowseFBGBackPath})
        w->setEnabled(on);
    // Runs with each enable check toggle and again after every background task ends.
    btnTestFirebird->setEnabled(on && !btnTestFirebird->property("busy").toBool());
}

TMSSQLBackupConfig TSettingsForm::SqlConfigFromPage() const {
    // Start from the stored settings so that what this page does not show (connection
    // encryption, path mapping) is kept.
    TMSSQLBackupConfig config = FStoredSql;
    config.Enabled = chkEnableBackup->isChecked();
    // The server, user name and folder are trimmed, but the password is taken as typed, so leading
    // or trailing spaces stay part of it.
    config.Server = S(edServer->text().trimmed());
    config.UserName = S(edUserName->text().trimmed());
    config.Password = S(edPassword->text());
    config.BackupOutputDir = S(edBackupDir->text().trimmed());
    return config;
}

TFirebirdBackupConfig TSettingsForm::FirebirdConfigFromPage() const {
    // Starts from a default-constructed config, so every field not set below keeps its default
    // value and nothing stored is carried over.
    TFirebirdBackupConfig config;
    config.Enabled = chkEnableFirebird->isChecked();
    config.Server = S(edFBServer->text().trimmed());
    if (config.Server.empty())
        config.Server = "localhost";
    // A port that does not parse, such as "" or "30a0", becomes 3050; a parsed value is taken
    // without a range check.
    config.Port = IntOr(edFBPort->text(), 3050);
    config.UserName = S(edFBUserName->text().trimmed());
    if (config.UserName.empty())
        config.UserName = "SYSDBA";
    config.Password = S(edFBPassword->text());
    config.GBackPath = S(edFBGBackPath->text().trimmed());
    config.BackupOutputDir = S(edFBBackupDir->text().trimmed());
    return config;
}

// Every slow action runs through here. FBusy counts unfinished tasks: with a test and a plan run
// both running, the first to finish brings FBusy to 1, and OK stays disabled until the second
// finishes.
void TSettingsForm::RunBusy(QPushButton* button, std::function<bool(std::string&)> work,
                            std::function<void(bool, const std::string&)> done) {
    ++FBusy;
    // The flag lets ApplySqlEnabledState and ApplyFirebirdEnabledState keep this button disabled
    // while its task runs.
    button->setProperty("busy", true);
    button->setEnabled(false);
    btnOK->setEnabled(false);
    RunInBackground<TWorkAnswer>(
        this,
        [work = std::move(work)] {
            TWorkAnswer answer;
            // An exception from the work becomes a failed answer carrying its message, so done is
            // still called and the counter still goes down.
            try {
                answer.Ok = work(answer.Message);
            } catch (const std::exception& e) {
                answer.Ok = false;
                answer.Message = e.what();
            }
            return answer;
        },
        [this, button, done = std::move(done)](TWorkAnswer answer) {
            --FBusy;
            button->setProperty("busy", false);
            // Re-enabling here is unconditional. The two Apply calls after it disable the test
            // buttons again when their page's checkbox is off.
            button->setEnabled(true);
            btnOK->setEnabled(FBusy == 0);
            ApplySqlEnabledState();
            ApplyFirebirdEnabledState();
            done(answer.Ok, answer.Message);
        });
}

void TSettingsForm::TestSqlClick() {
    // Read on this thread and captured by value, so edits made while the test runs do not affect
    // it.
    const TMSSQLBackupConfig config = SqlConfigFromPage();
    RunBusy(
        btnTestBackup,
        [config](std::string& message) {
            // Tests the settings as they are shown on the page, not the stored ones.
            TCloudBackupService engine(config);
            return engine.TestConnection(message);
        },
        [this](bool ok, const std::string& message) {
            if (ok)
                ShowInformation(this, QStringLiteral("Baglanti basarili: ") + Q(message));
            else
                ShowError(this, QStringLiteral("Baglanti hatasi: ") + Q(message));
        });
}

void TSettingsForm::TestFirebirdClick() {
    // Stored before the test, so the tested settings stay even when the window is cancelled.
    // Storing protects the password, which takes long enough to belong on the worker too; "Tamam"
    // waits meanwhile, so the settings file has one writer at a time.
    const TFirebirdBackupConfig firebird = FirebirdConfigFromPage();
    // A pointer to the shared config is captured, so the worker writes the same instance that
    // OkClick writes later.
    TAppConfig* config = &FConfig;
    RunBusy(
        btnTestFirebird,
        [config, firebird](std::string& message) {
            config->SetFirebirdBackupConfig(firebird);
            // The engine is built from the stored MSSQL config, after this worker has stored the
            // page's Firebird settings.
            TCloudBackupService engine(config->GetMSSQLBackupConfig());
            return engine.TestFirebirdConnection(message);
        },
        [this](bool ok, const std::string& message) {
            if (ok)
                ShowInformation(this, QStringLiteral("Firebird baglanti basarili: ") + Q(message));
            else
                ShowError(this, QStringLiteral("Firebird baglanti hatasi: ") + Q(message));
        });
}

void TSettingsForm::BrowseGBackClick() {
    const QString current = edFBGBackPath->text().trimmed();
    // An empty field starts the picker in /usr/bin, and otherwise in the folder of the current
    // path.
    const QString start = current.isEmpty() ? QStringLiteral("/usr/bin") : QFileInfo(current).absolutePath();
    const QString chosen = PickExistingFile(this, QStringLiteral("gbak dosyasini secin"), start);
    // A cancelled picker returns an empty string, which leaves the field unchanged.
    if (!chosen.isEmpty())
        edFBGBackPath->setText(chosen);
}

void TSettingsForm::OpenLogClick() {
    // Handed to the desktop's opener as an argument, never through a shell.
    const QString path = Q(JoinPath(FConfig.GetConfigDir(), "log.txt"));
    // A failed start is only logged; no dialog is shown.
    if (!QProcess::startDetached(QStringLiteral("xdg-open"), {path}))
        LogWarnFmt("Log dosyasi acilamadi: %s", S(path).c_str());
}

// ---------------------------------------------------------------------------------------------
// Plans

void TSettingsForm::LoadPlans() {
    try {
        // The store reads afresh each time, so plans the service changed since the last load
        // appear here.
        FPlans = FPlanStore->LoadPlans();
    } catch (const std::exception& e) {
        // An unreadable file is no empty list: say so; saves refuse until it is mended.
        FPlans.clear();
        LogException("Plan listesi okunamadi", e);
        ShowError(this, QStringLiteral("Plan listesi okunamadi: ") + Q(e.what()));
    }
    // Blocks currentRowChanged while the list is rebuilt, so PlanListClicked does not run against
    // a half-filled list.
    const QSignalBlocker block(lbPlans);
    lbPlans->clear();
    for (const TBackupPlan& plan : FPlans)
        lbPlans->addItem(Q(plan.Name));
    // Each reload ends with no plan selected, including after a save or a delete.
    ClearPlanFields();
}

void TSettingsForm::ClearPlanFields() {
    // -1 means "no plan", which SavePlanClick reads as "create a new one".
    FSelectedPlanIndex = -1;
    {
        const QSignalBlocker block(lbPlans);
        lbPlans->setCurrentRow(-1);
        lbPlans->clearSelection();
    }
    lblPlanDb->setText(QStringLiteral("Veritaban Adi:"));
    edPlanName->clear();
    edPlanDb->clear();
    edPlanDrive->clear();
    // A new plan defaults to a 60-minute interval, no local retention and all four options on.
    edPlanInterval->setText(QStringLiteral("60"));
    edPlanRetention->setText(QStringLiteral("0"));
    for (QCheckBox* c : {chkPlanEnabled, chkPlanRunOnStart, chkPlanCompression, chkPlanDeleteLocal})
        c->setChecked(true);
    lblPlanLastRun->setText(QStringLiteral("Son calisma: -"));
    lblPlanLastStatus->setText(QStringLiteral("Durum: -"));
    lblPlanLastFile->setText(QStringLiteral("Son dosya: -"));
    memPlanMessage->clear();
}

// Returns null for -1 or any index beyond the list. The pointer is valid only until FPlans is
// replaced by the next LoadPlans.
const TBackupPlan* TSettingsForm::SelectedPlan() const {
    if (FSelectedPlanIndex < 0 || FSelectedPlanIndex >= static_cast<int>(FPlans.size()))
        return nullptr;
    return &FPlans[static_cast<size_t>(FSelectedPlanIndex)];
}

void TSettingsForm::PlanListClicked() {
    // currentRow is -1 once the list is cleared or empty, and that leads to ClearPlanFields below.
    FSelectedPlanIndex = lbPlans->currentRow();
    const TBackupPlan* plan = SelectedPlan();
    if (!plan) {
        ClearPlanFields();
        return;
    }
    edPlanName->setText(Q(plan->Name));
    // Folder plans and database plans share one edit. The label and the field follow the plan's
    // kind, and SavePlanClick writes the text back to the matching field.
    const bool folder = IsFolderPlan(*plan);
    lblPlanDb->setText(folder ? QStringLiteral("Kaynak Klasoru:") : QStringLiteral("Veritaban Adi:"));
    edPlanDb->setText(Q(folder ? plan->SourceFolder : plan->DatabaseName));
    edPlanDrive->setText(Q(plan->DriveSubFolder));
    edPlanInterval->setText(QString::number(plan->IntervalMinutes));
    edPlanRetention->setText(QString::number(plan->LocalBackupRetentionDays));
    chkPlanEnabled->setChecked(plan->Enabled);
    chkPlanRunOnStart->setChecked(plan->RunOnServiceStart);
    chkPlanCompression->setChecked(plan->UseCompression);
    chkPlanDeleteLocal->setChecked(plan->DeleteLocalAfterUpload);
    lblPlanLastRun->setText(QStringLiteral("Son calisma: ") +
                            (plan->LastRunAt > 0 ? LocalDateTimeText(plan->LastRunAt) : QStringLiteral("-")));
    lblPlanLastStatus->setText(QStringLiteral("Durum: ") +
                               (plan->LastStatus.empty() ? QStringLiteral("-") : Q(plan->LastStatus)));
    lblPlanLastFile->setText(QStringLiteral("Son dosya: ") +
                             (plan->LastBackupFile.empty() ? QStringLiteral("-") : Q(plan->LastBackupFile)));
    memPlanMessage->setPlainText(Q(plan->LastMessage));
}

void TSettingsForm::SavePlanClick() {
    TBackupPlan plan;
    if (const TBackupPlan* selected = SelectedPlan()) {
        // Copying the selected plan keeps every field this page does not show.
        plan = *selected;
    } else {
        // A new plan from this page is always of the "sql" type with a fresh ID.
        plan.ID = TBackupPlanStore::GeneratePlanID();
        plan.BackupType = "sql";
    }
    const bool folder = IsFolderPlan(plan);
    const QString name = edPlanName->text().trimmed();
    const QString db = edPlanDb->text().trimmed();
    int interval = 0;
    int retention = 0;
    QString error;
    // The checks run in order and only the first failure is shown. For example, with a name and a
    // database filled in, an interval of "0" or "abc" is reported before the retention is checked.
    if (name.isEmpty())
        error = QStringLiteral("Plan adi zorunlu.");
    else if (db.isEmpty())
        error = folder ? QStringLiteral("Kaynak klasor zorunlu.") : QStringLiteral("Veritaban adi zorunlu.");
    else if (!ReadInt(edPlanInterval->text(), interval) || interval <= 0)
        error = QStringLiteral("Aralik dakika degeri 0'dan buyuk olmali.");
    else if (!ReadInt(edPlanRetention->text(), retention) || retention < 0)
        error = QStringLiteral("Yerel saklama gun degeri 0 veya daha buyuk olmali.");
    if (!error.isEmpty()) {
        ShowInformation(this, error);
        return;
    }
    plan.Name = S(name);
    if (folder) {
        plan.SourceFolder = S(db);
        // Only the field that matches the plan's kind is set; the other is cleared.
        plan.DatabaseName.clear();
    } else {
        plan.DatabaseName = S(db);
        plan.SourceFolder.clear();
    }
    plan.DriveSubFolder = S(edPlanDrive->text().trimmed());
    plan.IntervalMinutes = interval;
    plan.LocalBackupRetentionDays = retention;
    plan.Enabled = chkPlanEnabled->isChecked();
    plan.RunOnServiceStart = chkPlanRunOnStart->isChecked();
    plan.UseCompression = chkPlanCompression->isChecked();
    plan.DeleteLocalAfterUpload = chkPlanDeleteLocal->isChecked();
    // A negative retry count, such as -1, is replaced by 2.
    if (plan.UploadRetryCount < 0)
        plan.UploadRetryCount = 2;
    // A plan with cleanup off and a failed-file retention of 0 gets cleanup on, 24 hours of
    // retention and Firebase history recording on. A plan that already has either setting keeps
    // it.
    if (!plan.CleanupFailedFiles && plan.FailedFileRetentionHours == 0) {
        plan.CleanupFailedFiles = true;
        plan.FailedFileRetentionHours = 24;
        plan.RecordBackupHistoryFirebase = true;
    }
    // Saved by its ID against a fresh read: a run status the service wrote meanwhile stays.
    try {
        FPlanStore->SavePlanByID(plan);
    } catch (const std::exception& e) {
        ShowError(this, Q(e.what()));
        return;
    }
    // Reloads so the list shows the stored state and any rename, which also clears the selection.
    LoadPlans();
    ShowInformation(this, QStringLiteral("Plan kaydedildi."));
}

void TSettingsForm::DeletePlanClick() {
    const TBackupPlan* selected = SelectedPlan();
    if (!selected)
        return;
    if (!AskYesNo(this, QStringLiteral("Secili plani silmek istediginize emin misiniz?")))
        return;
    try {
        // The ID is read before LoadPlans replaces FPlans and invalidates the pointer.
        FPlanStore->DeletePlanByID(selected->ID);
    } catch (const std::exception& e) {
        ShowError(this, Q(e.what()));
        return;
    }
    LoadPlans();
}

void TSettingsForm::RunPlanClick() {
    const TBackupPlan* selected = SelectedPlan();
    if (!selected)
        return;
    const std::string configDir = FConfig.GetConfigDir();
    // Without a factory, the runner gets default-constructed dependencies.
    TPlanRunnerDeps runnerDeps = FDeps.MakeRunnerDeps ? FDeps.MakeRunnerDeps() : TPlanRunnerDeps{};
    // The runner's per-plan lock refuses a second run of the same plan, wherever it started.
    RunBusy(
        btnRunPlan,
        [configDir, runnerDeps, id = selected->ID](std::string& message) {
            return RunPlanFromWindow(configDir, runnerDeps, id, message);
        },
        [this](bool ok, const std::string& message) {
            if (ok)
                ShowInformation(this, QStringLiteral("Yedekleme baslatildi: ") + Q(message));
            else
                ShowError(this, QStringLiteral("Hata: ") + Q(message));
        });
}

// ---------------------------------------------------------------------------------------------
// Service

void TSettingsForm::RefreshServiceState() {
    RunBusy(
        btnServiceRefresh,
        [](std::string& message) {
            // The state value itself is discarded; only the message is shown in the status label.
            TServiceState state = TServiceState::Unknown;
            return QueryServiceState(state, message);
        },
        [this](bool ok, const std::string& message) {
            lblServiceStatusValue->setText(ok ? Q(message) : QStringLiteral("Hata: ") + Q(message));
        });
}

void TSettingsForm::ServiceOperation(QPushButton* button, const char* successPrefix,
                                     bool (*operation)(std::string&)) {
    // The function pointer converts to the std::function RunBusy takes. The button stays disabled
    // until the operation returns.
    RunBusy(button, operation, [this, successPrefix](bool ok, const std::string& message) {
        if (ok)
            ShowInformation(this, QString::fromLatin1(successPrefix) + Q(message));
        else
            ShowError(this, QStringLiteral("Hata: ") + Q(message));
        // Runs after every operation, successful or not, so the label shows the state the
        // operation left behind.
        RefreshServiceState();
    });
}

void TSettingsForm::OkClick() {
    // The hidden client ID and secret fields are saved as they were loaded, because they cannot be
    // edited.
    FConfig.SetClientID(S(edClientID->text()));
    FConfig.SetClientSecret(S(edClientSecret->text()));
    FConfig.SetRootFolderID(S(edRootFolderID->text()));
    // A port text that does not parse is stored as 8080.
    FConfig.SetAuthPort(IntOr(edAuthPort->text(), 8080));
    FConfig.SetMSSQLBackupConfig(SqlConfigFromPage());
    FConfig.SetFirebirdBackupConfig(FirebirdConfigFromPage());
    // Plans are not written here, because each plan has already been saved through its own button.
    accept();
}

// The form lives on the stack, and exec blocks until the window is accepted or rejected.
void ExecuteSettings(QWidget* parent) {
    TSettingsForm form(parent);
    form.exec();
    WaitForWorkers(); // a test or run still under way finishes before the main window reloads
}

} // namespace vaultrix
