/*
 * Shows the cloud backup files of one plan, and the stored revisions of one file, in two windows
 * built on a shared frame: a header with title and status, a single-selection list, and a bottom
 * bar with a progress bar, action buttons and a close button. Every listing or download runs on a
 * worker through RunInBackground with its own engine built by MakeEngine; the worker fills an
 * answer struct, and the second callable applies it to the window, ending the busy state and
 * updating status, list and buttons. Each window owns a cancel flag that closing or destroying it
 * sets, which the engine reads to stop. Worker progress goes through a mutex-guarded mailbox so
 * that only one update waits to be shown at a time, and long file listings are added to the list
 * in batches across event-loop turns. The files window opens a revisions window for the selected
 * file; both windows have no parent and delete themselves on close.
 */
#include "desktop/frmPlanDriveFiles.h"

#include <QBrush>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <mutex>

#include "desktop/uDesktopDialogs.h"
#include "desktop/uDesktopLook.h"
#include "desktop/uDesktopRun.h"
#include "desktop/uDesktopWindows.h"
#include "desktop/uDesktopWorker.h"
#include "desktop/uDriveFileTexts.h"
#include "engine/uCloudBackup.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// Rows added per turn of the window thread: a long listing shows its first rows at once and
// never holds the window up.
constexpr size_t kRowsPerTurn = 400;

// An invalid colour leaves that palette role as it is; autofill is switched on only with a
// background, since without it the Window colour would not be painted.
void SetColours(QWidget* widget, const QColor& back, const QColor& text) {
    QPalette palette = widget->palette();
    if (back.isValid()) {
        palette.setColor(QPalette::Window, back);
        widget->setAutoFillBackground(true);
    }
    if (text.isValid())
        palette.setColor(QPalette::WindowText, text);
    widget->setPalette(palette);
}

// The engine of one window action; it stops when the window that asked is gone.
std::unique_ptr<TCloudBackupService> MakeEngine(const TCancelFlag& cancel) {
    // The engine's cancel check reads the shared flag; the lambda holds its own copy of the shared
    // pointer, so the flag stays alive after the window is gone.
    TCloudBackupDeps deps;
    deps.Cancelled = [cancel] { return cancel->load(); };
    return std::make_unique<TCloudBackupService>(TAppConfig::Instance().GetMSSQLBackupConfig(),
                                                 std::move(deps));
}

// Taken from the default QLocale; ListFiles calls this on its worker, ListRevisions on the window
// thread.
std::string DecimalSeparator() {
    return S(QLocale().decimalPoint());
}

// Without a primary screen the window keeps its position; the window's current size is centred
// inside the screen's available area.
void CentreOnScreen(QWidget* window) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), window->size());
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
}

// Rows holds the ready-made texts of Files, one string list per file in the same order, shared so
// that each AddRows batch uses the same vector without copying it.
struct TListAnswer {
    bool Ok = false;
    std::string Message;
    std::vector<TDriveFileInfo> Files;
    std::shared_ptr<std::vector<QStringList>> Rows;
};

struct TRevisionAnswer {
    bool Ok = false;
    std::string Message;
    std::vector<TDriveRevisionInfo> Revisions;
};

struct TDownloadAnswer {
    bool Ok = false;
    std::string Message;
    std::string Target;
};

// Successes and Failures count files of the loop; Error is filled only by an exception, and the
// window then reports just that error.
struct TDownloadAllAnswer {
    int Successes = 0;
    int Failures = 0;
    std::string LastFailure;
    std::string Error; // an error that ended the loop
};

} // namespace

// ---------------------------------------------------------------------------------------------
// The shared frame

struct TDriveWindowBase::TProgressMailbox {
    // Done and Total hold the newest progress values; Queued is true while a post to the window is
    // pending and not yet read.
    std::mutex Lock;
    int64_t Done = 0;
    int64_t Total = 0;
    bool Queued = false;
};

// The cancel flag starts false and is shared with every worker the window starts.
TDriveWindowBase::TDriveWindowBase() : QWidget(nullptr), FCancel(std::make_shared<std::atomic<bool>>(false)) {
    // Owned by the application: no parent, freed when closed.
    setAttribute(Qt::WA_DeleteOnClose);
    // The program ends with its main window, as it always did: an open files window neither keeps
    // it alive nor lets its download run on unseen.
    setAttribute(Qt::WA_QuitOnClose, false);
    // Quitting the application closes this window too, so closeEvent raises the cancel flag before
    // the program ends.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &QWidget::close);
}

TDriveWindowBase::~TDriveWindowBase() {
    // Deletion without a close event still tells running workers to stop.
    FCancel->store(true);
}

