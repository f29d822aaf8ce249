/*
 * Builds and drives the main window: a header with a service-state card, a tool bar, summary
 * cards, the plan list beside a detail area, a transfer strip and a status bar. Plans are read
 * from TBackupPlanStore into FPlans, and FSelectedPlanIndex points into that vector; each reload
 * rebuilds the list and the detail views from it. The service state, storage quota and account
 * checks run on workers through RunInBackground and come back on the window thread, each guarded
 * by its own TQueryState so that only one of a kind runs at once. Plan runs and downloads share
 * one busy flag and report progress through a mailbox that keeps only the latest figures.
 */
#include "desktop/frmMain.h"

#include <QApplication>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QResizeEvent>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <mutex>
#include <unistd.h>

#include "app/uAppServices.h"
#include "clouddb/uFirebaseAccountAuth.h"
#include "clouddb/uFirebaseActiveAccount.h"
#include "desktop/frmMainTexts.h"
#include "desktop/uDesktopDialogs.h"
#include "desktop/uDesktopLook.h"
#include "desktop/uDesktopRun.h"
#include "desktop/uDesktopWindows.h"
#include "desktop/uDesktopWorker.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "engine/uCloudBackup.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uFileVersion.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// The window's colours (see uDesktopLook.h for why palettes and painted cards).
const QColor kCardTitle(0x5A, 0x68, 0x78);
const QColor kTransferBack(0xE3, 0xEC, 0xF7);

// A section heading of the plan and detail areas.
QLabel* MakeHeading(const QString& name, const QString& text, QWidget* parent, bool bold) {
    QLabel* label = MakeLabel(name, text, parent);
    SetTextColour(label, kHeading);
    if (bold)
        label->setFont(SizedFont(label->font(), 0, true));
    return label;
}

// The tooltip repeats the text, so a long message cut off in the fixed-height transfer strip can
// still be read in full.
void SetTransferText(QLabel* label, const QString& text) {
    label->setText(text);
    label->setToolTip(text);
}

} // namespace

bool StartDesktopProgram(const std::string& program, std::string& errorText) {
    // The user's own session program: it needs the session's display and settings, so it gets
    // our whole environment, unlike the tools a plan run starts. No shell is involved.
    QProcess process;
    process.setProgram(Q(program));
    // The working directory is the program's own folder, so files it opens by relative path
    // resolve beside it.
    process.setWorkingDirectory(QFileInfo(Q(program)).absolutePath());
    // A detached start leaves the child running after this QProcess object is gone; on failure,
    // errorString gives the reason passed back to the caller.
    if (process.startDetached())
        return true;
    errorText = S(process.errorString());
    return false;
}

// The wiring used outside tests: each plan run gets runner dependencies from a freshly made set of
// app services, and ending the program quits the Qt event loop.
TMainFormDeps DefaultMainFormDeps() {
    TMainFormDeps deps;
    deps.MakeRunnerDeps = [] { return MakeAppServices().Runner; };
    deps.Update = DefaultDesktopUpdateContext();
    deps.ProgramDir = GetProgramDir();
    deps.EditPlan = [](QWidget* parent, TBackupPlan& plan) { return ExecutePlanEditor(parent, plan); };
    deps.EndProgram = [] { QCoreApplication::quit(); };
    return deps;
}

// The answer of one account re-verification.
struct TMainForm::TAccountCheck {
    // Set once a stored account could be read, even when its re-check fails later;
    // ApplyAccountCheck combines it with Refused.
    bool HasAccount = false;
    bool Refused = false; // the account record said no: the stored sign-in is over
    // The re-check's text, shown to the user when the account is refused.
    std::string Message;
    std::string Login;
    std::string DisplayName;
};

// The latest progress of a transfer, handed from the worker to the window. Only one update is
// queued at a time, so a fast transfer cannot flood the window thread; the window always shows
// the latest figures.
struct TMainForm::TProgressMailbox {
    // Guards the three fields below, which are written by the worker and read by the posted
    // callback on the window thread.
    std::mutex Lock;
    int64_t Done = 0;
    int64_t Total = 0;
    // True from the moment an update is posted until the window takes its figures; while it is
    // true, calls only overwrite Done and Total.
    bool Queued = false;
};

// FDeps is filled before FormCreate runs, because the build reads FDeps.ProgramDir and starts the
// update check with FDeps.Update.
TMainForm::TMainForm(TMainFormDeps deps, QWidget* parent) : QMainWindow(parent), FDeps(std::move(deps)) {
    FormCreate();
}

TMainForm::~TMainForm() = default; // FormDestroy: the plan store goes with the window

void TMainForm::FormCreate() {
    TAppConfig& config = TAppConfig::Instance();
    InitLogger(config.GetConfigDir());
    // The logger and the plan store are set up before any widget, because the refreshes at the end
    // of FormCreate read plans through FPlanStore and log their failures.
    FPlanStore = std::make_unique<TBackupPlanStore>(config.GetConfigDir());
    FSelectedPlanIndex = -1;

    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("Korvane Bulut Yedekleme v") + Q(GetBuildVersion()));
    setWindowState(Qt::WindowMaximized);

    auto* central = new QWidget(this);
    // Must be the central widget before BuildToolBar, BuildSummary and BuildTransferStrip run,
    // since they parent their panels to centralWidget().
    setCentralWidget(central);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    BuildHero(central);
    layout->addWidget(PanelHero);
    BuildToolBar();
    layout->addWidget(ToolBar1);
    layout->addWidget(BuildSummary());
    // Must exist before BuildPlanColumn and BuildDetailArea, which create their panels as its
    // children.
    Splitter1 = new QSplitter(Qt::Horizontal, central);
    Splitter1->setObjectName(QStringLiteral("Splitter1"));
    Splitter1->addWidget(BuildPlanColumn());
    Splitter1->addWidget(BuildDetailArea());
    // Only the detail side takes extra width when the window grows; the plan column starts at 340
    // pixels against 900 and keeps its width.
    Splitter1->setStretchFactor(0, 0);
    Splitter1->setStretchFactor(1, 1);
    Splitter1->setSizes({340, 900});
    layout->addWidget(Splitter1, 1);
    layout->addWidget(BuildTransferStrip());
    BuildStatusBar();
    BuildMenu();

    // The first refreshes come only after every widget is built, since they write into labels,
    // lists and status panels.
    LoadPlanList();
    UpdateSummaryCards();
    UpdateStatusBar(true);
    // Called once now so that the transfer strip shows background activity right away instead of
    // after the first timer tick.
    UpdateBackgroundActivity();

    // Polls the activity snapshots every kActivityPollMs. This shows runs that this window did not
    // start; during its own operation the poll leaves the strip alone.
    FActivityTimer = new QTimer(this);
    FActivityTimer->setObjectName(QStringLiteral("FActivityTimer"));
    FActivityTimer->setInterval(kActivityPollMs);
    connect(FActivityTimer, &QTimer::timeout, this, &TMainForm::UpdateBackgroundActivity);
    FActivityTimer->start();

    // Automatic check: it runs only when the daily check is due, and stays silent unless there is
    // an update to offer.
    CleanupOldProgramFiles(FDeps.ProgramDir);
    StartUpdateCheck(false);
}

// ---------------------------------------------------------------------------------------------
// Building the window

