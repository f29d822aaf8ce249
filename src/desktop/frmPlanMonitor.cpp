/*
 * Shows a live monitor window for backup plans: a plan list on the left and, for the selected
 * plan, four summary cards, a detail table and recent events on the right. A timer calls
 * ReloadData, which starts two background reads: one loads plans and activity snapshots from the
 * config directory, the other asks for the service state. Only one of each read runs at a time,
 * and any requests made during a run fold into a single rerun. ApplyData keeps the last good data
 * when a read fails, refills the list and reselects the plan by its ID. ShowSelectedPlan then
 * rebuilds the cards and tables from FPlans, FActivities, FServiceText and the injected clock.
 */
#include "desktop/frmPlanMonitor.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "desktop/frmPlanMonitorTexts.h"
#include "desktop/uDesktopDialogs.h"
#include "desktop/uDesktopLook.h"
#include "desktop/uDesktopWindows.h"
#include "desktop/uDesktopWorker.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"

namespace vaultrix {

namespace {

const QColor kCardTitle(0x6B, 0x77, 0x85);

// Where each plan row keeps its plan's ID.
constexpr int kPlanIDRole = Qt::UserRole + 1;

// The buddy ties the heading to its list, so the label's shortcut, if it has one, moves focus to
// that list.
QLabel* MakeHeading(const QString& name, const QString& text, QWidget* parent, QWidget* buddy) {
    QLabel* label = MakeLabel(name, text, parent);
    SetTextColour(label, kHeading);
    label->setFont(SizedFont(label->font(), 0, true));
    label->setBuddy(buddy);
    return label;
}

// Paths and messages often run past the column: the whole text is the row's tool tip.
void SetRowsWithTips(QTreeWidget* list, const std::vector<QStringList>& rows, int column) {
    SetRows(list, rows);
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list->topLevelItem(i);
        if (item->toolTip(column) != item->text(column))
            item->setToolTip(column, item->text(column));
    }
}

void ShowCard(TElidedLabel* value, TElidedLabel* hint, const TMonitorCard& card) {
    value->SetFullText(card.Value);
    hint->SetFullText(card.Hint);
}

} // namespace

// One read of the two files. A part that could not be read keeps what the window showed.
struct TPlanMonitorForm::TDataAnswer {
    // Each half has its own flag and error text, so a failed plan file does not stop fresh
    // activities from being applied, or the other way round.
    bool PlansOk = false;
    TBackupPlans Plans;
    std::string PlansError;
    bool ActivitiesOk = false;
    TPlanActivitySnapshots Activities;
    std::string ActivitiesError;
};

// Ok stays false when no query is set or the query throws, and State then stays Unknown.
struct TPlanMonitorForm::TServiceAnswer {
    bool Ok = false;
    TServiceState State = TServiceState::Unknown;
};

TPlanMonitorDeps DefaultPlanMonitorDeps() {
    TPlanMonitorDeps deps;
    deps.ConfigDir = TAppConfig::Instance().GetConfigDir();
    deps.Clock = SystemClock();
    // The query's message text is dropped: only the bool result and the filled state are passed
    // on.
    deps.QueryService = [](TServiceState& state) {
        std::string message;
        return QueryServiceState(state, message);
    };
    return deps;
}

TPlanMonitorForm::TPlanMonitorForm(TPlanMonitorDeps deps, QWidget* owner)
    : QWidget(owner, Qt::Window), FDeps(std::move(deps)) {
    // A missing clock falls back to the system clock, so the later FDeps.Clock() calls in
    // FillPlanList and ShowSelectedPlan always have a function to call.
    if (!FDeps.Clock)
        FDeps.Clock = SystemClock();
    // The service card reads "-" until the first service answer arrives, matching the placeholders
    // MakeCard puts on every card.
    FServiceText = QStringLiteral("-");
    BuildLayout();

    FRefreshTimer = new QTimer(this);
    FRefreshTimer->setObjectName(QStringLiteral("FRefreshTimer"));
    FRefreshTimer->setInterval(FDeps.RefreshMs);
    connect(FRefreshTimer, &QTimer::timeout, this, &TPlanMonitorForm::ReloadData);
    FRefreshTimer->start();
    // The timer only fires after one interval, so the first read is started here at once.
    ReloadData();
}