void TDriveWindowBase::closeEvent(QCloseEvent* event) {
    // The running transfer ends on its own thread; its answer finds no window and is dropped.
    FCancel->store(true);
    QWidget::closeEvent(event);
}

void TDriveWindowBase::BuildFrame(const QString& title, const std::vector<std::pair<QString, int>>& columns) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    FHeaderPanel = new QFrame(this);
    FHeaderPanel->setObjectName(QStringLiteral("FHeaderPanel"));
    // Grows for a long status text rather than cutting it.
    FHeaderPanel->setMinimumHeight(86);
    SetColours(FHeaderPanel, kHeaderBack, QColor());
    auto* header = new QVBoxLayout(FHeaderPanel);
    header->setContentsMargins(20, 10, 20, 10);
    header->setSpacing(2);
    // The title label shows plain text in a large semi-bold font over the header background.
    FInfoLabel = new QLabel(title, FHeaderPanel);
    FInfoLabel->setObjectName(QStringLiteral("FInfoLabel"));
    FInfoLabel->setTextFormat(Qt::PlainText);
    QFont titleFont = font();
    titleFont.setPixelSize(25);
    titleFont.setWeight(QFont::DemiBold);
    FInfoLabel->setFont(titleFont);
    SetColours(FInfoLabel, QColor(), Qt::white);
    FStatusLabel = new QLabel(FHeaderPanel);
    FStatusLabel->setObjectName(QStringLiteral("FStatusLabel"));
    // Names and messages come from Drive and the engine: text, never markup.
    FStatusLabel->setTextFormat(Qt::PlainText);
    FStatusLabel->setWordWrap(true);
    SetColours(FStatusLabel, QColor(), kHeaderText);
    header->addWidget(FInfoLabel);
    header->addWidget(FStatusLabel);
    header->addStretch();
    layout->addWidget(FHeaderPanel);

    auto* middle = new QVBoxLayout();
    middle->setContentsMargins(12, 12, 12, 0);
    FListView = new QTreeWidget(this);
    FListView->setObjectName(QStringLiteral("FListView"));
    FListView->setAccessibleName(title);
    FListView->setRootIsDecorated(false);
    FListView->setItemsExpandable(false);
    FListView->setUniformRowHeights(true);
    FListView->setSelectionMode(QAbstractItemView::SingleSelection);
    FListView->setSelectionBehavior(QAbstractItemView::SelectRows);
    FListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FListView->setAllColumnsShowFocus(true);
    // One column per caption, each given its starting width in pixels; the last column stretches
    // to fill the rest of the list.
    FListView->setColumnCount(static_cast<int>(columns.size()));
    QStringList captions;
    for (const auto& [caption, width] : columns)
        captions << caption;
    FListView->setHeaderLabels(captions);
    for (size_t i = 0; i < columns.size(); ++i)
        FListView->header()->resizeSection(static_cast<int>(i), columns[i].second);
    FListView->header()->setStretchLastSection(true);
    // The selection stays visible when the focus is on a button.
    QPalette palette = FListView->palette();
    // Copying the active highlight colours into the inactive group keeps the selected row coloured
    // the same when the list loses focus.
    palette.setColor(QPalette::Inactive, QPalette::Highlight,
                     palette.color(QPalette::Active, QPalette::Highlight));
    palette.setColor(QPalette::Inactive, QPalette::HighlightedText,
                     palette.color(QPalette::Active, QPalette::HighlightedText));
    FListView->setPalette(palette);
    middle->addWidget(FListView);
    layout->addLayout(middle, 1);

    FBottomPanel = new QFrame(this);
    FBottomPanel->setObjectName(QStringLiteral("FBottomPanel"));
    SetColours(FBottomPanel, kPanelBack, QColor());
    auto* bottom = new QHBoxLayout(FBottomPanel);
    bottom->setContentsMargins(12, 10, 12, 10);
    bottom->setSpacing(8);
    bottom->addStretch(1);
    FProgressBar = new QProgressBar(FBottomPanel);
    FProgressBar->setObjectName(QStringLiteral("FProgressBar"));
    FProgressBar->setAccessibleName(QStringLiteral("Aktarim"));
    // The bar works in thousandths, matching ShowProgress, and stays hidden until BeginWork shows
    // it.
    FProgressBar->setRange(0, 1000);
    FProgressBar->setTextVisible(false);
    FProgressBar->setFixedWidth(200);
    QSizePolicy keep = FProgressBar->sizePolicy();
    // The bar keeps its space while hidden, so showing it during work does not move the buttons.
    keep.setRetainSizeWhenHidden(true);
    FProgressBar->setSizePolicy(keep);
    FProgressBar->hide();
    bottom->addWidget(FProgressBar);
    FCloseButton = new QPushButton(QStringLiteral("Kapat"), FBottomPanel);
    FCloseButton->setObjectName(QStringLiteral("FCloseButton"));
    FCloseButton->setMinimumWidth(90);
    // Closing goes through closeEvent, which raises the cancel flag.
    connect(FCloseButton, &QPushButton::clicked, this, &QWidget::close);
    bottom->addWidget(FCloseButton);
    layout->addWidget(FBottomPanel);
}

