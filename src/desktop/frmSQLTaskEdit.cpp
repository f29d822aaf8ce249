/*
 * A modal editor that fills its controls from a TBackupPlan, lets the user change them and writes
 * them back into the same plan only after the input validates. One backup-type combo (SQL, folder,
 * Firebird) decides through ApplyBackupTypeState which controls are visible, enabled or cleared,
 * and ApplyScheduleState does the same for the schedule controls. For SQL plans the database list
 * is kept in two name lists, every name shown and every name selected, and the visible checklist
 * is rebuilt from them whenever the filter or the server listing changes, so a selection survives
 * filtering. The server listing runs on a worker and comes back through DatabasesListed. The
 * normal order is Execute: LoadPlan, exec, then SaveToPlan on acceptance.
 */
#include "desktop/frmSQLTaskEdit.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTime>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "desktop/uDesktopDialogs.h"
#include "desktop/uDesktopWindows.h"
#include "desktop/uDesktopWorker.h"
#include "engine/uCloudBackup.h"
#include "engine/uRevisionRetention.h"
#include "foundation/uAppConfig.h"

namespace vaultrix {
namespace {

// The values are the positions of the combo items added in BuildControls, so kTypeFirebird, 2, is
// the third item, "Firebird"; the three enums must stay in the same order as those addItems lists.
enum { kTypeSql = 0, kTypeFolder = 1, kTypeFirebird = 2 };
enum { kSchedulePeriodic = 0, kScheduleDaily = 1, kScheduleWeekly = 2 };
enum { kUnitMinutes = 0, kUnitHours = 1, kUnitDays = 2 };

// Literals that hold non-ASCII letters go through this, so their UTF-8 bytes become the right
// characters.
QString U(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Only ASCII letters are upper-cased, so that a Turkish dotted i never changes what matches.
QString AsciiUpper(const QString& text) {
    // Only a-z are shifted, e.g. "abc2026" becomes "ABC2026", while any other character, dotted or
    // dotless i included, is copied unchanged; the filter and every name are passed through this
    // same function, so both sides compare alike.
    QString result = text;
    for (QChar& c : result)
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            c = QChar(c.unicode() - 'a' + 'A');
    return result;
}

// Surrounding blanks are ignored, so " 42 " gives 42, while "", "4a" or a number too large for int
// give the fallback; callers pick the fallback that makes an empty field either a default or a
// failed check.
int IntOr(const QString& text, int fallback) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok ? value : fallback;
}

// Database names are compared without regard to case here, so "Sales" and "SALES" count as one
// name everywhere the selection is kept.
bool ContainsName(const QStringList& list, const QString& name) {
    return list.contains(name, Qt::CaseInsensitive);
}

// Keeps the list free of case-insensitive duplicates; the spelling added first is the one kept.
void AddName(QStringList& list, const QString& name) {
    if (!ContainsName(list, name))
        list.append(name);
}

// Walks from the end so removeAt never shifts an entry that has not yet been checked, and removes
// every case-insensitive match, not just the first.
void RemoveName(QStringList& list, const QString& name) {
    for (qsizetype i = list.size() - 1; i >= 0; --i)
        if (list[i].compare(name, Qt::CaseInsensitive) == 0)
            list.removeAt(i);
}

// Reads the ';'-joined form that GetSelectedDatabasesText writes: "a; b;;A" gives ["a", "b"],
// because blank pieces are dropped and the repeated "A" is seen as "a".
QStringList SplitNames(const QString& text) {
    QStringList names;
    for (const QString& piece : text.split(QLatin1Char(';'))) {
        const QString name = piece.trimmed();
        if (!name.isEmpty())
            AddName(names, name);
    }
    return names;
}

// Besides being the buddy, the edit gets the label text as its accessible name with every ':'
// removed and blanks trimmed, so "Name:" becomes "Name".
QLabel* BuddyLabel(const QString& text, QWidget* buddy) {
    auto* label = new QLabel(text);
    label->setBuddy(buddy);
    buddy->setAccessibleName(QString(text).remove(QLatin1Char(':')).trimmed());
    return label;
}

// The object names set by these helpers match the member names, so each control can be found by
// name.
QLineEdit* NamedEdit(const char* name, const QString& text = QString()) {
    auto* edit = new QLineEdit(text);
    edit->setObjectName(QLatin1String(name));
    return edit;
}

QCheckBox* NamedCheck(const char* name, const QString& text) {
    auto* check = new QCheckBox(text);
    check->setObjectName(QLatin1String(name));
    return check;
}

QLabel* NamedLabel(const char* name, const QString& text = QString()) {
    auto* label = new QLabel(text);
    label->setObjectName(QLatin1String(name));
    return label;
}

} // namespace

// The widgets exist only after BuildControls, so the combos can be set and the state methods run
// only after it.
TSQLTaskEditForm::TSQLTaskEditForm(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("SQLTaskEditForm"));
    setWindowTitle(QStringLiteral("Yedekleme Gorevi"));
    resize(1150, 950);
    setMinimumSize(1080, 900);
    setSizeGripEnabled(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setAutoFillBackground(true);
    QFont f = font();
    f.setPointSize(9);
    setFont(f);
    BuildControls();
    // After addItems both combos already sit at index 0, so these calls emit no change signal; the
    // two Apply calls below are what set the first enabled and visible state.
    cmbScheduleType->setCurrentIndex(kSchedulePeriodic);
    cmbBackupType->setCurrentIndex(kTypeSql);
    ApplyBackupTypeState();
    ApplyScheduleState();
}

void TSQLTaskEditForm::BuildControls() {
    // The dialog holds a scroll area with every group in it, and the Save and Cancel row below it,
    // outside the scrolling part.
    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("ScrollBox"));
    // With a resizable widget the content column follows the viewport width, and a scroll bar
    // appears only when the groups are taller than the window.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setAccessibleName(QStringLiteral("Yedekleme Gorevi"));
    auto* content = new QWidget;
    content->setAutoFillBackground(true);
    // The content widget takes the dialog's white palette, so the scrolled area keeps the same
    // background as the window.
    content->setPalette(palette());
    auto* column = new QVBoxLayout(content);
    column->setSpacing(12);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    // Header
    lblTitle = NamedLabel("lblTitle", QStringLiteral("Yedekleme Gorevi Olustur"));
    QFont titleFont = lblTitle->font();
    titleFont.setPointSize(15);
    titleFont.setBold(true);
    lblTitle->setFont(titleFont);
    lblHint = NamedLabel("lblHint", QStringLiteral("SQL veritabani veya klasor kaynagini secip zamanlama ve "
                                                   "bulut hedefini tek ekranda yonetin."));
    lblHint->setStyleSheet(QStringLiteral("color: #666666;"));
    lblHint->setWordWrap(true);
    column->addWidget(lblTitle);
    column->addWidget(lblHint);