void TMainForm::BuildHero(QWidget* parent) {
    PanelHero = new QFrame(parent);
    PanelHero->setObjectName(QStringLiteral("PanelHero"));
    PanelHero->setFixedHeight(86);
    SetBackground(PanelHero, kHeaderBack);
    auto* row = new QHBoxLayout(PanelHero);
    row->setContentsMargins(22, 10, 18, 14);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    lblHeroTitle =
        MakeLabel(QStringLiteral("lblHeroTitle"), QStringLiteral("Korvane Bulut Yedekleme"), PanelHero);
    lblHeroTitle->setFont(SizedFont(font(), 24, true));
    SetTextColour(lblHeroTitle, Qt::white);
    lblHeroSubtitle = MakeLabel(QStringLiteral("lblHeroSubtitle"),
                                QStringLiteral("SQL yedekleme planlarini tek yerden yonetin, calistirin ve "
                                               "takip edin."),
                                PanelHero);
    SetTextColour(lblHeroSubtitle, kHeaderText);
    texts->addStretch();
    texts->addWidget(lblHeroTitle);
    texts->addWidget(lblHeroSubtitle);
    texts->addStretch();
    row->addLayout(texts, 1);

    // Starts without colours; ShowServiceChecking at the end of BuildHero gives the card its first
    // look.
    PanelServiceStatus = new TCardFrame(PanelHero, QColor(), QColor());
    PanelServiceStatus->setObjectName(QStringLiteral("PanelServiceStatus"));
    PanelServiceStatus->setFixedWidth(300);
    auto* card = new QVBoxLayout(PanelServiceStatus);
    card->setContentsMargins(14, 4, 14, 4);
    card->setSpacing(0);
    lblServiceStatusTitle = MakeLabel(QStringLiteral("lblServiceStatusTitle"),
                                      QStringLiteral("Servis Durumu"), PanelServiceStatus);
    lblServiceStatusValue = MakeLabel(QStringLiteral("lblServiceStatusValue"),
                                      QStringLiteral("Kontrol ediliyor..."), PanelServiceStatus);
    lblServiceStatusValue->setFont(SizedFont(font(), 16, true));
    SetTextColour(lblServiceStatusValue, Qt::white);
    card->addStretch();
    card->addWidget(lblServiceStatusTitle);
    card->addWidget(lblServiceStatusValue);
    card->addStretch();
    row->addWidget(PanelServiceStatus);
    ShowServiceChecking();
}

// Connects the button straight to the given member handler. A positive minimumWidth keeps short
// captions from making narrow buttons, and the & in a caption marks its keyboard mnemonic.
QToolButton* TMainForm::AddToolButton(const QString& name, const QString& text, void (TMainForm::*handler)(),
                                      int minimumWidth) {
    auto* button = new QToolButton(ToolBar1);
    button->setObjectName(name);
    button->setText(text);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    if (minimumWidth > 0)
        button->setMinimumWidth(minimumWidth);
    connect(button, &QToolButton::clicked, this, handler);
    ToolBar1->addWidget(button);
    return button;
}

void TMainForm::BuildToolBar() {
    // A plain widget of the central area, so that it sits under the hero.
    ToolBar1 = new QToolBar(centralWidget());
    ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
    ToolBar1->setMovable(false);
    ToolBar1->setFloatable(false);
    ToolButton1 =
        AddToolButton(QStringLiteral("ToolButton1"), QStringLiteral("+ &Yeni"), &TMainForm::ToolButton1Click);
    ToolButton2 = AddToolButton(QStringLiteral("ToolButton2"), QStringLiteral("Du&zenle"),
                                &TMainForm::ToolButton2Click);
    ToolButton3 =
        AddToolButton(QStringLiteral("ToolButton3"), QStringLiteral("&Baslat"), &TMainForm::ToolButton3Click);
    ToolButton4 =
        AddToolButton(QStringLiteral("ToolButton4"), QStringLiteral("Yeni&le"), &TMainForm::ToolButton4Click);
    ToolBar1->addSeparator();
    ToolButton6 =
        AddToolButton(QStringLiteral("ToolButton6"), QStringLiteral("Ayarlar"), &TMainForm::ToolButton6Click);
    ToolButton7 = AddToolButton(QStringLiteral("ToolButton7"), QStringLiteral("&Monitor"),
                                &TMainForm::ToolButton7Click);
    // BeginOperation disables only ToolButton1 to ToolButton7, so these four stay enabled during a
    // run. DownloadBackupsClick refuses on its own while an operation is under way.
    btnDeletePlan = AddToolButton(QStringLiteral("btnDeletePlan"), QStringLiteral("&Sil"),
                                  &TMainForm::DeletePlanClick, 70);
    btnDownloadBackups = AddToolButton(QStringLiteral("btnDownloadBackups"), QStringLiteral("&Indir"),
                                       &TMainForm::DownloadBackupsClick, 70);
    btnServiceStatus = AddToolButton(QStringLiteral("btnServiceStatus"), QStringLiteral("Se&rvis"),
                                     &TMainForm::ServiceStatusClick, 70);
    btnRestore = AddToolButton(QStringLiteral("btnRestore"), QStringLiteral("&Geri Yükle"),
                               &TMainForm::RestoreClick, 90);
}

// Lays out caption, value and a closing stretch in a QVBoxLayout, and hands the value label back
// through the reference so the caller can update it later. BuildSummary relies on this order when
// it inserts the quota bar at index 2, between the value and the stretch.
QFrame* TMainForm::MakeCard(const QString& name, const QString& title, QLabel*& value) {
    auto* card = new TCardFrame(PanelSummary, Qt::white, kCardBorder);
    card->setObjectName(name);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 10, 14, 10);
    column->setSpacing(4);
    QLabel* caption = MakeLabel(name + QStringLiteral("Title"), title, card);
    SetTextColour(caption, kCardTitle);
    value = MakeLabel(name + QStringLiteral("Value"), QStringLiteral("-"), card);
    SetTextColour(value, kCardValue);
    value->setFont(SizedFont(font(), 22, true));
    column->addWidget(caption);
    column->addWidget(value);
    column->addStretch();
    return card;
}

QFrame* TMainForm::BuildSummary() {
    PanelSummary = new QFrame(centralWidget());
    PanelSummary->setObjectName(QStringLiteral("PanelSummary"));
    PanelSummary->setFixedHeight(112);
    SetBackground(PanelSummary, kPanelBack);
    auto* row = new QHBoxLayout(PanelSummary);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    row->addWidget(MakeCard(QStringLiteral("CardTotal"), QStringLiteral("Toplam Plan"), lblTotalValue), 1);
    row->addWidget(MakeCard(QStringLiteral("CardActive"), QStringLiteral("Aktif Plan"), lblActiveValue), 1);
    row->addWidget(MakeCard(QStringLiteral("CardRunning"), QStringLiteral("Devam Eden Is"), lblRunningValue),
                   1);
    row->addWidget(MakeCard(QStringLiteral("CardLastRun"), QStringLiteral("Son Calisma"), lblLastRunValue),
                   1);
    QFrame* quota =
        MakeCard(QStringLiteral("CardDriveQuota"), QStringLiteral("Bulut Depolama"), lblDriveQuotaValue);
    lblDriveQuotaValue->setFont(SizedFont(font(), 15, true));
    ProgressDriveQuota = new QProgressBar(quota);
    ProgressDriveQuota->setObjectName(QStringLiteral("ProgressDriveQuota"));
    ProgressDriveQuota->setAccessibleName(QStringLiteral("Bulut Depolama"));
    // A range of 0 to 1000 lets the bar move in tenths of a percent, finer than whole percents
    // allow.
    ProgressDriveQuota->setRange(0, 1000);
    ProgressDriveQuota->setValue(0);
    ProgressDriveQuota->setTextVisible(false);
    ProgressDriveQuota->setFixedHeight(10);
    // The cast holds because MakeCard always gives the card a QVBoxLayout.
    auto* column = static_cast<QVBoxLayout*>(quota->layout());
    column->insertWidget(2, ProgressDriveQuota);
    row->addWidget(quota, 1);
    return PanelSummary;
}