QPushButton* TDriveWindowBase::AddButton(const char* name, const QString& text) {
    // The bottom layout starts with stretch, progress bar and close button; inserting at count
    // minus 3 puts the first added button at index 0 and the second at index 1, so buttons appear
    // left to right in the order AddButton is called.
    auto* bottom = static_cast<QHBoxLayout*>(FBottomPanel->layout());
    auto* button = new QPushButton(text, FBottomPanel);
    button->setObjectName(QString::fromLatin1(name));
    // Buttons are at least 110 pixels wide, or their own text width plus 16 when that is larger.
    button->setMinimumWidth(std::max(110, button->sizeHint().width() + 16));
    // Before the stretch that keeps the progress bar and "Kapat" at the right edge.
    bottom->insertWidget(bottom->count() - 3, button);
    return button;
}

void TDriveWindowBase::SetStatus(const QString& text) {
    FStatusLabel->setText(text);
    FStatusLabel->setToolTip(text);
}

// Returns the index stored in the item's UserRole data, which is an index into the form's own
// vector rather than the row position; -1 when nothing is selected. Single selection means at most
// one item is found.
int TDriveWindowBase::SelectedIndex() const {
    const auto selected = FListView->selectedItems();
    if (selected.isEmpty())
        return -1;
    return selected.first()->data(0, Qt::UserRole).toInt();
}

// FBusy blocks new actions through Busy(); a range of 0..0 makes Qt show a moving bar for work of
// unknown length.
void TDriveWindowBase::BeginWork(bool determinate) {
    FBusy = true;
    if (determinate)
        FProgressBar->setRange(0, 1000);
    else
        FProgressBar->setRange(0, 0); // moving bar: the length is not known
    FProgressBar->setValue(0);
    FProgressBar->show();
    UpdateButtons();
}

// The range goes back to 0..1000 so the next determinate action starts from a normal bar, and the
// buttons are re-evaluated with FBusy false.
void TDriveWindowBase::EndWork() {
    FBusy = false;
    FProgressBar->hide();
    FProgressBar->setRange(0, 1000);
    FProgressBar->setValue(0);
    UpdateButtons();
}

void TDriveWindowBase::ShowProgress(int64_t done, int64_t total) {
    // Progress that arrives after EndWork, or without a known total, is ignored.
    if (!FBusy || total <= 0)
        return;
    // The share is clamped to 0..1: 3 of 4 bytes gives 750 on the bar.
    const double part = std::clamp(double(done) / double(total), 0.0, 1.0);
    FProgressBar->setValue(static_cast<int>(part * 1000.0));
}

// Returns a handler safe to call from a worker: each call stores the newest values under the lock
// and posts to the window only if no post is already pending. If the worker reports 100 times
// before the window thread runs, the window sees one post showing the last values.
std::function<void(int64_t, int64_t)> TDriveWindowBase::MakeProgressHandler() {
    auto mailbox = std::make_shared<TProgressMailbox>();
    QPointer<QObject> window(this);
    TDriveWindowBase* self = this;
    return [mailbox, window, self](int64_t done, int64_t total) {
        std::lock_guard<std::mutex> hold(mailbox->Lock);
        mailbox->Done = done;
        mailbox->Total = total;
        if (mailbox->Queued)
            return;
        mailbox->Queued = true;
        // The posted code takes the newest values and clears Queued under the lock, so the next
        // worker call posts again.
        PostToWindow(window, [mailbox, self] {
            int64_t latestDone = 0, latestTotal = 0;
            {
                std::lock_guard<std::mutex> take(mailbox->Lock);
                latestDone = mailbox->Done;
                latestTotal = mailbox->Total;
                mailbox->Queued = false;
            }
            self->ShowProgress(latestDone, latestTotal);
        });
    };
}

// ---------------------------------------------------------------------------------------------
// Files window

TPlanDriveFilesForm* TPlanDriveFilesForm::OpenForPlan(const TBackupPlan& plan) {
    // Creates the window and shows it; it frees itself when closed.
    TPlanDriveFilesForm* form = CreateForPlan(plan);
    form->show();
    return form;
}

TPlanDriveFilesForm* TPlanDriveFilesForm::CreateForPlan(const TBackupPlan& plan) {
    return new TPlanDriveFilesForm(plan); // frees itself when closed
}