    // 1. Task
    auto* grpTask = new QGroupBox(QStringLiteral("1. Gorev Bilgileri"));
    // Column 1 stretches, so the fields take the extra width while the captions keep their size.
    auto* taskGrid = new QGridLayout(grpTask);
    edtName = NamedEdit("edtName");
    cmbBackupType = new QComboBox;
    cmbBackupType->setObjectName(QStringLiteral("cmbBackupType"));
    cmbBackupType->addItems({QStringLiteral("SQL"), QStringLiteral("Klasor"), QStringLiteral("Firebird")});
    memDescription = new QPlainTextEdit;
    memDescription->setObjectName(QStringLiteral("memDescription"));
    memDescription->setTabChangesFocus(true);
    memDescription->setFixedHeight(60);
    taskGrid->addWidget(BuddyLabel(QStringLiteral("Gorev Adi"), edtName), 0, 0);
    taskGrid->addWidget(edtName, 0, 1);
    taskGrid->addWidget(BuddyLabel(QStringLiteral("Backup Turu"), cmbBackupType), 1, 0);
    taskGrid->addWidget(cmbBackupType, 1, 1);
    taskGrid->addWidget(BuddyLabel(QStringLiteral("Aciklama"), memDescription), 2, 0, Qt::AlignTop);
    taskGrid->addWidget(memDescription, 2, 1);
    taskGrid->setColumnStretch(1, 1);
    column->addWidget(grpTask);

    // 2. Local folder
    auto* grpFolder = new QGroupBox(QStringLiteral("2. Kaynak / Yerel Klasor"));
    auto* folderGrid = new QGridLayout(grpFolder);
    edtTempDir = NamedEdit("edtTempDir");
    lblTempDirInfo = NamedLabel("lblTempDirInfo");
    // The caption text of this label is set later by ApplyBackupTypeState, because the same edit
    // holds a temporary folder or a source folder depending on the type.
    lblTempDirInfo->setBuddy(edtTempDir);
    btnBrowse = new QPushButton(QStringLiteral("Gozat"));
    btnBrowse->setObjectName(QStringLiteral("btnBrowse"));
    folderGrid->addWidget(lblTempDirInfo, 0, 0, 1, 2);
    folderGrid->addWidget(edtTempDir, 1, 0);
    folderGrid->addWidget(btnBrowse, 1, 1);
    folderGrid->setColumnStretch(0, 1);
    column->addWidget(grpFolder);

    // 3. Source and target
    auto* grpSource = new QGroupBox(QStringLiteral("3. Kaynak ve Hedef"));
    auto* sourceRow = new QHBoxLayout(grpSource);
    auto* left = new QVBoxLayout;
    auto* right = new QGridLayout;
    // The source side gets three parts of the width and the cloud-target side two.
    sourceRow->addLayout(left, 3);
    sourceRow->addSpacing(16);
    sourceRow->addLayout(right, 2);

    edtDatabaseFilter = NamedEdit("edtDatabaseFilter");
    edtDatabaseFilter->setPlaceholderText(QStringLiteral("Listede ara (ornek: 2026)"));
    edtDatabaseFilter->setAccessibleName(QStringLiteral("Listede ara"));
    edtDatabaseFilter->setMinimumWidth(240);
    lblDataSource = NamedLabel("lblDataSource");
    lblDataSource->setWordWrap(true);
    auto* sourceHead = new QHBoxLayout;
    sourceHead->addWidget(lblDataSource, 1);
    sourceHead->addWidget(edtDatabaseFilter);
    left->addLayout(sourceHead);

    // The checklist and the single path edit share this column; ApplyBackupTypeState shows only
    // one of them, the edit for Firebird and the list otherwise.
    clbDatabases = new QListWidget;
    clbDatabases->setObjectName(QStringLiteral("clbDatabases"));
    clbDatabases->setMinimumWidth(450);
    clbDatabases->setFixedHeight(150);
    clbDatabases->setAccessibleName(QStringLiteral("Veritabanlari"));
    edtDatabase = NamedEdit("edtDatabase");
    edtDatabase->setAccessibleName(QStringLiteral("Firebird Veritabani Yolu veya Klasoru"));
    // This buddy is the SQL default; ApplyBackupTypeState moves it to edtDatabase for Firebird
    // plans.
    lblDataSource->setBuddy(clbDatabases);
    left->addWidget(clbDatabases);
    left->addWidget(edtDatabase);

    btnLoadDatabases = new QPushButton(QStringLiteral("DB Listele"));
    btnLoadDatabases->setObjectName(QStringLiteral("btnLoadDatabases"));
    btnSelectAllDatabases = new QPushButton(U("Görünenleri Seç"));
    btnSelectAllDatabases->setObjectName(QStringLiteral("btnSelectAllDatabases"));
    btnClearDatabases = new QPushButton(U("Görünenleri Kaldır"));
    btnClearDatabases->setObjectName(QStringLiteral("btnClearDatabases"));
    lblDatabaseSelection = NamedLabel("lblDatabaseSelection");
    lblDatabaseSelection->setStyleSheet(QStringLiteral("color: #666666;"));
    auto* listButtons = new QHBoxLayout;
    listButtons->addWidget(btnLoadDatabases);
    listButtons->addWidget(btnSelectAllDatabases);
    listButtons->addWidget(btnClearDatabases);
    // The selection label takes the remaining width of the button row; RefreshSelectionCounts
    // writes its text.
    listButtons->addWidget(lblDatabaseSelection, 1);
    left->addLayout(listButtons);
    chkAllDatabases =
        NamedCheck("chkAllDatabases",
                   U("Tüm Veritabanları (Sistem DB'leri Dahil, Yeni Eklenenler Otomatik Yedeklenir)"));
    chkCombineMultiDbArchive =
        NamedCheck("chkCombineMultiDbArchive",
                   U("Tüm Veritabanlarını TEK RAR Dosyasında Birleştir ve TEK Seferde Yükle"));
    left->addWidget(chkAllDatabases);
    left->addWidget(chkCombineMultiDbArchive);

    edtDriveFolder = NamedEdit("edtDriveFolder");
    edtReportEmails = NamedEdit("edtReportEmails");
    edtReportEmails->setPlaceholderText(QStringLiteral("muhasebe@ornek.com; it@ornek.com"));
    lblReportEmails = NamedLabel("lblReportEmails", QStringLiteral("Rapor Mail Alicilari"));
    lblReportEmails->setBuddy(edtReportEmails);
    edtReportEmails->setAccessibleName(lblReportEmails->text());
    right->addWidget(BuddyLabel(QStringLiteral("Bulut Alt Klasoru"), edtDriveFolder), 0, 0);
    right->addWidget(edtDriveFolder, 1, 0);
    right->addWidget(lblReportEmails, 2, 0);
    right->addWidget(edtReportEmails, 3, 0);
    // An empty stretching row below the e-mail field keeps the right-hand fields at the top of the
    // group.
    right->setRowStretch(4, 1);
    column->addWidget(grpSource);