QWidget* TMainForm::BuildPlanColumn() {
    auto* panel = new QFrame(Splitter1);
    panel->setObjectName(QStringLiteral("Panel1"));
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(12, 10, 6, 10);
    QLabel* heading =
        MakeHeading(QStringLiteral("Label1"), QStringLiteral("Yedekleme Planlari"), panel, true);
    ListViewFiles = MakeReportList(
        QStringLiteral("ListViewFiles"), QStringLiteral("Yedekleme Planlari"),
        {{QStringLiteral("Gorev"), 150}, {QStringLiteral("Kaynak"), 150}, {QStringLiteral("Zamanlama"), 110}},
        panel);
    KeepSelectionVisible(ListViewFiles);
    heading->setBuddy(ListViewFiles);
    // Selection changes drive the detail views. LoadPlanList blocks this signal while it rebuilds
    // the rows and refreshes the views itself.
    connect(ListViewFiles, &QTreeWidget::itemSelectionChanged, this, &TMainForm::ListViewFilesSelectItem);
    connect(ListViewFiles, &QTreeWidget::itemDoubleClicked, this, &TMainForm::ListViewFilesDblClick);
    column->addWidget(heading);
    column->addWidget(ListViewFiles, 1);
    panel->setMinimumWidth(220);
    return panel;
}

QWidget* TMainForm::BuildDetailArea() {
    auto* panel = new QFrame(Splitter1);
    panel->setObjectName(QStringLiteral("Panel2"));
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(6, 10, 12, 10);

    auto* hero = new QFrame(panel);
    hero->setObjectName(QStringLiteral("PanelSelectedHero"));
    hero->setMinimumHeight(94);
    SetBackground(hero, kPanelBack);
    auto* heroColumn = new QVBoxLayout(hero);
    heroColumn->setContentsMargins(14, 8, 14, 8);
    heroColumn->setSpacing(2);
    QLabel* caption = MakeHeading(QStringLiteral("Label2"), QStringLiteral("Plan Detayi"), hero, false);
    lblSelectedPlan = MakeLabel(QStringLiteral("lblSelectedPlan"), QStringLiteral("Plan secin"), hero);
    lblSelectedPlan->setFont(SizedFont(font(), 20, true));
    lblSelectedPlan->setWordWrap(true);
    lblSelectedMeta = MakeLabel(QStringLiteral("lblSelectedMeta"), QString(), hero);
    lblSelectedMeta->setWordWrap(true);
    heroColumn->addWidget(caption);
    heroColumn->addWidget(lblSelectedPlan);
    heroColumn->addWidget(lblSelectedMeta);
    heroColumn->addStretch();
    column->addWidget(hero);

    // Filled by ShowPlanDetails with one field and value row for each detail of the selected plan.
    ListViewVersions = MakeReportList(QStringLiteral("ListViewVersions"), QStringLiteral("Plan Detayi"),
                                      {{QStringLiteral("Alan"), 180}, {QStringLiteral("Deger"), 520}}, panel);
    caption->setBuddy(ListViewVersions);
    column->addWidget(ListViewVersions, 1);

    auto* activity = new QFrame(panel);
    activity->setObjectName(QStringLiteral("PanelActivity"));
    activity->setFixedHeight(160);
    auto* activityColumn = new QVBoxLayout(activity);
    activityColumn->setContentsMargins(0, 6, 0, 0);
    QLabel* heading = MakeHeading(QStringLiteral("Label3"), QStringLiteral("Son Hareketler"), activity, true);
    MemoActivity = new QPlainTextEdit(activity);
    MemoActivity->setObjectName(QStringLiteral("MemoActivity"));
    MemoActivity->setAccessibleName(QStringLiteral("Son Hareketler"));
    MemoActivity->setReadOnly(true);
    MemoActivity->setFrameShape(QFrame::NoFrame);
    // A scroll bar that is always shown keeps the text width fixed, so the line wrapping does not
    // shift when the text grows past the height.
    MemoActivity->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MemoActivity->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    MemoActivity->setPlainText(QStringLiteral("Bir plan secerek son hareketleri izleyin."));
    heading->setBuddy(MemoActivity);
    activityColumn->addWidget(heading);
    activityColumn->addWidget(MemoActivity, 1);
    column->addWidget(activity);
    return panel;
}

QFrame* TMainForm::BuildTransferStrip() {
    PanelTransfer = new QFrame(centralWidget());
    PanelTransfer->setObjectName(QStringLiteral("PanelTransfer"));
    PanelTransfer->setFixedHeight(35);
    SetBackground(PanelTransfer, kTransferBack);
    auto* row = new QHBoxLayout(PanelTransfer);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(12);
    lblTransferProgress =
        MakeLabel(QStringLiteral("lblTransferProgress"), QStringLiteral("Aktarim: bekliyor"), PanelTransfer);
    lblTransferProgress->setFont(SizedFont(font(), 0, true));
    ProgressTransfer = new QProgressBar(PanelTransfer);
    ProgressTransfer->setObjectName(QStringLiteral("ProgressTransfer"));
    ProgressTransfer->setAccessibleName(QStringLiteral("Aktarim"));
    ProgressTransfer->setRange(0, 1000);
    ProgressTransfer->setValue(0);
    ProgressTransfer->setTextVisible(false);
    row->addWidget(lblTransferProgress);
    row->addWidget(ProgressTransfer, 1);
    // Stays hidden until an operation starts or UpdateBackgroundActivity finds activity to show.
    PanelTransfer->hide();
    return PanelTransfer;
}

void TMainForm::BuildStatusBar() {
    QStatusBar* bar = statusBar();
    bar->setObjectName(QStringLiteral("StatusBar1"));
    bar->setSizeGripEnabled(false);
    bar->setMinimumHeight(32);
    // Panel 1 shows the plan count or the running operation's text, and panel 2 shows the account.
    // Panel 2 is added as a permanent widget so that it stays at the right end.
    for (int i = 0; i < 3; ++i) {
        StatusPanels[i] = MakeLabel(QStringLiteral("StatusPanel%1").arg(i), QString(), bar);
        StatusPanels[i]->setContentsMargins(6, 0, 6, 0);
    }
    StatusPanels[2]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    bar->addWidget(StatusPanels[0]);
    bar->addWidget(StatusPanels[1], 1);
    bar->addPermanentWidget(StatusPanels[2]);
    // Sets the first widths; resizeEvent lays the panels out again whenever the width changes.
    LayoutStatusBar();
}