// The constructor builds the frame and buttons, then starts the first listing at once.
TPlanDriveFilesForm::TPlanDriveFilesForm(const TBackupPlan& plan) : FPlan(plan) {
    setObjectName(QStringLiteral("PlanDriveFilesForm"));
    setWindowTitle(QStringLiteral("Bulut Yedek Dosyalari - ") + Q(FPlan.Name));
    BuildFrame(QStringLiteral("Bulut Yedek Dosyalari"), {{QStringLiteral("Dosya"), 520},
                                                         {QStringLiteral("Boyut"), 130},
                                                         {QStringLiteral("Degistirilme"), 190},
                                                         {QStringLiteral("Tip"), 110}});
    FDownloadButton = AddButton("FDownloadButton", QStringLiteral("Secileni Indir"));
    FDownloadAllButton = AddButton("FDownloadAllButton", QStringLiteral("Tumunu Indir"));
    FRevisionsButton = AddButton("FRevisionsButton", QStringLiteral("Surumler..."));
    FRefreshButton = AddButton("FRefreshButton", QStringLiteral("Yenile"));
    connect(FDownloadButton, &QPushButton::clicked, this, &TPlanDriveFilesForm::DownloadClick);
    connect(FDownloadAllButton, &QPushButton::clicked, this, &TPlanDriveFilesForm::DownloadAllClick);
    connect(FRevisionsButton, &QPushButton::clicked, this, &TPlanDriveFilesForm::RevisionsClick);
    connect(FRefreshButton, &QPushButton::clicked, this, &TPlanDriveFilesForm::RefreshClick);
    connect(FListView, &QTreeWidget::itemSelectionChanged, this, &TPlanDriveFilesForm::UpdateButtons);
    connect(FListView, &QTreeWidget::itemDoubleClicked, this, &TPlanDriveFilesForm::DoubleClick);
    resize(1040, 700);
    CentreOnScreen(this);
    SetStatus(Q(PlanSourceLabel(FPlan)) + QStringLiteral(" icin bulut yedekleri listeleniyor."));
    UpdateButtons();
    ListFiles();
}

// The revisions button stays usable while busy because it only opens a separate window; the other
// actions need an idle window, and "Tumunu Indir" needs at least one listed file.
void TPlanDriveFilesForm::UpdateButtons() {
    const bool selected = SelectedIndex() >= 0;
    FDownloadButton->setEnabled(!Busy() && selected);
    FRevisionsButton->setEnabled(selected);
    FDownloadAllButton->setEnabled(!Busy() && !FFiles.empty());
    FRefreshButton->setEnabled(!Busy());
}

void TPlanDriveFilesForm::ListFiles() {
    // Raising FListing makes pending AddRows batches of an earlier listing stop.
    ++FListing;
    SetStatus(QStringLiteral("Bulut dosyalari okunuyor..."));
    FFiles.clear();
    FListView->clear();
    // A listing has no known length, so the bar moves without a value.
    BeginWork(false);
    // The worker receives a copy of the shared cancel flag.
    const TCancelFlag cancel = Cancel();
    RunInBackground<TListAnswer>(
        this,
        [plan = FPlan, cancel] {
            TListAnswer answer;
            try {
                LowerWorkerPriority();
                // The engine's returned flag becomes Ok, and it fills the file list and message;
                // on an exception the list is emptied and the exception text becomes the message.
                answer.Ok = MakeEngine(cancel)->ListPlanDriveBackups(plan, answer.Files, answer.Message);
            } catch (const std::exception& e) {
                answer.Files.clear();
                answer.Message = e.what();
                LogException("Drive plan dosya listeleme hatasi", e);
            }
            // The texts of the rows are made here, off the window thread.
            const std::string separator = DecimalSeparator();
            // One row per file is built even after a failure, when the list is empty.
            answer.Rows = std::make_shared<std::vector<QStringList>>();
            answer.Rows->reserve(answer.Files.size());
            for (const auto& f : answer.Files)
                answer.Rows->push_back({Q(DriveFileShownName(f)), Q(DriveSizeText(f.Size, separator)),
                                        Q(DriveListTime(f.ModifiedTime, false)),
                                        Q(DriveFileTypeText(f.Name))});
            return answer;
        },
        [this](TListAnswer answer) {
            // FFiles is set before AddRows, so the index in each row's UserRole data matches its
            // position in FFiles.
            EndWork();
            if (!answer.Ok) {
                SetStatus(Q(answer.Message));
                FFiles.clear();
            } else {
                FFiles = std::move(answer.Files);
                // A message from a successful listing replaces the default count text in the
                // status line.
                if (!answer.Message.empty())
                    SetStatus(Q(answer.Message));
                else
                    SetStatus(QStringLiteral("%1 dosya bulundu. Cift tiklayarak indirebilirsiniz.")
                                  .arg(FFiles.size()));
            }
            UpdateButtons();
            if (answer.Ok)
                AddRows(answer.Rows, 0);
        });
}

