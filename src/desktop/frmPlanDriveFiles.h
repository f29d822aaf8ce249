#pragma once
// Two windows that look into Google Drive: the backup files of one plan, and the stored revisions
// of one such file. They list and download through the backup engine on worker threads, show the
// transfer in a progress bar, and keep the buttons that would start a second transfer disabled
// until the first returns. Closing a window stops its transfer: no partial file stays behind.
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drive/uGoogleDrive.h"
#include "plans/uBackupPlans.h"

class QCloseEvent;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace vaultrix {

// Set when a window goes; the work it started sees it and stops.
using TCancelFlag = std::shared_ptr<std::atomic<bool>>;

// The part every window of this unit shares: header with title and status line, report list,
// progress bar and button row; a worker at a time, stopped when the window closes.
class TDriveWindowBase : public QWidget {
    Q_OBJECT

public:
    ~TDriveWindowBase() override;
    // A listing or download is running.
    bool Busy() const { return FBusy; }

protected:
    TDriveWindowBase();
    void BuildFrame(const QString& title, const std::vector<std::pair<QString, int>>& columns);
    // A button of the bottom row, before "Kapat".
    QPushButton* AddButton(const char* name, const QString& text);
    void SetStatus(const QString& text);
    // Busy state: `determinate` shows bytes, else a moving bar.
    void BeginWork(bool determinate);
    void EndWork();
    void ShowProgress(int64_t done, int64_t total);
    // A progress handler for the engine, called on the worker: the latest figures reach the
    // window thread, one queued update at a time.
    std::function<void(int64_t, int64_t)> MakeProgressHandler();
    // The engine's stop check for the work of this window.
    TCancelFlag Cancel() const { return FCancel; }
    void closeEvent(QCloseEvent* event) override;
    virtual void UpdateButtons() = 0;
    int SelectedIndex() const;

    QFrame* FHeaderPanel = nullptr;
    QLabel* FInfoLabel = nullptr;
    QLabel* FStatusLabel = nullptr;
    QTreeWidget* FListView = nullptr;
    QFrame* FBottomPanel = nullptr;
    QProgressBar* FProgressBar = nullptr;
    QPushButton* FRefreshButton = nullptr;
    QPushButton* FCloseButton = nullptr;

private:
    struct TProgressMailbox;
    bool FBusy = false;
    TCancelFlag FCancel;
};

class TPlanDriveFilesForm : public TDriveWindowBase {
    Q_OBJECT

public:
    // Creates the window (which lists at once) and shows it without waiting.
    static TPlanDriveFilesForm* OpenForPlan(const TBackupPlan& plan);
    static TPlanDriveFilesForm* CreateForPlan(const TBackupPlan& plan);
    const std::vector<TDriveFileInfo>& Files() const { return FFiles; }

private:
    explicit TPlanDriveFilesForm(const TBackupPlan& plan);
    void ListFiles();
    void AddRows(std::shared_ptr<std::vector<QStringList>> rows, size_t from);
    void UpdateButtons() override;
    void DownloadClick();
    void DownloadAllClick();
    void RevisionsClick();
    void RefreshClick();
    void DoubleClick(QTreeWidgetItem* item);

    TBackupPlan FPlan;
    std::vector<TDriveFileInfo> FFiles;
    // Listings started: rows of an older one still being added stop when a new one begins.
    int FListing = 0;
    QPushButton* FDownloadButton = nullptr;
    QPushButton* FDownloadAllButton = nullptr;
    QPushButton* FRevisionsButton = nullptr;
};

class TDriveFileRevisionsForm : public TDriveWindowBase {
    Q_OBJECT

public:
    static TDriveFileRevisionsForm* OpenForFile(const TDriveFileInfo& fileInfo);
    static TDriveFileRevisionsForm* CreateForFile(const TDriveFileInfo& fileInfo);
    const std::vector<TDriveRevisionInfo>& Revisions() const { return FRevisions; }

private:
    explicit TDriveFileRevisionsForm(const TDriveFileInfo& fileInfo);
    void ListRevisions();
    const TDriveRevisionInfo* SelectedRevision() const;
    void UpdateButtons() override;
    void DownloadClick();
    void RefreshClick();

    TDriveFileInfo FFileInfo;
    std::vector<TDriveRevisionInfo> FRevisions;
    QPushButton* FDownloadButton = nullptr;
};

} // namespace vaultrix