void TMainForm::BuildMenu() {
    QMenuBar* menu = menuBar();
    menu->setObjectName(QStringLiteral("MainMenu1"));
    miFile = menu->addMenu(QStringLiteral("&Dosya"));
    miFile->setObjectName(QStringLiteral("miFile"));
    QAction* check = miFile->addAction(QStringLiteral("Güncellemeleri &Denetle"));
    check->setObjectName(QStringLiteral("miCheckUpdates"));
    connect(check, &QAction::triggered, this, &TMainForm::CheckUpdatesClick);
    QAction* exitAction = miFile->addAction(QStringLiteral("Çı&kış"));
    exitAction->setObjectName(QStringLiteral("miExit"));
    connect(exitAction, &QAction::triggered, this, &TMainForm::miExitClick);
    QAction* settings = menu->addAction(QStringLiteral("&Ayarlar"));
    settings->setObjectName(QStringLiteral("miSettings"));
    connect(settings, &QAction::triggered, this, &TMainForm::miSettingsClick);
}

// ---------------------------------------------------------------------------------------------
// Refreshes

const TBackupPlan* TMainForm::SelectedPlan() const {
    // Null for -1 and for any index the current FPlans no longer covers, so callers check for null
    // instead of trusting FSelectedPlanIndex.
    if (FSelectedPlanIndex < 0 || FSelectedPlanIndex >= static_cast<int>(FPlans.size()))
        return nullptr;
    // The pointer points into FPlans and dangles once LoadPlanList replaces the vector. Handlers
    // therefore copy the plan before anything that can reload the list.
    return &FPlans[static_cast<size_t>(FSelectedPlanIndex)];
}

void TMainForm::LoadPlanList(const std::string* selectID) {
    try {
        // On a read error the list becomes empty and the error is shown, and the window goes on
        // with no plans.
        FPlans = FPlanStore->LoadPlans();
    } catch (const std::exception& e) {
        FPlans.clear();
        LogException("Plan listesi okunamadi", e);
        ShowError(this, QStringLiteral("Plan listesi okunamadi: ") + QString::fromUtf8(e.what()));
    }
    // With an ID, the selection follows that plan to wherever it now sits. Without one, the old
    // index is kept and only checked against the new length below.
    if (selectID)
        FSelectedPlanIndex = FindPlanIndex(FPlans, *selectID);
    {
        // Blocks selection signals while the rows are replaced and reselected, so
        // ListViewFilesSelectItem does not fire part-way and overwrite FSelectedPlanIndex. The
        // views are refreshed explicitly once the block ends.
        const QSignalBlocker block(ListViewFiles);
        std::vector<QStringList> rows;
        for (const TBackupPlan& plan : FPlans)
            rows.push_back({PlanListCaption(plan), Q(PlanSourceLabel(plan)), ScheduleText(plan)});
        SetRows(ListViewFiles, rows);
        // Checked after the reload. For example, three plans and a kept index of 3 (a fourth plan
        // deleted elsewhere) gives -1, so no row is selected.
        if (FSelectedPlanIndex >= static_cast<int>(FPlans.size()))
            FSelectedPlanIndex = -1;
        SelectPlanRow(FSelectedPlanIndex);
    }
    ShowPlanDetails();
    UpdateSummaryCards();
    UpdateSelectedPlanHeader();
    ShowPlanActivity();
}

// Assumes that -1 or an index below the row count just set by SetRows is passed, which
// LoadPlanList ensures; topLevelItem would return null past the end.
void TMainForm::SelectPlanRow(int index) {
    ListViewFiles->clearSelection();
    if (index < 0)
        return;
    QTreeWidgetItem* item = ListViewFiles->topLevelItem(index);
    item->setSelected(true);
    ListViewFiles->setCurrentItem(item);
    ListViewFiles->scrollToItem(item);
}

void TMainForm::ShowPlanDetails() {
    std::vector<QStringList> rows;
    // SelectedPlan() is passed on as it is, null included, when nothing is selected.
    for (const auto& [field, value] : PlanDetailRows(SelectedPlan()))
        rows.push_back({field, value});
    SetRows(ListViewVersions, rows);
}

void TMainForm::UpdateSelectedPlanHeader() {
    const TBackupPlan* plan = SelectedPlan();
    if (!plan) {
        lblSelectedPlan->setText(QStringLiteral("Plan secilmedi"));
        lblSelectedMeta->setText(
            QStringLiteral("Soldaki listeden bir plan secerek ayrintilari gorebilirsiniz."));
        return;
    }
    TPlanActivitySnapshot snapshot;
    bool found = false;
    // A failed snapshot read is only logged; the header still shows the plan, with meta text built
    // without activity.
    try {
        found = TryGetActivitySnapshot(plan->ID, snapshot);
    } catch (const std::exception& e) {
        LogException("Plan aktivitesi okunamadi", e);
    }
    lblSelectedPlan->setText(Q(plan->Name));
    lblSelectedMeta->setText(SelectedPlanMeta(*plan, found ? &snapshot : nullptr));
}

void TMainForm::ShowPlanActivity() {
    const TBackupPlan* plan = SelectedPlan();
    TPlanActivitySnapshot snapshot;
    bool found = false;
    if (plan) {
        try {
            found = TryGetActivitySnapshot(plan->ID, snapshot);
        } catch (const std::exception& e) {
            LogException("Plan aktivitesi okunamadi", e);
        }
    }
    const QString text = ActivityMemoText(found ? &snapshot : nullptr);
    // The memo is replaced only when its text changed, since setPlainText resets the scroll
    // position and any selection the user made.
    if (MemoActivity->toPlainText() != text)
        MemoActivity->setPlainText(text);
}

void TMainForm::UpdateSummaryCards() {
    lblTotalValue->setText(QString::number(FPlans.size()));
    lblActiveValue->setText(QString::number(
        std::count_if(FPlans.begin(), FPlans.end(), [](const TBackupPlan& p) { return p.Enabled; })));
    // Counts every activity snapshot marked as running, whatever plan it belongs to. If the read
    // fails, 0 is shown.
    int running = 0;
    try {
        for (const TPlanActivitySnapshot& s : LoadActivitySnapshots())
            running += s.IsRunning ? 1 : 0;
    } catch (const std::exception& e) {
        LogException("Plan aktiviteleri okunamadi", e);
    }
    lblRunningValue->setText(QString::number(running));
    lblLastRunValue->setText(LastRunCardText(FPlans));
    // The service and quota cards update in the background; these two calls only schedule their
    // queries.
    UpdateServiceStatusCard();
    UpdateDriveQuotaCard();
}

// Requests made in one turn of the window thread start one query; a request while the query
// runs starts it once more afterwards.
void TMainForm::Schedule(TQueryState& state, void (TMainForm::*start)()) {
    // A request already waiting to start covers this one too, so repeated calls within one pass of
    // the event loop start a single query.
    if (state.Scheduled)
        return;
    state.Scheduled = true;
    // A zero-delay single shot runs after the current event handling. Tying it to this means it
    // never fires after the window is gone, and state is a member of this window.
    QTimer::singleShot(0, this, [this, &state, start] {
        state.Scheduled = false;
        // While the query of this kind is still running, Again is marked so that FinishQuery
        // starts one more when its answer comes, instead of two running at once.
        if (state.Running) {
            state.Again = true;
            return;
        }
        state.Running = true;
        (this->*start)();
    });
}