TPlanMonitorForm::~TPlanMonitorForm() = default;

TPlanMonitorForm* TPlanMonitorForm::OpenMonitor(const std::string& initialPlanID, QWidget* owner,
                                                TPlanMonitorDeps deps) {
    auto* form = new TPlanMonitorForm(std::move(deps), owner);
    // The constructor's read is already running at this point, so this second ReloadData only sets
    // Again on both queries; each one then runs once more when its answer comes back, and that
    // second data read reselects initialPlanID.
    form->FSelectedPlanID = initialPlanID;
    form->ReloadData();
    // show() returns at once; the window is top-level (Qt::Window) but is still parented to owner,
    // which owns it.
    form->show();
    return form;
}

void OpenPlanMonitor(QWidget* parent, const std::string& initialPlanID) {
    TPlanMonitorForm::OpenMonitor(initialPlanID, parent);
}

// ---------------------------------------------------------------------------------------------
// Building the window

void TPlanMonitorForm::BuildLayout() {
    setObjectName(QStringLiteral("PlanMonitorForm"));
    setWindowTitle(QStringLiteral("Korvane Bulut Yedekleme Monitoru"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(BuildHeader());
    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    body->addWidget(BuildLeftPanel());
    body->addWidget(BuildRightPanel(), 1);
    root->addLayout(body, 1);

    resize(1280, 820);
    // Without a primary screen the window keeps its default position and only the size is set.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

QFrame* TPlanMonitorForm::BuildHeader() {
    FHeaderPanel = new QFrame(this);
    FHeaderPanel->setObjectName(QStringLiteral("FHeaderPanel"));
    FHeaderPanel->setFixedHeight(84);
    SetBackground(FHeaderPanel, kHeaderBack);
    auto* column = new QVBoxLayout(FHeaderPanel);
    column->setContentsMargins(22, 8, 18, 10);
    column->setSpacing(2);
    FTitleLabel = MakeLabel(QStringLiteral("FTitleLabel"), QStringLiteral("Korvane Bulut Yedekleme Monitoru"),
                            FHeaderPanel);
    FTitleLabel->setFont(SizedFont(font(), 24, true));
    SetTextColour(FTitleLabel, Qt::white);
    FSubtitleLabel = MakeLabel(QStringLiteral("FSubtitleLabel"),
                               QStringLiteral("Secili planin son calisma bilgisi, upload durumu ve son "
                                              "hareketleri tek ekranda izlenir."),
                               FHeaderPanel);
    SetTextColour(FSubtitleLabel, kHeaderText);
    column->addStretch();
    column->addWidget(FTitleLabel);
    column->addWidget(FSubtitleLabel);
    column->addStretch();
    return FHeaderPanel;
}

QFrame* TPlanMonitorForm::BuildLeftPanel() {
    FLeftPanel = new QFrame(this);
    FLeftPanel->setObjectName(QStringLiteral("FLeftPanel"));
    // The width is fixed, and body gives the right panel stretch 1, so all extra window width goes
    // to the cards and tables.
    FLeftPanel->setFixedWidth(340);
    SetBackground(FLeftPanel, Qt::white);
    auto* column = new QVBoxLayout(FLeftPanel);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(6);
    FPlansView = MakeReportList(
        QStringLiteral("FPlansView"), QStringLiteral("Planlar"),
        {{QStringLiteral("Plan"), 150}, {QStringLiteral("Durum"), 90}, {QStringLiteral("Guncelleme"), 90}},
        FLeftPanel);
    KeepSelectionVisible(FPlansView);
    // The name takes what the two short columns leave: no sideways scrolling in a fixed panel.
    FPlansView->header()->setStretchLastSection(false);
    FPlansView->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    FPlansView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    FListTitle = MakeHeading(QStringLiteral("FListTitle"), QStringLiteral("Planlar"), FLeftPanel, FPlansView);
    // FillPlanList blocks this signal while it refills the list, so this slot only runs for
    // selection changes made by the user.
    connect(FPlansView, &QTreeWidget::itemSelectionChanged, this, &TPlanMonitorForm::PlansViewSelectItem);
    column->addWidget(FListTitle);
    column->addWidget(FPlansView, 1);
    return FLeftPanel;
}

QFrame* TPlanMonitorForm::MakeCard(QWidget* parent, const QString& name, const QString& title,
                                   TElidedLabel*& value, TElidedLabel*& hint) {
    auto* card = new TCardFrame(parent, Qt::white, kCardBorder);
    card->setObjectName(name);
    card->setMinimumWidth(220);
    card->setFixedHeight(112);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 10, 14, 10);
    column->setSpacing(4);
    QLabel* caption = MakeLabel(name + QStringLiteral("Title"), title, card);
    SetTextColour(caption, kCardTitle);
    value = new TElidedLabel(name + QStringLiteral("Value"), card);
    value->setFont(SizedFont(font(), 22, true));
    // The value font may shrink from 22 down to 14 points to fit the card width; the fixed height
    // below is taken at the full 22-point font.
    value->SetShrinkToFit(22, 14);
    // A value drawn smaller keeps its line: the hints of the four cards stay level.
    QLabel line(QStringLiteral("Ag"));
    line.setFont(value->font());
    // The throwaway label is measured with the value's font before any shrinking, so every card's
    // value row gets the same height.
    value->setFixedHeight(line.sizeHint().height());
    value->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    SetTextColour(value, kCardValue);
    value->SetFullText(QStringLiteral("-"));
    // File names keep their ends: the date and the extension tell them apart.
    hint = new TElidedLabel(name + QStringLiteral("Hint"), card, Qt::ElideMiddle);
    SetTextColour(hint, kCardTitle);
    hint->SetFullText(QStringLiteral("-"));
    column->addWidget(caption);
    column->addWidget(value);
    column->addWidget(hint);
    column->addStretch();
    return card;
}

QFrame* TPlanMonitorForm::BuildRightPanel() {
    FRightPanel = new QFrame(this);
    FRightPanel->setObjectName(QStringLiteral("FRightPanel"));
    SetBackground(FRightPanel, kPanelBack);
    auto* column = new QVBoxLayout(FRightPanel);
    column->setContentsMargins(16, 10, 16, 12);
    column->setSpacing(6);

    auto* strip = new QWidget(FRightPanel);
    strip->setObjectName(QStringLiteral("FCardStrip"));
    // Height 132 is the 112-pixel card plus the strip's 10-pixel top and bottom margins.
    strip->setFixedHeight(132);
    auto* cards = new QHBoxLayout(strip);
    cards->setContentsMargins(0, 10, 0, 10);
    cards->setSpacing(15);
    cards->addWidget(MakeCard(strip, QStringLiteral("FCardState"), QStringLiteral("Durum"), FCardStateValue,
                              FCardStateHint),
                     1);
    cards->addWidget(MakeCard(strip, QStringLiteral("FCardLastRun"), QStringLiteral("Son Calisma"),
                              FCardLastRunValue, FCardLastRunHint),
                     1);
    cards->addWidget(MakeCard(strip, QStringLiteral("FCardUpload"), QStringLiteral("Upload"),
                              FCardUploadValue, FCardUploadHint),
                     1);
    cards->addWidget(MakeCard(strip, QStringLiteral("FCardService"), QStringLiteral("Servis"),
                              FCardServiceValue, FCardServiceHint),
                     1);
    column->addWidget(strip);

    FDetailsView =
        MakeReportList(QStringLiteral("FDetailsView"), QStringLiteral("Plan Detayi"),
                       {{QStringLiteral("Alan"), 180}, {QStringLiteral("Deger"), 630}}, FRightPanel);
    FDetailsView->setFixedHeight(250);
    FDetailsTitle = MakeHeading(QStringLiteral("FDetailsTitle"), QStringLiteral("Plan Detayi"), FRightPanel,
                                FDetailsView);
    FEventsView = MakeReportList(
        QStringLiteral("FEventsView"), QStringLiteral("Son Hareketler"),
        {{QStringLiteral("Saat"), 150}, {QStringLiteral("Olay"), 190}, {QStringLiteral("Detay"), 480}},
        FRightPanel);
    FEventsTitle = MakeHeading(QStringLiteral("FEventsTitle"), QStringLiteral("Son Hareketler"), FRightPanel,
                               FEventsView);
    column->addWidget(FDetailsTitle);
    column->addWidget(FDetailsView);
    column->addSpacing(6);
    column->addWidget(FEventsTitle);
    column->addWidget(FEventsView, 1);
    return FRightPanel;
}

// ---------------------------------------------------------------------------------------------
// Refreshes

void TPlanMonitorForm::ReloadData() {
    StartDataRead();
    StartServiceRead();
}

// True while either background read is still waiting for its answer.
bool TPlanMonitorForm::RefreshPending() const {
    return FDataQuery.Running || FServiceQuery.Running;
}

void TPlanMonitorForm::StartDataRead() {
    // A request made during a run only marks Again; many timer ticks during one slow read give a
    // single rerun, never a queue of reads.
    if (FDataQuery.Running) {
        FDataQuery.Again = true;
        return;
    }
    FDataQuery.Running = true;
    // The service and the main window's runs replace these files at any time; the stores read
    // them whole, and a read that fails leaves the window as it was.
    RunInBackground<TDataAnswer>(
        this,
        [configDir = FDeps.ConfigDir] {
            TDataAnswer answer;
            try {
                answer.Plans = TBackupPlanStore(configDir).LoadPlans();
                answer.PlansOk = true;
            } catch (const std::exception& e) {
                answer.PlansError = e.what();
            }
            try {
                answer.Activities = TPlanActivityStore(configDir).LoadActivitySnapshots();
                answer.ActivitiesOk = true;
            } catch (const std::exception& e) {
                answer.ActivitiesError = e.what();
            }
            return answer;
        },
        [this](TDataAnswer answer) {
            // Running is cleared before ApplyData, so a ReloadData started from there starts a new
            // read instead of only setting Again.
            FDataQuery.Running = false;
            ApplyData(std::move(answer));
            if (FDataQuery.Again) {
                FDataQuery.Again = false;
                StartDataRead();
            }
        });
}

void TPlanMonitorForm::StartServiceRead() {
    if (FServiceQuery.Running) {
        FServiceQuery.Again = true;
        return;
    }
    FServiceQuery.Running = true;
    RunInBackground<TServiceAnswer>(
        this,
        [query = FDeps.QueryService] {
            TServiceAnswer answer;
            try {
                answer.Ok = query && query(answer.State);
            } catch (const std::exception& e) {
                LogException("Servis durumu okunamadi", e);
            }
            return answer;
        },
        [this](TServiceAnswer answer) {
            FServiceQuery.Running = false;
            // The answer is stored even before any data has arrived; ShowSelectedPlan is skipped
            // then, and ApplyData will show this text once the plans are in.
            ++FServiceRefreshes;
            FServiceText = MonitorServiceText(answer.Ok, answer.State);
            if (FHasData)
                ShowSelectedPlan();
            if (FServiceQuery.Again) {
                FServiceQuery.Again = false;
                StartServiceRead();
            }
        });
}

void TPlanMonitorForm::ApplyData(TDataAnswer answer) {
    // A failure is logged only when its message differs from the last one stored, and success
    // clears the stored message. Example: the same error on three ticks logs once, while error,
    // success, error logs twice.
    const auto note = [](bool ok, const std::string& error, std::string& last, const char* what) {
        if (!ok && error != last)
            LogWarnFmt("%s okunamadi: %s", what, error.c_str());
        last = ok ? std::string() : error;
    };
    note(answer.PlansOk, answer.PlansError, FPlansError, "Plan listesi");
    note(answer.ActivitiesOk, answer.ActivitiesError, FActivitiesError, "Plan aktiviteleri");
    // A failed part leaves its old contents in place, so a file that is briefly unreadable while
    // another process rewrites it does not empty the window.
    if (answer.PlansOk)
        FPlans = std::move(answer.Plans);
    if (answer.ActivitiesOk)
        FActivities = std::move(answer.Activities);
    // Set even when both parts failed, so the service answer can redraw the cards from then on.
    FHasData = true;
    FillPlanList();
    ShowSelectedPlan();
    ++FDataRefreshes;
    emit DataShown();
}

void TPlanMonitorForm::FillPlanList() {
    // The blocker also stops the signals from setCurrentItem and setSelected below; ApplyData
    // calls ShowSelectedPlan itself right after this.
    const QSignalBlocker block(FPlansView);
    SetRows(FPlansView, MonitorPlanRows(FPlans, FActivities, FDeps.Clock()));
    // Row i is tagged with the ID of FPlans[i]; selection is then tracked by ID, not by row, so it
    // follows a plan whose row moves.
    for (size_t i = 0; i < FPlans.size(); ++i)
        FPlansView->topLevelItem(static_cast<int>(i))->setData(0, kPlanIDRole, Q(FPlans[i].ID));
    int row = FSelectedPlanID.empty() ? -1 : FindPlanIndex(FPlans, FSelectedPlanID);
    // When the selected ID is gone, or none was set, the first plan is selected and its ID is
    // stored; with no plans at all, the old ID is kept.
    if (row < 0 && !FPlans.empty())
        row = 0;
    if (row >= 0)
        FSelectedPlanID = FPlans[static_cast<size_t>(row)].ID;
    QTreeWidgetItem* item = row < 0 ? nullptr : FPlansView->topLevelItem(row);
    // No plans means no selectable row: the selection is cleared and FSelectedPlanID keeps
    // whatever it held.
    if (!item) {
        FPlansView->clearSelection();
        return;
    }
    // Current item and selection are only changed when they differ, so a periodic refresh does not
    // scroll the list back to a row the user scrolled away from.
    if (FPlansView->currentItem() != item) {
        FPlansView->setCurrentItem(item);
        FPlansView->scrollToItem(item);
    }
    if (!item->isSelected()) {
        FPlansView->clearSelection();
        item->setSelected(true);
    }
}

void TPlanMonitorForm::PlansViewSelectItem() {
    const QList<QTreeWidgetItem*> selected = FPlansView->selectedItems();
    // An empty selection keeps the last ID, so the cards go on showing that plan.
    if (!selected.isEmpty())
        FSelectedPlanID = S(selected.first()->data(0, kPlanIDRole).toString());
    ShowSelectedPlan();
}

void TPlanMonitorForm::ShowSelectedPlan() {
    // An ID that no longer matches any plan gives a null plan, and MonitorPlanView receives
    // nullptr for it.
    const int index = FSelectedPlanID.empty() ? -1 : FindPlanIndex(FPlans, FSelectedPlanID);
    const TBackupPlan* plan = index < 0 ? nullptr : &FPlans[static_cast<size_t>(index)];
    const TMonitorPlanView view = MonitorPlanView(plan, FActivities, FServiceText, FDeps.Clock());
    ShowCard(FCardStateValue, FCardStateHint, view.State);
    ShowCard(FCardLastRunValue, FCardLastRunHint, view.LastRun);
    ShowCard(FCardUploadValue, FCardUploadHint, view.Upload);
    ShowCard(FCardServiceValue, FCardServiceHint, view.Service);
    std::vector<QStringList> details;
    // Each detail pair becomes a two-column row, and the value column (1) gets a tool tip with its
    // full text, as the event detail column (2) does below.
    for (const auto& [field, value] : view.Details)
        details.push_back({field, value});
    SetRowsWithTips(FDetailsView, details, 1);
    SetRowsWithTips(FEventsView, view.Events, 2);
}

} // namespace vaultrix