// Adds at most kRowsPerTurn rows per call and schedules the rest on a later turn: 1000 rows go in
// as 0 to 399, 400 to 799, then 800 to 999 over three turns.
void TPlanDriveFilesForm::AddRows(std::shared_ptr<std::vector<QStringList>> rows, size_t from) {
    const size_t end = std::min(rows->size(), from + kRowsPerTurn);
    QList<QTreeWidgetItem*> items;
    items.reserve(static_cast<int>(end - from));
    for (size_t i = from; i < end; ++i) {
        auto* item = new QTreeWidgetItem((*rows)[i]);
        // The row stores its position in the shared rows, which is also its index in FFiles.
        item->setData(0, Qt::UserRole, static_cast<int>(i));
        items.append(item);
    }
    FListView->addTopLevelItems(items);
    if (end < rows->size()) {
        const int listing = FListing;
        QPointer<TPlanDriveFilesForm> self(this);
        // A zero timer lets the event loop run between batches; the batch is dropped if the window
        // was deleted or a newer listing started.
        QTimer::singleShot(0, this, [self, rows, end, listing] {
            if (self && self->FListing == listing)
                self->AddRows(rows, end);
        });
    }
}

void TPlanDriveFilesForm::RefreshClick() {
    if (!Busy())
        ListFiles();
}

void TPlanDriveFilesForm::DoubleClick(QTreeWidgetItem* /*item*/) {
    if (!Busy())
        DownloadClick();
}

void TPlanDriveFilesForm::DownloadClick() {
    if (Busy())
        return;
    const int index = SelectedIndex();
    // The stored index is checked against FFiles before use.
    if (index < 0 || index >= static_cast<int>(FFiles.size())) {
        ShowInformation(this, QStringLiteral("Indirmek icin bir dosya secin."));
        return;
    }
    const QString folder = PickExistingFolder(this, QStringLiteral("Dosyalarin indirilecegi klasoru secin"));
    // An empty or blank folder means the dialog was cancelled; Busy is read again once the dialog
    // returns, so a second transfer never starts if work began in between.
    if (folder.trimmed().isEmpty() || Busy())
        return;
    // The worker gets its own copy of the file record, independent of later changes to FFiles.
    const TDriveFileInfo file = FFiles[static_cast<size_t>(index)];
    SetStatus(QStringLiteral("Indiriliyor: ") + Q(file.Name));
    BeginWork(true);
    const TCancelFlag cancel = Cancel();
    auto progress = MakeProgressHandler();
    RunInBackground<TDownloadAnswer>(
        this,
        [file, folder = S(folder), cancel, progress] {
            TDownloadAnswer answer;
            try {
                LowerWorkerPriority();
                // An empty target means no path could be made; the answer goes back with Ok false
                // and the message MakeTargetPath filled in.
                answer.Target = MakeTargetPath(folder, file, answer.Message);
                if (answer.Target.empty())
                    return answer;
                auto engine = MakeEngine(cancel);
                // Download progress goes to the mailbox handler, which moves the determinate bar.
                engine->SetOnDownloadProgress(progress);
                answer.Ok = engine->DownloadDriveBackupFile(file, answer.Target, answer.Message);
            } catch (const std::exception& e) {
                answer.Ok = false;
                answer.Message = e.what();
                LogException("Drive secili dosya indirme hatasi", e);
            }
            return answer;
        },
        [this](TDownloadAnswer answer) {
            EndWork();
            // Success shows the saved file's name in the status line and the engine's message in a
            // dialog; failure shows the message as an error.
            if (answer.Ok) {
                SetStatus(QStringLiteral("Indirildi: ") + Q(ExtractFileName(answer.Target)));
                ShowInformation(this, Q(answer.Message));
            } else {
                SetStatus(QStringLiteral("Indirme basarisiz."));
                ShowError(this, Q(answer.Message));
            }
        });
}