    // 4. Options
    auto* grpOptions = new QGroupBox(U("4. İşlem Ayarları"));
    auto* options = new QGridLayout(grpOptions);
    chkEnabled = NamedCheck("chkEnabled", QStringLiteral("Etkin"));
    chkCompression = NamedCheck("chkCompression", U("SQL Sıkıştırma"));
    chkDifferential = NamedCheck("chkDifferential", QStringLiteral("Fark Yedek"));
    chkDeleteLocal = NamedCheck("chkDeleteLocal", QStringLiteral("Yereli Sil"));
    chkRarEncryption = NamedCheck("chkRarEncryption", U("RAR Sıfrele"));
    auto* checkRow = new QHBoxLayout;
    for (QCheckBox* c : {chkEnabled, chkCompression, chkDifferential, chkDeleteLocal, chkRarEncryption})
        checkRow->addWidget(c);
    checkRow->addStretch(1);
    // All five check boxes sit in one row that spans the four grid columns.
    options->addLayout(checkRow, 0, 0, 1, 4);

    edtFullInterval = NamedEdit("edtFullInterval", QStringLiteral("30"));
    lblFullInterval = NamedLabel("lblFullInterval", QStringLiteral("Tam Yedek Periyodu:"));
    lblFullInterval->setBuddy(edtFullInterval);
    edtFullInterval->setAccessibleName(QStringLiteral("Tam Yedek Periyodu"));
    cmbFullIntervalUnit = new QComboBox;
    cmbFullIntervalUnit->setObjectName(QStringLiteral("cmbFullIntervalUnit"));
    cmbFullIntervalUnit->addItems({QStringLiteral("Dakika"), QStringLiteral("Saat"), U("Gün")});
    // Days is the default unit; LoadPlan replaces it with the unit that divides the stored
    // minutes.
    cmbFullIntervalUnit->setCurrentIndex(kUnitDays);
    cmbFullIntervalUnit->setAccessibleName(QStringLiteral("Tam Yedek Periyodu birimi"));
    auto* intervalRow = new QHBoxLayout;
    intervalRow->addWidget(edtFullInterval);
    intervalRow->addWidget(cmbFullIntervalUnit);
    options->addWidget(lblFullInterval, 1, 0);
    options->addLayout(intervalRow, 1, 1);

    edtRarPassword = NamedEdit("edtRarPassword");
    edtRarPassword->setEchoMode(QLineEdit::Password);
    edtRarPassword->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
    lblRarPassword = NamedLabel("lblRarPassword", U("RAR Sıfresi"));
    lblRarPassword->setBuddy(edtRarPassword);
    edtRarPassword->setAccessibleName(lblRarPassword->text());
    options->addWidget(lblRarPassword, 1, 2);
    options->addWidget(edtRarPassword, 1, 3);

    // The default 1024 here is the same value LoadPlan shows when the plan holds a negative size.
    edtRarSplitMB = NamedEdit("edtRarSplitMB", QStringLiteral("1024"));
    lblRarSplitMB = NamedLabel("lblRarSplitMB", U("Parca Boyutu (MB, 0=Kapalı)"));
    lblRarSplitMB->setBuddy(edtRarSplitMB);
    edtRarSplitMB->setAccessibleName(lblRarSplitMB->text());
    options->addWidget(lblRarSplitMB, 2, 0);
    options->addWidget(edtRarSplitMB, 2, 1);

    edtUploadRetry = NamedEdit("edtUploadRetry");
    options->addWidget(BuddyLabel(QStringLiteral("Ek upload deneme sayisi"), edtUploadRetry), 2, 2);
    options->addWidget(edtUploadRetry, 2, 3);
    edtLocalRetention = NamedEdit("edtLocalRetention");
    options->addWidget(BuddyLabel(QStringLiteral("Yerel saklama (gun)"), edtLocalRetention), 3, 0);
    options->addWidget(edtLocalRetention, 3, 1);
    edtFailedRetention = NamedEdit("edtFailedRetention");
    options->addWidget(BuddyLabel(QStringLiteral("Temizlik suresi (saat)"), edtFailedRetention), 3, 2);
    options->addWidget(edtFailedRetention, 3, 3);
    chkCleanupFailed = NamedCheck("chkCleanupFailed", QStringLiteral("Basarisiz .bak dosyalarini temizle"));
    chkBackupHistoryFirebase = NamedCheck("chkBackupHistoryFirebase",
                                          QStringLiteral("Yedekleme tarihini Firebase'e yaz (son 1 hafta)"));
    options->addWidget(chkCleanupFailed, 4, 0, 1, 2);
    options->addWidget(chkBackupHistoryFirebase, 4, 2, 1, 2);

    // Each backup is a Drive revision of the same file; these say which of them stay.
    lblHistory = NamedLabel("lblHistory", U("Drive sürüm geçmişi:"));
    lblHistory->setToolTip(
        U("Her yedek Drive'da aynı dosyanın yeni sürümüdür. Son N yedek ile her günün, "
          "ISO haftasının, ayın ve yılın en yeni yedeği kalıcı saklanır; toplam en fazla 190."));
    auto* historyRow = new QHBoxLayout;
    // Each row names the member pointer to fill, its object name and its caption, so the five
    // retention edits are made by one loop.
    const struct {
        QLineEdit** Edit;
        const char* Name;
        const char* Caption;
    } historyFields[] = {{&edtKeepLast, "edtKeepLast", "Son"},
                         {&edtKeepDaily, "edtKeepDaily", "Günlük"},
                         {&edtKeepWeekly, "edtKeepWeekly", "Haftalık"},
                         {&edtKeepMonthly, "edtKeepMonthly", "Aylık"},
                         {&edtKeepYearly, "edtKeepYearly", "Yıllık"}};
    // Every edit gets the group tooltip, a buddy label with its caption, and an accessible name
    // that joins the group caption with its own, so a screen reader can tell the five fields
    // apart.
    for (const auto& f : historyFields) {
        *f.Edit = NamedEdit(f.Name);
        (*f.Edit)->setMaximumWidth(60);
        (*f.Edit)->setToolTip(lblHistory->toolTip());
        historyRow->addWidget(BuddyLabel(U(f.Caption), *f.Edit));
        (*f.Edit)->setAccessibleName(U("Drive sürüm geçmişi: ") + U(f.Caption));
        historyRow->addWidget(*f.Edit);
    }
    historyRow->addStretch(1);
    // The group caption points at the first field, so its buddy focus lands on the "Son" value.
    lblHistory->setBuddy(edtKeepLast);
    options->addWidget(lblHistory, 5, 0);
    options->addLayout(historyRow, 5, 1, 1, 3);
    options->setColumnStretch(1, 1);
    options->setColumnStretch(3, 1);
    column->addWidget(grpOptions);