bool TMainForm::QueriesPending() const {
    for (const TQueryState* s : {&FServiceQuery, &FQuotaQuery, &FAccountQuery})
        if (s->Scheduled || s->Running)
            return true;
    return false;
}

// Called with a query's answer: false when the answer is stale and a newer query was started.
bool TMainForm::FinishQuery(TQueryState& state, void (TMainForm::*start)()) {
    // For example, a quota request arrives while a quota query runs, so Again is set. When the old
    // answer arrives, Running and Again are cleared, a new query is scheduled and false is
    // returned, so the caller drops the old answer.
    state.Running = false;
    if (!state.Again)
        return true;
    state.Again = false;
    Schedule(state, start);
    return false;
}

void TMainForm::UpdateServiceStatusCard() {
    Schedule(FServiceQuery, &TMainForm::StartServiceQuery);
}

namespace {

// Carries one service reading from the worker to the window. Ok false means the state could not be
// read, and Message then says why.
struct TServiceAnswer {
    bool Ok = false;
    TServiceState State = TServiceState::Unknown;
    std::string Message;
};

TServiceAnswer QueryServiceAnswer() {
    TServiceAnswer answer;
    try {
        // Runs on the worker. An exception becomes a failed answer carrying its text, so nothing
        // is thrown out of the worker.
        answer.Ok = QueryServiceState(answer.State, answer.Message);
    } catch (const std::exception& e) {
        answer.Message = e.what();
    }
    return answer;
}

} // namespace

void TMainForm::StartServiceQuery() {
    // The answer is applied only when FinishQuery reports it as current; otherwise the newer
    // query's answer will set the card.
    RunInBackground<TServiceAnswer>(this, QueryServiceAnswer, [this](TServiceAnswer answer) {
        if (FinishQuery(FServiceQuery, &TMainForm::StartServiceQuery))
            ApplyServiceState(answer.Ok, answer.State);
    });
    // A slow answer (systemd busy or hanging) shows that the state is being read, not an old one.
    QTimer::singleShot(kBusyTextDelayMs, this, [this] {
        if (FServiceQuery.Running)
            ShowServiceChecking();
    });
}

void TMainForm::ShowServiceChecking() {
    // Applies the look of an unknown state for the colours, then replaces the text and the
    // accessible name with the checking wording.
    ApplyServiceState(false, TServiceState::Unknown);
    lblServiceStatusValue->setText(QStringLiteral("Kontrol ediliyor..."));
    PanelServiceStatus->setAccessibleName(QStringLiteral("Servis Durumu: Kontrol ediliyor..."));
}

void TMainForm::ApplyServiceState(bool ok, TServiceState state) {
    const TServiceCardLook look = ServiceCardLook(ok, state);
    PanelServiceStatus->SetColours(look.Background, QColor());
    SetTextColour(lblServiceStatusTitle, look.TitleColor);
    lblServiceStatusValue->setText(look.Text);
    // The state is in the text; the colour only repeats it.
    PanelServiceStatus->setAccessibleName(QStringLiteral("Servis Durumu: ") + look.Text);
}

void TMainForm::UpdateDriveQuotaCard() {
    // The card is reset before scheduling, so old figures never stay visible while a query is
    // pending or coalesced.
    lblDriveQuotaValue->setText(QStringLiteral("Okunuyor..."));
    ProgressDriveQuota->setValue(0);
    Schedule(FQuotaQuery, &TMainForm::StartQuotaQuery);
}

namespace {

// Connected false means that no access token is stored. Connected with Ok false means a read was
// tried and failed.
struct TQuotaAnswer {
    bool Connected = false;
    bool Ok = false;
    TDriveQuotaUsage Usage;
};

TQuotaAnswer ReadQuotaAnswer() {
    TQuotaAnswer answer;
    try {
        TAppConfig& config = TAppConfig::Instance();
        TGoogleAuth auth(config.GetClientID(), config.GetClientSecret(), config.GetAuthPort(), false);
        auth.LoadTokens(config.GetGoogleTokenCachePath());
        // Tokens come from the cache file only. An empty access token means no account is linked,
        // and the function returns before any network request.
        if (Trim(auth.TokenData().AccessToken).empty())
            return answer;
        answer.Connected = true;
        TGoogleDrive drive(auth);
        std::string error;
        answer.Ok = GetQuotaUsage(drive, Trim(config.GetRootFolderID()), answer.Usage, error);
        if (!answer.Ok)
            LogWarnFmt("Drive kota bilgisi okunamadi: %s", error.c_str());
    } catch (const std::exception& e) {
        // An exception counts as connected but unreadable, so the card says the read failed
        // instead of suggesting that no account is linked.
        answer.Connected = true;
        answer.Ok = false;
        LogException("Drive kota karti guncellenemedi", e);
    }
    return answer;
}

} // namespace

void TMainForm::StartQuotaQuery() {
    RunInBackground<TQuotaAnswer>(this, ReadQuotaAnswer, [this](TQuotaAnswer answer) {
        if (!FinishQuery(FQuotaQuery, &TMainForm::StartQuotaQuery))
            return;
        // The bar is cleared first, so the two failure texts never stand beside a bar left over
        // from an earlier reading.
        ProgressDriveQuota->setValue(0);
        if (!answer.Connected) {
            lblDriveQuotaValue->setText(QStringLiteral("Bagli degil"));
            return;
        }
        if (!answer.Ok) {
            lblDriveQuotaValue->setText(QStringLiteral("Okunamadi"));
            return;
        }
        const TQuotaCardLook look = QuotaCardLook(answer.Usage);
        lblDriveQuotaValue->setText(look.Text);
        ProgressDriveQuota->setValue(look.Bar);
    });
}

void TMainForm::LayoutStatusBar() {
    StatusPanels[0]->setFixedWidth(280);
    // The middle panel gets the width minus 640, but at least 220. A 1200-pixel bar gives 560, and
    // an 800-pixel bar gives 220 instead of 160.
    StatusPanels[1]->setMinimumWidth(std::max(220, statusBar()->width() - 640));
    StatusPanels[2]->setMinimumWidth(340);
}

void TMainForm::UpdateStatusBar(bool revalidateAccount) {
    LayoutStatusBar();
    // The texts below come from the last finished check; when the newly scheduled check answers,
    // ApplyAccountCheck writes panel 2 again.
    if (revalidateAccount)
        Schedule(FAccountQuery, &TMainForm::StartAccountCheck);
    StatusPanels[2]->setText(AccountPanelText(FHasAccount, FAccountLogin, FAccountDisplayName));
    StatusPanels[1]->setText(PlanCountPanelText(FPlans));
}

void TMainForm::StartAccountCheck() {
    RunInBackground<TAccountCheck>(this, CheckStoredAccount, [this](TAccountCheck check) {
        if (FinishQuery(FAccountQuery, &TMainForm::StartAccountCheck))
            ApplyAccountCheck(check);
    });
}