void TPlanDriveFilesForm::DownloadAllClick() {
    if (Busy())
        return;
    // With no listed files there is nothing to download, so the user is only told.
    if (FFiles.empty()) {
        ShowInformation(this, QStringLiteral("Indirilecek dosya bulunamadi."));
        return;
    }
    const QString folder = PickExistingFolder(this, QStringLiteral("Dosyalarin indirilecegi klasoru secin"));
    if (folder.trimmed().isEmpty() || Busy())
        return;
    BeginWork(true);
    // The busy cursor stays until the answer arrives and unsetCursor runs.
    setCursor(Qt::BusyCursor);
    const TCancelFlag cancel = Cancel();
    auto progress = MakeProgressHandler();
    QPointer<QObject> window(this);
    RunInBackground<TDownloadAllAnswer>(
        this,
        [this, window, files = FFiles, folder = S(folder), cancel, progress] {
            TDownloadAllAnswer answer;
            try {
                LowerWorkerPriority();
                auto engine = MakeEngine(cancel);
                int64_t total = 0;
                // The total is the sum of the listed sizes, with negative sizes counted as zero.
                for (const auto& f : files)
                    total += std::max<int64_t>(0, f.Size);
                int64_t done = 0;
                const int n = static_cast<int>(files.size());
                // The cancel flag is checked before each file, so closing the window stops the
                // loop at the next file.
                for (int i = 0; i < n && !cancel->load(); ++i) {
                    const TDriveFileInfo& file = files[static_cast<size_t>(i)];
                    const QString line =
                        QStringLiteral("Indiriliyor (%1/%2): %3").arg(i + 1).arg(n).arg(Q(file.Name));
                    // The status line for each file is posted through the window guard, so it is
                    // dropped once the window is gone.
                    PostToWindow(window, [this, line] { SetStatus(line); });
                    // The progress handler is replaced for each file and captures the bytes
                    // already counted: with files of 100 and 300 bytes, 150 bytes into the second
                    // file reports 250 of 400, bar 625.
                    engine->SetOnDownloadProgress([progress, done, total](int64_t received, int64_t) {
                        progress(done + received, total);
                    });
                    std::string message;
                    const std::string target = MakeTargetPath(folder, file, message);
                    // A failed path or a failed download both count as a failure; only a non-empty
                    // message replaces LastFailure, so the last message wins.
                    if (!target.empty() && engine->DownloadDriveBackupFile(file, target, message)) {
                        ++answer.Successes;
                    } else {
                        ++answer.Failures;
                        if (!message.empty())
                            answer.LastFailure = message;
                    }
                    // The file's listed size is added even on failure, so the bar keeps moving
                    // through the list.
                    done += std::max<int64_t>(0, file.Size);
                    progress(done, total);
                }
            } catch (const std::exception& e) {
                answer.Error = e.what();
                LogException("Drive toplu indirme hatasi", e);
            }
            return answer;
        },
        [this](TDownloadAllAnswer answer) {
            // The cursor and busy state are reset before any dialog is shown.
            unsetCursor();
            EndWork();
            // An exception that ended the loop is reported alone, without the counts.
            if (!answer.Error.empty()) {
                ShowError(this, Q(answer.Error));
                return;
            }
            // Without failures the count goes to the status line and an information dialog;
            // otherwise a warning adds the last failure message when there is one.
            if (answer.Failures == 0) {
                SetStatus(QStringLiteral("%1 dosya indirildi.").arg(answer.Successes));
                ShowInformation(this, QStringLiteral("%1 dosya basariyla indirildi.").arg(answer.Successes));
                return;
            }
            const QString line = QStringLiteral("%1 dosya indirildi, %2 dosya basarisiz.")
                                     .arg(answer.Successes)
                                     .arg(answer.Failures);
            SetStatus(line);
            ShowWarning(this, answer.LastFailure.empty()
                                  ? line
                                  : line + QStringLiteral("\r\n") + Q(answer.LastFailure));
        });
}

void TPlanDriveFilesForm::RevisionsClick() {
    // Opening the revisions window does not depend on Busy, since it only reads the selected file
    // record.
    const int index = SelectedIndex();
    if (index < 0 || index >= static_cast<int>(FFiles.size())) {
        ShowInformation(this, QStringLiteral("Surumlerini gormek icin bir dosya secin."));
        return;
    }
    // The new window gets a copy of the file record and lives independently of this window.
    TDriveFileRevisionsForm::OpenForFile(FFiles[static_cast<size_t>(index)]);
}

// ---------------------------------------------------------------------------------------------
// Revisions window

TDriveFileRevisionsForm* TDriveFileRevisionsForm::OpenForFile(const TDriveFileInfo& fileInfo) {
    // Creates the revisions window and shows it; it frees itself when closed.
    TDriveFileRevisionsForm* form = CreateForFile(fileInfo);
    form->show();
    return form;
}

TDriveFileRevisionsForm* TDriveFileRevisionsForm::CreateForFile(const TDriveFileInfo& fileInfo) {
    return new TDriveFileRevisionsForm(fileInfo); // frees itself when closed
}