    // 5. Schedule
    auto* grpSchedule = new QGroupBox(QStringLiteral("5. Zamanlama"));
    auto* schedule = new QGridLayout(grpSchedule);
    chkAutoRun = NamedCheck("chkAutoRun", QStringLiteral("Otomatik olarak calistir"));
    chkRunOnStart = NamedCheck("chkRunOnStart", QStringLiteral("Servis acilisinda calistir"));
    schedule->addWidget(chkAutoRun, 0, 0, 1, 2);
    schedule->addWidget(chkRunOnStart, 0, 2, 1, 2);
    cmbScheduleType = new QComboBox;
    cmbScheduleType->setObjectName(QStringLiteral("cmbScheduleType"));
    cmbScheduleType->addItems(
        {QStringLiteral("Periyodik"), QStringLiteral("Gunluk"), QStringLiteral("Haftalik")});
    schedule->addWidget(BuddyLabel(QStringLiteral("Zamanlama Tipi"), cmbScheduleType), 1, 0);
    schedule->addWidget(cmbScheduleType, 1, 1);
    edtInterval = NamedEdit("edtInterval");
    schedule->addWidget(BuddyLabel(QStringLiteral("Periyot (dakika)"), edtInterval), 1, 2);
    schedule->addWidget(edtInterval, 1, 3);
    // The picker starts at 02:00, the same time LoadPlan uses when a stored time cannot be read.
    timePicker = new QTimeEdit(QTime(2, 0));
    timePicker->setObjectName(QStringLiteral("timePicker"));
    timePicker->setDisplayFormat(QStringLiteral("HH:mm"));
    // Tall enough for its inner edit to hold a whole line at any scale.
    timePicker->setMinimumHeight(edtInterval->minimumSizeHint().height() + 6);
    schedule->addWidget(BuddyLabel(QStringLiteral("Calisma Saati"), timePicker), 2, 0);
    schedule->addWidget(timePicker, 2, 1);
    const char* const dayNames[] = {"Paz", "Pzt", "Sal", "Car", "Per", "Cum", "Cmt"};
    auto* dayRow = new QHBoxLayout;
    // Slots 1 to 7 are used, and the slot number is what WeeklyDaysText saves, so day 1 is the box
    // captioned "Paz".
    for (int day = 1; day <= 7; ++day) {
        FDayChecks[day] = new QCheckBox(QLatin1String(dayNames[day - 1]));
        FDayChecks[day]->setObjectName(QStringLiteral("chkDay%1").arg(day));
        dayRow->addWidget(FDayChecks[day]);
    }
    dayRow->addStretch(1);
    schedule->addLayout(dayRow, 3, 0, 1, 4);
    schedule->setColumnStretch(1, 1);
    schedule->setColumnStretch(3, 1);
    column->addWidget(grpSchedule);
    column->addStretch(1);