// Signs in again with the stored credentials. Only an answer of the account record (no such
// account, another password, account passive) ends the stored sign-in: a request that failed on
// the way keeps it, or a network blip would sign the service out as well.
TMainForm::TAccountCheck TMainForm::CheckStoredAccount() {
    TMainForm::TAccountCheck check;
    try {
        TStoredAccountCredentials stored;
        // Without a stored account, HasAccount stays false and nothing is refused, so the panel
        // simply shows no account.
        if (!ReadStoredAccount(stored))
            return check;
        check.HasAccount = true;
        check.Login = stored.LoginName;
        check.DisplayName = stored.DisplayName;
        std::string login;
        if (RevalidateStoredAccount(check.Message, login)) {
            // The stored file is read again after a successful re-check, so the display name
            // reflects the file as it is after the re-check.
            if (ReadStoredAccount(stored))
                check.DisplayName = stored.DisplayName;
            return check;
        }
        // The failure may have been the way there: the record itself must refuse.
        TFirebaseManagedAccount account;
        std::string lookupError;
        const TLookupResult lookup = LookupActiveAccountRecord(account, lookupError);
        // Refused only for NotFound, or for a found record with another password or an inactive
        // account. Any other lookup result, such as the lookup itself failing, keeps the session.
        check.Refused = lookup == TLookupResult::NotFound ||
                        (lookup == TLookupResult::Found &&
                         (!AccountPasswordMatches(account, stored.Password) || !account.IsActive()));
        if (!check.Refused) {
            LogWarnFmt("Kayitli hesap dogrulanamadi, oturum korunuyor: %s", check.Message.c_str());
            return check;
        }
        // The stored credentials are cleared only once the record itself has refused;
        // ApplyAccountCheck then closes the window.
        ClearStoredAccount();
    } catch (const std::exception& e) {
        // An exception leaves Refused false, so the stored sign-in is kept.
        LogException("Kayitli hesap dogrulanamadi", e);
    }
    return check;
}

void TMainForm::ApplyAccountCheck(const TAccountCheck& check) {
    // A refused account shows as signed out in the panel before the error message appears.
    FHasAccount = check.HasAccount && !check.Refused;
    FAccountLogin = check.Login;
    FAccountDisplayName = check.DisplayName;
    StatusPanels[2]->setText(AccountPanelText(FHasAccount, FAccountLogin, FAccountDisplayName));
    if (!check.Refused)
        return;
    ShowError(this, Q(check.Message));
    // A refused account ends the whole program, not just this window, once the message is
    // dismissed.
    close();
    if (FDeps.EndProgram)
        FDeps.EndProgram();
}

void TMainForm::resizeEvent(QResizeEvent* event) {
    // The layout is skipped until BuildStatusBar has created the panels.
    QMainWindow::resizeEvent(event);
    // FormResize: only the status bar's panels follow the width.
    if (StatusPanels[0])
        LayoutStatusBar();
}

// ---------------------------------------------------------------------------------------------
// Plan file