// The constructor builds the six-column frame and starts listing revisions at once.
TDriveFileRevisionsForm::TDriveFileRevisionsForm(const TDriveFileInfo& fileInfo) : FFileInfo(fileInfo) {
    setObjectName(QStringLiteral("DriveFileRevisionsForm"));
    setWindowTitle(QStringLiteral("Bulut Surumleri - ") + Q(FFileInfo.Name));
    BuildFrame(QStringLiteral("Dosya Surumleri"), {{QStringLiteral("#"), 50},
                                                   {QStringLiteral("Tarih"), 200},
                                                   {QStringLiteral("Boyut"), 130},
                                                   {QStringLiteral("Surum Kimligi"), 220},
                                                   {QStringLiteral("Saklanan"), 100},
                                                   {QStringLiteral("Indirilebilir"), 110}});
    FDownloadButton = AddButton("FDownloadButton", QStringLiteral("Bu Surumu Indir"));
    FRefreshButton = AddButton("FRefreshButton", QStringLiteral("Yenile"));
    connect(FDownloadButton, &QPushButton::clicked, this, &TDriveFileRevisionsForm::DownloadClick);
    connect(FRefreshButton, &QPushButton::clicked, this, &TDriveFileRevisionsForm::RefreshClick);
    connect(FListView, &QTreeWidget::itemSelectionChanged, this, &TDriveFileRevisionsForm::UpdateButtons);
    // A double click on a revision that cannot be downloaded only explains why in the status line;
    // any other revision goes through DownloadClick.
    connect(FListView, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (Busy())
            return;
        // A revision Drive will not hand out only says why; no dialog, no transfer.
        if (const TDriveRevisionInfo* r = SelectedRevision(); r && !r->Downloadable)
            SetStatus(Q(kRevisionNotDownloadableText));
        else
            DownloadClick();
    });
    // Wide enough for the downloadable column next to the others.
    resize(920, 540);
    CentreOnScreen(this);
    SetStatus(Q(FFileInfo.Name) + QStringLiteral(" icin sürümler listeleniyor."));
    UpdateButtons();
    ListRevisions();
}

// The returned pointer points into FRevisions and is valid only until that vector is cleared or
// replaced.
const TDriveRevisionInfo* TDriveFileRevisionsForm::SelectedRevision() const {
    const int index = SelectedIndex();
    if (index < 0 || index >= static_cast<int>(FRevisions.size()))
        return nullptr;
    return &FRevisions[static_cast<size_t>(index)];
}

void TDriveFileRevisionsForm::UpdateButtons() {
    const TDriveRevisionInfo* selected = SelectedRevision();
    // Download needs an idle window and a selected revision that is downloadable.
    FDownloadButton->setEnabled(!Busy() && selected && selected->Downloadable);
    FRefreshButton->setEnabled(!Busy());
}

void TDriveFileRevisionsForm::RefreshClick() {
    if (!Busy())
        ListRevisions();
}

// Revisions are added in a single pass, so this listing needs no batch counter.
void TDriveFileRevisionsForm::ListRevisions() {
    SetStatus(QStringLiteral("Surumler okunuyor..."));
    FRevisions.clear();
    FListView->clear();
    BeginWork(false);
    const TCancelFlag cancel = Cancel();
    RunInBackground<TRevisionAnswer>(
        this,
        [fileID = FFileInfo.FileID, cancel] {
            TRevisionAnswer answer;
            try {
                LowerWorkerPriority();
                // The engine's returned flag becomes Ok; on an exception the revision list is
                // emptied and the exception text becomes the message.
                answer.Ok =
                    MakeEngine(cancel)->ListDriveFileRevisions(fileID, answer.Revisions, answer.Message);
            } catch (const std::exception& e) {
                answer.Revisions.clear();
                answer.Message = e.what();
                LogException("Drive surum listeleme hatasi", e);
            }
            // Sorting happens on the worker, before the list reaches the window; on failure the
            // list is empty and the sort does nothing.
            SortRevisionsNewestFirst(answer.Revisions);
            return answer;
        },
        [this](TRevisionAnswer answer) {
            EndWork();
            // A failed listing shows only its message and leaves the list empty.
            if (!answer.Ok) {
                SetStatus(Q(answer.Message));
                UpdateButtons();
                return;
            }
            FRevisions = std::move(answer.Revisions);
            // The count of revisions that cannot be downloaded decides which status text appears.
            const auto notDownloadable = std::count_if(FRevisions.begin(), FRevisions.end(),
                                                       [](const auto& r) { return !r.Downloadable; });
            if (!answer.Message.empty())
                SetStatus(Q(answer.Message));
            else if (notDownloadable == 0)
                SetStatus(QStringLiteral("%1 surum bulundu. En yenisi en uste yerlestirildi.")
                              .arg(FRevisions.size()));
            else
                SetStatus(QStringLiteral("%1 surum bulundu. En yenisi en uste yerlestirildi. %2 surum "
                                         "Drive'da kalici saklanmadigi icin indirilemez.")
                              .arg(FRevisions.size())
                              .arg(notDownloadable));
            const std::string separator = DecimalSeparator();
            const int count = static_cast<int>(FRevisions.size());
            // The disabled text brush of the list's palette is used to grey revisions that cannot
            // be downloaded.
            const QBrush grey = FListView->palette().brush(QPalette::Disabled, QPalette::Text);
            QList<QTreeWidgetItem*> items;
            for (int i = 0; i < count; ++i) {
                const TDriveRevisionInfo& r = FRevisions[static_cast<size_t>(i)];
                // The "#" column counts down because the list is newest first: with 5 revisions
                // the top row is 5 and the bottom row 1.
                auto* item = new QTreeWidgetItem(
                    QStringList{QString::number(count - i), Q(DriveListTime(r.ModifiedTime, true)),
                                Q(DriveSizeText(r.Size, separator)), Q(r.RevisionID),
                                r.KeepForever ? QStringLiteral("Evet") : QStringLiteral("Hayir"),
                                r.Downloadable ? QStringLiteral("Evet") : QStringLiteral("Hayir")});
                // The row stores its index in FRevisions, which SelectedIndex and SelectedRevision
                // read back.
                item->setData(0, Qt::UserRole, i);
                if (!r.Downloadable) {
                    // Greyed, and the reason at hand: the column says it in words as well.
                    for (int c = 0; c < item->columnCount(); ++c) {
                        item->setForeground(c, grey);
                        item->setToolTip(c, Q(kRevisionNotDownloadableText));
                    }
                }
                items.append(item);
            }
            FListView->addTopLevelItems(items);
            // Buttons are re-evaluated after the rows are in place.
            UpdateButtons();
        });
}