    // Buttons stay outside the scrolling area. Neither answers Enter or Escape.
    btnOK = new QPushButton(QStringLiteral("Kaydet"));
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnCancel = new QPushButton(QStringLiteral("Iptal"));
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    // With neither default nor auto-default set, Enter in a field presses no button; keyPressEvent
    // handles the rest.
    for (QPushButton* b : {btnOK, btnCancel}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    outer->addLayout(buttons);

    // Three check boxes use clicked, which fires only on a user click and not on setChecked, so
    // LoadPlan can set them without re-running ApplyBackupTypeState for each one.
    connect(cmbBackupType, &QComboBox::currentIndexChanged, this, [this] { ApplyBackupTypeState(); });
    connect(chkAllDatabases, &QCheckBox::clicked, this, [this] { ApplyBackupTypeState(); });
    connect(chkRarEncryption, &QCheckBox::clicked, this, [this] { ApplyBackupTypeState(); });
    connect(chkDifferential, &QCheckBox::clicked, this, [this] { ApplyBackupTypeState(); });
    // chkAutoRun is not connected here, so ApplyScheduleState runs on a schedule-type change and
    // when called directly.
    connect(cmbScheduleType, &QComboBox::currentIndexChanged, this, [this] { ApplyScheduleState(); });
    connect(edtDatabaseFilter, &QLineEdit::textChanged, this, [this] { ApplyDatabaseFilter(); });
    // itemChanged also fires when the code itself sets a check state; DatabaseItemChanged ignores
    // those through FFilling.
    connect(clbDatabases, &QListWidget::itemChanged, this,
            [this](QListWidgetItem* item) { DatabaseItemChanged(item); });
    connect(btnSelectAllDatabases, &QPushButton::clicked, this, [this] { SetShownChecks(true); });
    connect(btnClearDatabases, &QPushButton::clicked, this, [this] { SetShownChecks(false); });
    connect(btnLoadDatabases, &QPushButton::clicked, this, [this] { LoadDatabasesClick(); });
    connect(btnBrowse, &QPushButton::clicked, this, [this] { BrowseClick(); });
    connect(btnOK, &QPushButton::clicked, this, [this] { OkClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { reject(); });
}

// Can be run any number of times: it derives every enabled and visible state from the type combo
// and the current check boxes, and for non-SQL types it also clears the SQL-only check boxes and
// the RAR password.
void TSQLTaskEditForm::ApplyBackupTypeState() {
    const int type = cmbBackupType->currentIndex();
    const bool sql = type == kTypeSql;
    const bool firebird = type == kTypeFirebird;
    switch (type) {
    case kTypeFolder:
        lblTitle->setText(QStringLiteral("Klasor Yedekleme Gorevi"));
        lblTempDirInfo->setText(QStringLiteral("Buluta oldugu gibi yuklenecek kaynak klasor"));
        lblDataSource->setText(QStringLiteral("Kaynak Ozeti"));
        break;
    case kTypeFirebird:
        lblTitle->setText(QStringLiteral("Firebird Yedekleme Gorevi"));
        lblTempDirInfo->setText(QStringLiteral(".fbk dosyalarinin olusacagi klasor"));
        lblDataSource->setText(
            QStringLiteral("Firebird Veritabani Yolu veya Klasoru (klasor girilirse icindeki "
                           "tum .fdb/.gdb/.ib dosyalari yedeklenir)"));
        break;
    default:
        lblTitle->setText(QStringLiteral("SQL Yedekleme Gorevi"));
        lblTempDirInfo->setText(QStringLiteral(".bak dosyalarinin olusacagi klasor"));
        lblDataSource->setText(QStringLiteral("Veritabanlari"));
        break;
    }
    // The cast gives both branches of the conditional the same QWidget* type.
    lblDataSource->setBuddy(firebird ? static_cast<QWidget*>(edtDatabase) : clbDatabases);

    edtDatabase->setVisible(firebird);
    edtDatabase->setEnabled(firebird);
    clbDatabases->setVisible(!firebird);
    clbDatabases->setEnabled(sql && !chkAllDatabases->isChecked());

    // FListing is part of the rule, so while a server listing runs the three list buttons stay
    // disabled and no second listing can be started.
    const bool listActive = sql && !chkAllDatabases->isChecked() && !FListing;
    edtDatabaseFilter->setVisible(sql);
    edtDatabaseFilter->setEnabled(sql && !chkAllDatabases->isChecked());
    btnLoadDatabases->setEnabled(listActive);
    btnSelectAllDatabases->setEnabled(listActive);
    btnClearDatabases->setEnabled(listActive);
    lblDatabaseSelection->setVisible(sql);
    // The count label is only shown for SQL, so it is refreshed only then.
    if (sql)
        RefreshSelectionCounts();

    for (QCheckBox* c : {chkAllDatabases, chkCombineMultiDbArchive}) {
        c->setVisible(sql);
        c->setEnabled(sql);
        // Unchecking here means that switching to folder or Firebird and back to SQL does not
        // bring these choices back.
        if (!sql)
            c->setChecked(false);
    }
    for (QCheckBox* c : {chkCompression, chkDifferential, chkRarEncryption}) {
        c->setEnabled(sql);
        if (!sql)
            c->setChecked(false);
    }
    // The full-backup period matters only for differential SQL backups, so its caption, edit and
    // unit follow that check box.
    const bool fullInterval = sql && chkDifferential->isChecked();
    lblFullInterval->setEnabled(fullInterval);
    edtFullInterval->setEnabled(fullInterval);
    cmbFullIntervalUnit->setEnabled(fullInterval);

    const bool password = sql && chkRarEncryption->isChecked();
    lblRarPassword->setEnabled(password);
    edtRarPassword->setEnabled(password);
    if (!sql)
        edtRarPassword->clear();

    // Split size, local deletion and the Drive history are tied to archives, so a folder plan
    // turns them off; the folder plan also loses its delete-local check.
    lblRarSplitMB->setEnabled(type != kTypeFolder);
    edtRarSplitMB->setEnabled(type != kTypeFolder);
    chkDeleteLocal->setEnabled(type != kTypeFolder);
    // A folder plan keeps each file's current content only.
    for (QWidget* w : std::initializer_list<QWidget*>{lblHistory, edtKeepLast, edtKeepDaily, edtKeepWeekly,
                                                      edtKeepMonthly, edtKeepYearly})
        w->setEnabled(type != kTypeFolder);
    if (type == kTypeFolder)
        chkDeleteLocal->setChecked(false);
    // The e-mail field is enabled for every type; SaveToPlan clears it only for folder plans.
    lblReportEmails->setEnabled(true);
    edtReportEmails->setEnabled(true);
}

// Each schedule field is enabled only for its schedule type and only while automatic running is
// checked: the interval for periodic, the time for daily and weekly, the day boxes for weekly.
void TSQLTaskEditForm::ApplyScheduleState() {
    const int type = cmbScheduleType->currentIndex();
    const bool autoRun = chkAutoRun->isChecked();
    edtInterval->setEnabled(type == kSchedulePeriodic && autoRun);
    timePicker->setEnabled((type == kScheduleDaily || type == kScheduleWeekly) && autoRun);
    for (int day = 1; day <= 7; ++day)
        FDayChecks[day]->setEnabled(type == kScheduleWeekly && autoRun);
}

// The list is rebuilt from FAllDatabases on each call; the check state of every shown name comes
// from FSelectedDatabases, so a selected name that the filter hides stays selected.
void TSQLTaskEditForm::ApplyDatabaseFilter() {
    const QString filter = AsciiUpper(edtDatabaseFilter->text().trimmed());
    // FFilling is set while items are made, so the itemChanged calls caused by setCheckState do
    // not write back into the selection.
    FFilling = true;
    clbDatabases->clear();
    for (const QString& name : FAllDatabases) {
        // A plain substring test after ASCII upper-casing: filter "2026" keeps "Sales_2026" and
        // "ARCHIVE2026_OLD" and hides "Sales_2025"; an empty filter shows every name.
        if (!filter.isEmpty() && !AsciiUpper(name).contains(filter))
            continue;
        auto* item = new QListWidgetItem(name, clbDatabases);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(ContainsName(FSelectedDatabases, name) ? Qt::Checked : Qt::Unchecked);
    }
    FFilling = false;
    RefreshSelectionCounts();
}

void TSQLTaskEditForm::RefreshSelectionCounts() {
    // Shows e.g. "3 / 40" followed by the selected caption, and while a filter is typed, the
    // number of rows currently visible is added.
    QString text = U("%1 / %2 seçili").arg(FSelectedDatabases.size()).arg(FAllDatabases.size());
    if (!edtDatabaseFilter->text().trimmed().isEmpty())
        text += U("  |  filtrede %1 veritabanı görünüyor").arg(clbDatabases->count());
    lblDatabaseSelection->setText(text);
}

void TSQLTaskEditForm::DatabaseItemChanged(QListWidgetItem* item) {
    // Item changes made while the list is filled are ignored, so only a user click changes the
    // selection.
    if (FFilling || item == nullptr)
        return;
    if (item->checkState() == Qt::Checked)
        AddName(FSelectedDatabases, item->text());
    else
        RemoveName(FSelectedDatabases, item->text());
    RefreshSelectionCounts();
}

// Only the rows the filter shows are changed; selected names hidden by the filter stay as they
// were.
void TSQLTaskEditForm::SetShownChecks(bool checked) {
    FFilling = true;
    for (int i = 0; i < clbDatabases->count(); ++i) {
        QListWidgetItem* item = clbDatabases->item(i);
        item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
        if (checked)
            AddName(FSelectedDatabases, item->text());
        else
            RemoveName(FSelectedDatabases, item->text());
    }
    FFilling = false;
    RefreshSelectionCounts();
}

// A listing already under way makes a second click do nothing; Save stays disabled until
// DatabasesListed runs.
void TSQLTaskEditForm::LoadDatabasesClick() {
    if (FListing)
        return;
    FListing = true;
    btnOK->setEnabled(false);
    ApplyBackupTypeState();
    struct TListing {
        bool Ok = false;
        std::vector<std::string> Names;
        std::string Error;
    };
    // The settings are read here, on the window thread; the server is asked on a worker.
    const TMSSQLBackupConfig config = TAppConfig::Instance().GetMSSQLBackupConfig();
    RunInBackground<TListing>(
        this,
        [config] {
            TListing result;
            try {
                TCloudBackupService engine(config);
                result.Ok = engine.ListDatabases(result.Names, result.Error, false);
            } catch (const std::exception& e) {
                result.Ok = false;
                result.Error = e.what();
            }
            return result;
        },
        [this](TListing result) { DatabasesListed(result.Ok, std::move(result.Names), result.Error); });
}

void TSQLTaskEditForm::DatabasesListed(bool ok, std::vector<std::string> names, const std::string& error) {
    // The busy state is cleared before the result is checked, so a failed listing also enables
    // Save and the list buttons again; on failure the shown names stay as they were.
    FListing = false;
    btnOK->setEnabled(true);
    ApplyBackupTypeState();
    if (!ok) {
        ShowError(this, Q(error));
        return;
    }
    QStringList all;
    // Names are trimmed and blanks dropped, but duplicates from the server are kept as sent.
    for (const std::string& name : names) {
        const QString trimmed = Q(name).trimmed();
        if (!trimmed.isEmpty())
            all.append(trimmed);
    }
    FAllDatabases = all;
    ApplyDatabaseFilter();

    QStringList removed;
    // Selected names the server no longer lists are dropped, comparing without case; walking from
    // the end keeps the indices valid while entries are removed.
    for (qsizetype i = FSelectedDatabases.size() - 1; i >= 0; --i) {
        if (!ContainsName(FAllDatabases, FSelectedDatabases[i])) {
            removed.append(FSelectedDatabases[i]);
            FSelectedDatabases.removeAt(i);
        }
    }
    if (!removed.isEmpty()) {
        // The second rebuild refreshes the count text after the pruning.
        ApplyDatabaseFilter();
        ShowInformation(this,
                        QStringLiteral("Su veritabanlari SQL Server uzerinde bulunamadigi icin secimden "
                                       "cikarildi:\r\n") +
                            removed.join(QStringLiteral("\r\n")));
    }
    // An empty listing is reported even when nothing was selected before.
    if (FAllDatabases.isEmpty())
        ShowInformation(this, QStringLiteral("SQL Server uzerinde kullanici veritabani bulunamadi."));
}

// Selected names are joined with ';', the form SplitNames reads back; with no selection the
// trimmed text of edtDatabase is returned instead, which is the path field for Firebird and, for
// SQL, whatever LoadPlan put into that hidden edit.
QString TSQLTaskEditForm::GetSelectedDatabasesText() const {
    if (FSelectedDatabases.isEmpty())
        return edtDatabase->text().trimmed();
    return FSelectedDatabases.join(QLatin1Char(';'));
}

void TSQLTaskEditForm::BrowseClick() {
    // The dialog opens at the folder currently typed; an empty answer means the user cancelled,
    // and the field keeps its text.
    const QString chosen =
        PickExistingFolder(this, QStringLiteral("Backup klasorunu secin"), edtTempDir->text().trimmed());
    if (!chosen.isEmpty())
        edtTempDir->setText(QDir::toNativeSeparators(chosen));
}

// Checked slots are joined in day order, so the second and fourth boxes give "2,4" and no box
// gives an empty string, which ValidationError rejects for weekly schedules.
QString TSQLTaskEditForm::WeeklyDaysText() const {
    QStringList days;
    for (int day = 1; day <= 7; ++day)
        if (FDayChecks[day]->isChecked())
            days.append(QString::number(day));
    return days.join(QLatin1Char(','));
}

// Every box is cleared first, then each piece that parses to 1..7 is checked, so "2, 4,9,x" checks
// days 2 and 4 and ignores the rest.
void TSQLTaskEditForm::SetWeeklyDaysText(const QString& text) {
    for (int day = 1; day <= 7; ++day)
        FDayChecks[day]->setChecked(false);
    for (const QString& piece : text.split(QLatin1Char(','))) {
        const int day = IntOr(piece, 0);
        if (day >= 1 && day <= 7)
            FDayChecks[day]->setChecked(true);
    }
}

void TSQLTaskEditForm::LoadPlan(const TBackupPlan& plan) {
    // The ID is kept only so SaveToPlan can write it back unchanged.
    FPlanID = plan.ID;
    const QString type = Q(plan.BackupType);
    int typeIndex = kTypeSql;
    // The stored type is matched without case; any other text, empty included, opens the plan as
    // SQL.
    if (type.compare(QStringLiteral("folder"), Qt::CaseInsensitive) == 0)
        typeIndex = kTypeFolder;
    else if (type.compare(QStringLiteral("firebird"), Qt::CaseInsensitive) == 0)
        typeIndex = kTypeFirebird;
    {
        // The blocker stops the type signal while fields are still being filled; the state is
        // applied once, by the ApplyBackupTypeState call at the end.
        const QSignalBlocker block(cmbBackupType);
        cmbBackupType->setCurrentIndex(typeIndex);
    }
    edtName->setText(Q(plan.Name));
    memDescription->setPlainText(Q(plan.Description));
    // The one edit holds the source folder for folder plans and the temporary backup folder for
    // the other types, matching what SaveToPlan reads from it.
    edtTempDir->setText(Q(typeIndex == kTypeFolder ? plan.SourceFolder : plan.TempDirectory));

    FAllDatabases.clear();
    FSelectedDatabases.clear();
    if (typeIndex == kTypeFolder) {
        edtDatabase->clear();
    } else {
        edtDatabase->setText(Q(plan.DatabaseName));
        // The saved names seed both the shown and the selected list, so the checklist shows the
        // saved choice before any server listing is made.
        if (typeIndex == kTypeSql && !plan.DatabaseName.empty()) {
            FAllDatabases = SplitNames(Q(plan.DatabaseName));
            FSelectedDatabases = FAllDatabases;
        }
    }
    ApplyDatabaseFilter();
    chkAllDatabases->setChecked(typeIndex == kTypeSql && plan.AllDatabases);
    chkCombineMultiDbArchive->setChecked(typeIndex == kTypeSql && plan.CombineMultiDbArchive);
    edtDriveFolder->setText(Q(plan.DriveSubFolder));
    edtReportEmails->setText(Q(plan.ReportEmailAddresses));
    chkEnabled->setChecked(plan.Enabled);
    chkAutoRun->setChecked(plan.AutoRun);
    chkRunOnStart->setChecked(plan.RunOnServiceStart);
    chkCompression->setChecked(plan.UseCompression);
    chkDifferential->setChecked(plan.EnableDifferential);
    chkRarEncryption->setChecked(plan.UseRarEncryption);
    chkDeleteLocal->setChecked(plan.DeleteLocalAfterUpload);
    chkCleanupFailed->setChecked(plan.CleanupFailedFiles);
    chkBackupHistoryFirebase->setChecked(plan.RecordBackupHistoryFirebase);

    // The largest whole unit is chosen: 2880 gives 2 days, 120 gives 2 hours, 90 gives 90 minutes,
    // and 0 gives 0 days, since 0 divides by 1440.
    const int full = plan.FullBackupIntervalMinutes;
    if (full % 1440 == 0) {
        edtFullInterval->setText(QString::number(full / 1440));
        cmbFullIntervalUnit->setCurrentIndex(kUnitDays);
    } else if (full % 60 != 0) {
        edtFullInterval->setText(QString::number(full));
        cmbFullIntervalUnit->setCurrentIndex(kUnitMinutes);
    } else {
        edtFullInterval->setText(QString::number(full / 60));
        cmbFullIntervalUnit->setCurrentIndex(kUnitHours);
    }
    edtRarPassword->setText(Q(plan.RarPassword));
    // A negative stored value shows a default instead: split 1024, local retention 0, retry 2; a
    // failure retention of zero or less shows 24.
    edtRarSplitMB->setText(QString::number(plan.RarSplitVolumeMB < 0 ? 1024 : plan.RarSplitVolumeMB));
    edtLocalRetention->setText(
        QString::number(plan.LocalBackupRetentionDays < 0 ? 0 : plan.LocalBackupRetentionDays));
    edtUploadRetry->setText(QString::number(plan.UploadRetryCount < 0 ? 2 : plan.UploadRetryCount));
    edtFailedRetention->setText(
        QString::number(plan.FailedFileRetentionHours > 0 ? plan.FailedFileRetentionHours : 24));
    edtKeepLast->setText(QString::number(plan.KeepLast));
    edtKeepDaily->setText(QString::number(plan.KeepDaily));
    edtKeepWeekly->setText(QString::number(plan.KeepWeekly));
    edtKeepMonthly->setText(QString::number(plan.KeepMonthly));
    edtKeepYearly->setText(QString::number(plan.KeepYearly));

    const QString schedule = Q(plan.ScheduleType);
    int scheduleIndex = kSchedulePeriodic;
    if (schedule.compare(QStringLiteral("daily"), Qt::CaseInsensitive) == 0)
        scheduleIndex = kScheduleDaily;
    else if (schedule.compare(QStringLiteral("weekly"), Qt::CaseInsensitive) == 0)
        scheduleIndex = kScheduleWeekly;
    {
        const QSignalBlocker block(cmbScheduleType);
        cmbScheduleType->setCurrentIndex(scheduleIndex);
    }
    edtInterval->setText(QString::number(plan.IntervalMinutes));
    // "H:mm" is tried first and then "H:mm:ss", so both "2:00" and "02:00:00" load; anything else
    // falls back to 02:00.
    QTime time = QTime::fromString(Q(plan.ScheduleTime).trimmed(), QStringLiteral("H:mm"));
    if (!time.isValid())
        time = QTime::fromString(Q(plan.ScheduleTime).trimmed(), QStringLiteral("H:mm:ss"));
    timePicker->setTime(time.isValid() ? time : QTime(2, 0));
    SetWeeklyDaysText(Q(plan.WeeklyDays));

    // Run last, after every check box is set; for a non-SQL plan this is also where the SQL-only
    // boxes loaded above get unchecked.
    ApplyBackupTypeState();
    ApplyScheduleState();
}

// The plan is updated in place; fields a branch does not assign keep the values the caller passed
// in.
void TSQLTaskEditForm::SaveToPlan(TBackupPlan& plan) const {
    const int type = cmbBackupType->currentIndex();
    auto text = [](const QLineEdit* edit) { return S(edit->text().trimmed()); };
    plan.ID = FPlanID;
    // Writes the same lower-case words LoadPlan matches: "folder", "firebird", or "sql" for
    // anything else.
    plan.BackupType = type == kTypeFolder ? "folder" : type == kTypeFirebird ? "firebird" : "sql";
    plan.Name = text(edtName);
    plan.Description = S(memDescription->toPlainText().trimmed());

    // Each type writes its own source fields and clears what the others use; SQL-only options are
    // written in the later SQL block.
    if (type == kTypeSql) {
        plan.TempDirectory = text(edtTempDir);
        plan.AllDatabases = chkAllDatabases->isChecked();
        plan.CombineMultiDbArchive = chkCombineMultiDbArchive->isChecked();
        plan.DatabaseName = S(GetSelectedDatabasesText());
        plan.SourceFolder.clear();
        plan.ReportEmailAddresses = text(edtReportEmails);
    } else if (type == kTypeFirebird) {
        plan.TempDirectory = text(edtTempDir);
        plan.DatabaseName = text(edtDatabase);
        plan.AllDatabases = plan.CombineMultiDbArchive = false;
        plan.UseCompression = plan.UseRarEncryption = plan.EnableDifferential = false;
        plan.SourceFolder.clear();
        plan.RarPassword.clear();
        plan.ReportEmailAddresses = text(edtReportEmails);
        plan.DeleteLocalAfterUpload = chkDeleteLocal->isChecked();
    } else {
        plan.SourceFolder = text(edtTempDir);
        plan.DatabaseName.clear();
        plan.TempDirectory.clear();
        plan.RarPassword.clear();
        plan.ReportEmailAddresses.clear();
        plan.AllDatabases = plan.CombineMultiDbArchive = false;
        plan.UseCompression = plan.UseRarEncryption = plan.DeleteLocalAfterUpload = false;
    }

    plan.DriveSubFolder = text(edtDriveFolder);
    plan.Enabled = chkEnabled->isChecked();
    plan.AutoRun = chkAutoRun->isChecked();
    plan.RunOnServiceStart = chkRunOnStart->isChecked();

    // These options are written only for SQL; for Firebird the type branch above already set them
    // to false and wrote the delete-local choice.
    if (type == kTypeSql) {
        plan.UseCompression = chkCompression->isChecked();
        plan.EnableDifferential = chkDifferential->isChecked();
        // The unit decides the factor: "2" with days gives 2880 minutes; an empty or non-numeric
        // field uses 30 times that factor, so with days it gives 43200.
        const int factor = cmbFullIntervalUnit->currentIndex() == kUnitDays    ? 1440
                           : cmbFullIntervalUnit->currentIndex() == kUnitHours ? 60
                                                                               : 1;
        plan.FullBackupIntervalMinutes = IntOr(edtFullInterval->text(), 30) * factor;
        plan.UseRarEncryption = chkRarEncryption->isChecked();
        // The password is kept exactly as typed: a blank at either end may belong to it.
        plan.RarPassword = plan.UseRarEncryption ? S(edtRarPassword->text()) : std::string();
        plan.DeleteLocalAfterUpload = chkDeleteLocal->isChecked();
    }

    // Split size is written for every type: a blank field gives 1024 and a negative number is
    // stored as 0.
    const int split = IntOr(edtRarSplitMB->text(), 1024);
    plan.RarSplitVolumeMB = split < 0 ? 0 : split;
    plan.LocalBackupRetentionDays = IntOr(edtLocalRetention->text(), 0);
    plan.UploadRetryCount = IntOr(edtUploadRetry->text(), 2);
    plan.CleanupFailedFiles = chkCleanupFailed->isChecked();
    plan.RecordBackupHistoryFirebase = chkBackupHistoryFirebase->isChecked();
    plan.FailedFileRetentionHours = IntOr(edtFailedRetention->text(), 24);
    // A default-built retention supplies the value stored for any blank or non-numeric history
    // field.
    const TRevisionRetention defaults;
    plan.KeepLast = IntOr(edtKeepLast->text(), defaults.KeepLast);
    plan.KeepDaily = IntOr(edtKeepDaily->text(), defaults.KeepDaily);
    plan.KeepWeekly = IntOr(edtKeepWeekly->text(), defaults.KeepWeekly);
    plan.KeepMonthly = IntOr(edtKeepMonthly->text(), defaults.KeepMonthly);
    plan.KeepYearly = IntOr(edtKeepYearly->text(), defaults.KeepYearly);
    const int schedule = cmbScheduleType->currentIndex();
    plan.ScheduleType = schedule == kScheduleDaily    ? "daily"
                        : schedule == kScheduleWeekly ? "weekly"
                                                      : "periodic";
    plan.IntervalMinutes = IntOr(edtInterval->text(), 60);
    // Saved as two-digit "HH:mm", which the "H:mm" parse in LoadPlan reads back.
    plan.ScheduleTime = S(timePicker->time().toString(QStringLiteral("HH:mm")));
    plan.WeeklyDays = S(WeeklyDaysText());
}

// Checks run in a fixed order and only the first failure is returned; an empty string means the
// input passed.
QString TSQLTaskEditForm::ValidationError() const {
    const int type = cmbBackupType->currentIndex();
    const int schedule = cmbScheduleType->currentIndex();
    if (edtName->text().trimmed().isEmpty())
        return QStringLiteral("Gorev adi zorunlu.");
    // With all databases checked no single name is needed; otherwise either a selection or text in
    // edtDatabase satisfies this check.
    if (type == kTypeSql && !chkAllDatabases->isChecked() && GetSelectedDatabasesText().isEmpty())
        return QStringLiteral("En az bir veritabani secin.");
    if (type == kTypeFolder && edtTempDir->text().trimmed().isEmpty())
        return QStringLiteral("Kaynak klasor zorunlu.");
    if (type == kTypeFirebird && edtDatabase->text().trimmed().isEmpty())
        return QStringLiteral("Firebird veritabani yolu zorunlu.");
    if (type == kTypeFirebird && edtTempDir->text().trimmed().isEmpty())
        return QStringLiteral("Backup klasoru zorunlu.");
    // The fallback of 0 makes an empty or non-numeric interval fail this check; it runs for
    // periodic schedules whether or not automatic running is on.
    if (schedule == kSchedulePeriodic && IntOr(edtInterval->text(), 0) <= 0)
        return QStringLiteral("Periyodik zamanlama icin dakika degeri 0'dan buyuk olmali.");
    // A fallback of -1 makes a blank or non-numeric value fail as negative, so here a blank is
    // rejected even though SaveToPlan would store its default.
    if (IntOr(edtLocalRetention->text(), -1) < 0)
        return QStringLiteral("Yerel saklama suresi 0 veya daha buyuk olmali.");
    if (IntOr(edtUploadRetry->text(), -1) < 0)
        return QStringLiteral("Ek upload deneme sayisi 0 veya daha buyuk olmali.");
    // The cleanup period is checked only when cleanup is on.
    if (chkCleanupFailed->isChecked() && IntOr(edtFailedRetention->text(), 0) <= 0)
        return QStringLiteral("Temizlik suresi 0'dan buyuk olmali.");
    if (schedule == kScheduleWeekly && WeeklyDaysText().isEmpty())
        return QStringLiteral("Haftalik zamanlama icin en az bir gun secin.");
    // Each unreadable history field is passed as -1 rather than its default; any non-empty message
    // from the check is shown as the error.
    const std::string history = ValidateRevisionRetention(
        {IntOr(edtKeepLast->text(), -1), IntOr(edtKeepDaily->text(), -1), IntOr(edtKeepWeekly->text(), -1),
         IntOr(edtKeepMonthly->text(), -1), IntOr(edtKeepYearly->text(), -1)});
    if (!history.empty())
        return Q(history);
    return QString();
}

void TSQLTaskEditForm::OkClick() {
    const QString error = ValidationError();
    if (!error.isEmpty()) {
        // A failed check shows a warning and keeps the dialog open with every field as typed.
        ShowMessage(this, TMessageKind::Warning, error, QStringLiteral("Uyari"));
        return;
    }
    accept();
}

// Escape and both Enter keys are swallowed; every other key goes on to the base handler, and
// closing through the title bar still rejects the dialog.
void TSQLTaskEditForm::keyPressEvent(QKeyEvent* event) {
    // Neither Enter nor Escape closes the window: a plan is saved or dropped only by its buttons.
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

// The caller's plan is changed only when the dialog is accepted, so Cancel or a closed window
// leaves it exactly as passed in.
bool TSQLTaskEditForm::Execute(QWidget* parent, TBackupPlan& plan) {
    TSQLTaskEditForm form(parent);
    form.LoadPlan(plan);
    // The window opens maximized, on top of the minimum size set in the constructor.
    form.setWindowState(form.windowState() | Qt::WindowMaximized);
    if (form.exec() != QDialog::Accepted)
        return false;
    form.SaveToPlan(plan);
    return true;
}

// A free function that forwards to the static Execute, with the same result and the same in-place
// change of the plan.
bool ExecutePlanEditor(QWidget* parent, TBackupPlan& plan) {
    return TSQLTaskEditForm::Execute(parent, plan);
}

} // namespace vaultrix