// One plan's change against a fresh read of the plan file under its lock: a run status the
// service wrote meanwhile stays, and the fields the editor owns are the user's.
bool TMainForm::SavePlanEdit(TPlanEdit edit, const TBackupPlan& plan) {
    // Both ways go through the store by plan ID. An exception becomes false with the error shown,
    // and callers then stop without reloading.
    try {
        if (edit == TPlanEdit::Delete)
            FPlanStore->DeletePlanByID(plan.ID);
        else
            FPlanStore->SavePlanByID(plan);
        return true;
    } catch (const std::exception& e) {
        LogException("Plan dosyasi kaydedilemedi", e);
        ShowError(this, QStringLiteral("Plan kaydedilemedi: ") + QString::fromUtf8(e.what()));
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Handlers

void TMainForm::ToolButton1Click() {
    // The defaults a new plan carries into the editor, all of which the user can change there.
    TBackupPlan plan;
    plan.Enabled = true;
    plan.BackupType = "sql";
    plan.AutoRun = true;
    plan.RunOnServiceStart = true;
    plan.UseCompression = true;
    plan.DeleteLocalAfterUpload = true;
    plan.UseRarEncryption = false;
    plan.LocalBackupRetentionDays = 0;
    plan.UploadRetryCount = 2;
    plan.CleanupFailedFiles = true;
    plan.FailedFileRetentionHours = 24;
    plan.IntervalMinutes = 60;
    plan.ScheduleType = "periodic";
    plan.ScheduleTime = "02:00";
    plan.RecordBackupHistoryFirebase = true;
    // A cancelled editor, or no editor in the dependencies, ends here with nothing saved.
    if (!FDeps.EditPlan || !FDeps.EditPlan(this, plan))
        return;
    // The ID is given only after the editor accepts, so a cancelled new plan never takes one.
    plan.ID = TBackupPlanStore::GeneratePlanID();
    if (!SavePlanEdit(TPlanEdit::Save, plan))
        return;
    // After the reload the new plan is selected by its ID, wherever the store placed it.
    LoadPlanList(&plan.ID);
    UpdateSummaryCards();
    UpdateStatusBar(false);
}

void TMainForm::ToolButton2Click() {
    const TBackupPlan* selected = SelectedPlan();
    if (!selected) {
        ShowInformation(this, QStringLiteral("Duzenlemek icin bir gorev secin."));
        return;
    }
    // The edit works on a copy: a cancelled edit leaves FPlans as it was, and the copy outlives
    // the reload that replaces the vector.
    TBackupPlan plan = *selected;
    if (!FDeps.EditPlan || !FDeps.EditPlan(this, plan))
        return;
    if (!SavePlanEdit(TPlanEdit::Save, plan))
        return;
    // Selected by its ID: the file may hold the plans in another order by now.
    LoadPlanList(&plan.ID);
    UpdateSummaryCards();
}

void TMainForm::DeletePlanClick() {
    const TBackupPlan* selected = SelectedPlan();
    if (!selected) {
        ShowInformation(this, QStringLiteral("Silmek icin bir gorev secin."));
        return;
    }
    // Copied before the question dialog, whose event loop may run refreshes that replace FPlans.
    const TBackupPlan plan = *selected;
    if (!AskYesNo(this, QStringLiteral("Secili SQL yedekleme gorevi silinsin mi?")))
        return;
    if (!SavePlanEdit(TPlanEdit::Delete, plan))
        return;
    // Cleared before the reload, so no row is selected once the deleted plan is gone.
    FSelectedPlanIndex = -1;
    LoadPlanList();
    UpdateStatusBar(false);
}

void TMainForm::ToolButton4Click() {
    LoadPlanList();
    UpdateSummaryCards();
    UpdateStatusBar(true);
}

void TMainForm::ToolButton6Click() {
    // Everything is reloaded after the settings dialog closes, including a fresh account check.
    ExecuteSettings(this);
    LoadPlanList();
    UpdateSummaryCards();
    UpdateStatusBar(true);
}

void TMainForm::miSettingsClick() {
    ToolButton6Click();
}

void TMainForm::ToolButton7Click() {
    const TBackupPlan* plan = SelectedPlan();
    // With no selection, the monitor gets an empty plan ID.
    OpenPlanMonitor(this, plan ? plan->ID : std::string());
}

void TMainForm::ListViewFilesSelectItem() {
    const QList<QTreeWidgetItem*> selected = ListViewFiles->selectedItems();
    // The plan index comes from the row's Qt::UserRole data in column 0, not from the row's
    // position in the list.
    FSelectedPlanIndex = selected.isEmpty() ? -1 : selected.first()->data(0, Qt::UserRole).toInt();
    ShowPlanDetails();
    UpdateSelectedPlanHeader();
    ShowPlanActivity();
}

void TMainForm::ListViewFilesDblClick() {
    if (const TBackupPlan* plan = SelectedPlan())
        OpenPlanDriveFiles(this, *plan);
}

// One reading serves the card and the message.
void TMainForm::ServiceStatusClick() {
    // Not tied to FServiceQuery: this reading applies its own answer even while a scheduled query
    // is running.
    RunInBackground<TServiceAnswer>(this, QueryServiceAnswer, [this](TServiceAnswer answer) {
        ApplyServiceState(answer.Ok, answer.State);
        if (answer.Ok)
            ShowInformation(this,
                            QStringLiteral("Servis durumu: ") + Q(answer.Message) +
                                QStringLiteral("\r\nKurulum ve baslatma islemlerini Ayarlar ekranindaki "
                                               "Servis sekmesinden yonetebilirsiniz."));
        else
            ShowInformation(this, QStringLiteral("Servis durumu okunamadi: ") + Q(answer.Message));
    });
}

void TMainForm::RestoreClick() {
    const std::string program = JoinPath(FDeps.ProgramDir, kRestoreProgramFileName);
    // A missing program is reported with its full path before any start is tried.
    if (!FileExists(program)) {
        ShowWarning(this, QStringLiteral("Geri yükleme uygulaması bulunamadı:\r\n") + Q(program));
        return;
    }
    std::string error;
    if (!StartDesktopProgram(program, error)) {
        LogWarnFmt("Geri yukleme uygulamasi baslatilamadi: %s (%s)", program.c_str(), error.c_str());
        ShowError(this, QStringLiteral("Geri yükleme uygulaması başlatılamadı:\r\n") + Q(program) +
                            QStringLiteral("\r\n") + Q(error));
    }
}

void TMainForm::miExitClick() {
    close();
}

// ---------------------------------------------------------------------------------------------
// Runs and downloads

void TMainForm::ToolButton3Click() {
    // Only one run or download at a time; the flag is set in BeginOperation and cleared in
    // EndOperation.
    if (FOperationRunning) {
        ShowInformation(this, QStringLiteral("Devam eden bir islem var."));
        return;
    }
    const TBackupPlan* selected = SelectedPlan();
    if (!selected) {
        ShowInformation(this, QStringLiteral("Calistirmak icin bir gorev secin."));
        return;
    }
    // Copied so that the worker and this handler never touch FPlans, which later refreshes
    // replace.
    const TBackupPlan plan = *selected;
    BeginOperation(QStringLiteral("Manuel yedekleme baslatildi: ") + Q(plan.Name));
    // Everything the worker needs is taken by value: the configuration folder, fresh runner
    // dependencies, the progress handler and the plan ID.
    const std::string configDir = TAppConfig::Instance().GetConfigDir();
    TPlanRunnerDeps runnerDeps = FDeps.MakeRunnerDeps ? FDeps.MakeRunnerDeps() : TPlanRunnerDeps{};
    TUploadProgressHandler progress = MakeProgressHandler(QStringLiteral("Yukleme"));
    RunInBackground<TWorkAnswer>(
        this,
        [configDir, runnerDeps, progress, id = plan.ID] {
            TWorkAnswer answer;
            answer.Ok = RunPlanFromWindow(configDir, runnerDeps, id, answer.Message, progress);
            return answer;
        },
        [this](TWorkAnswer answer) {
            // Back on the window thread, the operation ends first so the buttons return. The list
            // is then reloaded to show the run's new status before the result message appears.
            EndOperation();
            LoadPlanList();
            UpdateSummaryCards();
            UpdateStatusBar(true);
            if (answer.Ok)
                ShowInformation(this, Q(answer.Message));
            else
                ShowError(this, QStringLiteral("Gorev calistirilamadi: ") + Q(answer.Message));
        });
}

void TMainForm::DownloadBackupsClick() {
    if (FOperationRunning) {
        ShowInformation(this, QStringLiteral("Devam eden bir islem var."));
        return;
    }
    const TBackupPlan* selected = SelectedPlan();
    if (!selected) {
        ShowInformation(this, QStringLiteral("Indirmek icin bir gorev secin."));
        return;
    }
    // Folder plans are turned away before the folder dialog opens.
    if (IsFolderPlan(*selected)) {
        ShowInformation(this,
                        QStringLiteral("Indirme ozelligi simdilik SQL yedek dosyalari icin kullanilir."));
        return;
    }
    const TBackupPlan plan = *selected;
    const QString folder = PickExistingFolder(this, QStringLiteral("Yedeklerin indirilecegi klasoru secin"));
    // A blank folder choice is taken as a cancel.
    if (folder.trimmed().isEmpty())
        return;
    BeginOperation(QStringLiteral("Yedek indirme baslatildi: ") + Q(plan.Name));
    TUploadProgressHandler progress = MakeProgressHandler(QStringLiteral("Indirme"));
    RunInBackground<TWorkAnswer>(
        this,
        [plan, progress, folder = S(folder)] {
            TWorkAnswer answer;
            try {
                // Lowers the worker's own priority, so the download competes less with the window
                // and other work on the machine.
                LowerWorkerPriority();
                TCloudBackupService engine(TAppConfig::Instance().GetMSSQLBackupConfig());
                engine.SetOnDownloadProgress(progress);
                answer.Ok = engine.DownloadPlanBackups(plan, folder, answer.Message);
            } catch (const std::exception& e) {
                // An exception becomes a failed answer carrying its text, so the window still ends
                // the operation.
                answer.Message = e.what();
                LogException("Yedek indirme tamamlanamadi", e);
            }
            return answer;
        },
        [this](TWorkAnswer answer) {
            EndOperation();
            LoadPlanList();
            UpdateSummaryCards();
            // Shown again explicitly because the download may have added activity for the selected
            // plan.
            ShowPlanActivity();
            if (answer.Ok)
                ShowInformation(this, Q(answer.Message));
            else
                ShowError(this, QStringLiteral("Yedek indirme tamamlanamadi: ") + Q(answer.Message));
        });
}

void TMainForm::BeginOperation(const QString& text) {
    FOperationRunning = true;
    // Disables the buttons that start edits, runs, refreshes, settings or the monitor while the
    // operation runs.
    for (QToolButton* button : {ToolButton1, ToolButton2, ToolButton3, ToolButton4, ToolButton6, ToolButton7})
        button->setEnabled(false);
    SetTransferText(lblTransferProgress, text);
    ProgressTransfer->setValue(0);
    PanelTransfer->show();
    StatusPanels[1]->setText(text);
    // Forces the status bar to draw the new text at once, instead of waiting for the next pass of
    // the event loop.
    statusBar()->repaint();
}

void TMainForm::EndOperation() {
    FOperationRunning = false;
    for (QToolButton* button : {ToolButton1, ToolButton2, ToolButton3, ToolButton4, ToolButton6, ToolButton7})
        button->setEnabled(true);
    PanelTransfer->hide();
    SetTransferText(lblTransferProgress, QStringLiteral("Aktarim: bekliyor"));
    ProgressTransfer->setValue(0);
    // True: every finished run or download is followed by a fresh account check.
    UpdateStatusBar(true);
}

void TMainForm::ShowTransferProgress(const QString& word, int64_t totalBytes, int64_t doneBytes) {
    // Ignores figures that arrive after EndOperation, such as a last queued mailbox post, so the
    // hidden strip is not refilled.
    if (!FOperationRunning)
        return;
    const TTransferLook look = TransferProgressLook(word, totalBytes, doneBytes);
    SetTransferText(lblTransferProgress, look.Text);
    ProgressTransfer->setValue(look.Bar);
}

// HandleUploadProgress and HandleDownloadProgress: called on the worker, they leave the figures
// for the window thread and queue at most one update at a time.
TUploadProgressHandler TMainForm::MakeProgressHandler(const QString& word) {
    // One mailbox per operation, shared by the worker's handler and every callback it posts.
    auto mailbox = std::make_shared<TProgressMailbox>();
    // PostToWindow gets a guarded pointer to the window; self is the raw pointer the posted call
    // uses to reach it.
    QPointer<QObject> window(this);
    TMainForm* self = this;
    return [mailbox, window, self, word](int64_t done, int64_t total) {
        std::lock_guard<std::mutex> hold(mailbox->Lock);
        mailbox->Done = done;
        mailbox->Total = total;
        // For example, with three calls before the window takes the first post, the first call
        // queues and the next two only overwrite the figures. The single callback then shows the
        // third call's numbers.
        if (mailbox->Queued)
            return;
        mailbox->Queued = true;
        PostToWindow(window, [mailbox, self, word] {
            int64_t latestDone = 0, latestTotal = 0;
            {
                std::lock_guard<std::mutex> take(mailbox->Lock);
                latestDone = mailbox->Done;
                latestTotal = mailbox->Total;
                // Queued is cleared under the lock as the figures are taken, so the next call from
                // the worker posts again.
                mailbox->Queued = false;
            }
            self->ShowTransferProgress(word, latestTotal, latestDone);
        });
    };
}

void TMainForm::UpdateBackgroundActivity() {
    // During the window's own operation, the strip shows that operation's progress and the poll
    // leaves it alone.
    if (FOperationRunning)
        return;
    TPlanActivitySnapshots snapshots;
    try {
        // A read error leaves the snapshots empty, and the look is worked out from that empty set.
        snapshots = LoadActivitySnapshots();
    } catch (const std::exception& e) {
        LogException("Plan aktiviteleri okunamadi", e);
    }
    const TBackgroundLook look = BackgroundActivityLook(snapshots);
    SetTransferText(lblTransferProgress, look.Text);
    // Background activity gets no fraction here, so the bar stays at zero while only the text
    // reports what runs.
    ProgressTransfer->setValue(0);
    PanelTransfer->setVisible(look.Visible);
}

// ---------------------------------------------------------------------------------------------
// Update check

void TMainForm::CheckUpdatesClick() {
    // Manual check: it runs even when no check is due, and every outcome is shown to the user.
    StartUpdateCheck(true);
}

void TMainForm::StartUpdateCheck(bool manual) {
    // The worker gets a QPointer instead of this, so calls back to the window can tell whether it
    // was destroyed during the check.
    QPointer<TMainForm> window(this);
    // The update context is copied into the worker, so later changes to FDeps do not reach a
    // running check.
    StartWorker([window, manual, context = FDeps.Update] {
        try {
            RunUpdateCheck(window, manual, context);
        } catch (const std::exception& e) {
            LogException("Guncelleme kontrolu hatasi", e);
        }
    });
}

// On the worker. The window is reached only through calls that wait for the window thread and
// find out there whether it still exists.
void TMainForm::RunUpdateCheck(QPointer<TMainForm> window, bool manual,
                               const TDesktopUpdateContext& context) {
    const QPointer<QObject> guard(window.data());
    // Returns the answer of CallOnWindowAndWait; the update question treats false, such as when
    // the window is gone, the same as a no.
    const auto onWindow = [&guard, &window](const std::function<void(TMainForm*)>& call) {
        return CallOnWindowAndWait(guard, [&window, &call] { call(window.data()); });
    };
    // The clock in the context lets tests set the time; without one, the current time is used.
    const TDateTime now = context.Clock ? context.Clock() : Now();
    // An automatic check runs only when IsUpdateCheckDue agrees; a manual check always runs.
    if (!manual) {
        if (!IsUpdateCheckDue(context.ConfigDir, kUpdateKeyControl, now))
            return;
        // Marked before the check: a failing check is not repeated at every start of the day.
        MarkUpdateChecked(context.ConfigDir, kUpdateKeyControl, now);
    }
    TUpdateInfo info;
    std::string error;
    // A failed fetch reaches the user only on a manual check; an automatic check just logs it.
    if (!FetchUpdateInfo(context.ReadNode, info, error)) {
        LogWarnFmt("Guncelleme kontrolu yapilamadi: %s", error.c_str());
        if (manual)
            onWindow([&error](TMainForm* form) {
                ShowWarning(form, QStringLiteral("Güncelleme kontrolü yapılamadı:\r\n") + Q(error));
            });
        return;
    }
    // An update is offered only when it is enabled, names a control file address and is newer than
    // ProgramFile.
    if (info.Enabled && !info.ControlUrl.empty() && IsNewerVersion(context.ProgramFile, info)) {
        bool yes = false;
        if (!onWindow([&yes, &info](TMainForm* form) { yes = AskYesNo(form, UpdateQuestionText(info)); }) ||
            !yes)
            return;
        // Passes the public key, the announced version and the byte limit to DownloadAndReplace.
        const TUpdateRequirements requirements{context.UpdatePublicKey, info.Version,
                                               context.MaxDownloadBytes};
        if (DownloadAndReplace(context.ConfigDir, context.ProgramFile, info.ControlUrl, requirements,
                               error)) {
            LogInfoFmt("Kontrol uygulamasi %s surumune guncellendi, yeniden baslatiliyor.",
                       info.Version.c_str());
            // The restart runs on the window thread, since it closes the window and ends the
            // program.
            onWindow([](TMainForm* form) { form->RestartAfterUpdate(); });
        } else {
            LogWarnFmt("Guncelleme uygulanamadi: %s", error.c_str());
            onWindow([&error](TMainForm* form) {
                ShowError(form, QStringLiteral("Güncelleme uygulanamadı:\r\n") + Q(error));
            });
        }
        return;
    }
    if (manual) {
        // The version shown is read from the program file itself.
        const std::string version = ProgramFileVersion(context.ProgramFile);
        onWindow([&version](TMainForm* form) {
            ShowInformation(form, QStringLiteral("Uygulama güncel. (v") + Q(version) + QStringLiteral(")"));
        });
    }
}

void TMainForm::RestartAfterUpdate() {
    std::string error;
    if (!StartDesktopProgram(FDeps.Update.ProgramFile, error)) {
        // The new file is in place and serves the next start; this instance goes on.
        LogWarnFmt("Guncellenen uygulama baslatilamadi: %s", error.c_str());
        ShowError(this, QStringLiteral("Uygulama yeniden baslatilamadi:\r\n") + Q(error));
        return;
    }
    // The window closes only after the new instance has started, so a failed start leaves this one
    // running.
    close();
    if (FDeps.EndProgram)
        FDeps.EndProgram();
}

} // namespace vaultrix