void TDriveFileRevisionsForm::DownloadClick() {
    if (Busy())
        return;
    const int index = SelectedIndex();
    if (index < 0 || index >= static_cast<int>(FRevisions.size())) {
        ShowInformation(this, QStringLiteral("Indirmek icin bir surum secin."));
        return;
    }
    // A copy of the revision record is taken for the worker.
    const TDriveRevisionInfo revision = FRevisions[static_cast<size_t>(index)];
    // A revision that cannot be downloaded gets the explanation in a dialog instead of a transfer.
    if (!revision.Downloadable) {
        ShowInformation(this, Q(kRevisionNotDownloadableText));
        return;
    }
    // The same number the "#" column shows, used to propose a file name.
    const int number = static_cast<int>(FRevisions.size()) - index;
    const std::string proposed = ProposedRevisionFileName(FFileInfo, revision, number);
    const std::string ext = ExtractFileExt(proposed);
    const QString path = PickSaveFile(this, QStringLiteral("Surumun kaydedilecegi konumu secin"), Q(proposed),
                                      ext.empty() ? QString() : Q(ext.substr(1)));
    // A blank path means the save dialog was cancelled; Busy is read again after the dialog.
    if (path.trimmed().isEmpty() || Busy())
        return;
    SetStatus(QStringLiteral("Surum indiriliyor..."));
    BeginWork(true);
    const TCancelFlag cancel = Cancel();
    auto progress = MakeProgressHandler();
    RunInBackground<TDownloadAnswer>(
        this,
        [fileID = FFileInfo.FileID, revisionID = revision.RevisionID, target = S(path), cancel, progress] {
            TDownloadAnswer answer;
            // Target is set before the download, so the answer carries the path whether or not it
            // succeeds.
            answer.Target = target;
            try {
                LowerWorkerPriority();
                auto engine = MakeEngine(cancel);
                engine->SetOnDownloadProgress(progress);
                // The engine downloads the chosen revision by file ID and revision ID to the
                // chosen path and fills the message.
                answer.Ok = engine->DownloadDriveFileRevision(fileID, revisionID, target, answer.Message);
            } catch (const std::exception& e) {
                answer.Ok = false;
                answer.Message = e.what();
                LogException("Drive surum indirme hatasi", e);
            }
            return answer;
        },
        [this](TDownloadAnswer answer) {
            EndWork();
            // Success shows the saved file name and the engine's message; failure shows the
            // message as an error.
            if (answer.Ok) {
                SetStatus(QStringLiteral("Surum indirildi: ") + Q(ExtractFileName(answer.Target)));
                ShowInformation(this, Q(answer.Message));
            } else {
                SetStatus(QStringLiteral("Surum indirilemedi."));
                ShowError(this, Q(answer.Message));
            }
        });
}

// ---------------------------------------------------------------------------------------------

void OpenPlanDriveFiles(QWidget* /*parent*/, const TBackupPlan& plan) {
    // The parent argument is ignored; the files window has no parent and frees itself when closed.
    TPlanDriveFilesForm::OpenForPlan(plan);
}

} // namespace vaultrix
