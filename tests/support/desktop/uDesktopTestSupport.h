#pragma once
// What the desktop window tests share: answering message boxes, waiting for the window thread,
// and the measures every window is held to (no stall of the window thread, an accessible focus
// chain, nothing clipped).
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/uDesktopDialogs.h"

class QTreeWidget;

class QWidget;

namespace vaultrix::test {

// Answers every message box while alive and records what was shown; questions are answered from
// `Answers` in order (Yes when it runs out). Folder pickers return `PickedFolder`; the titles of
// every picker are kept in `PickerTitles`.
class TScriptedDialogs {
public:
    TScriptedDialogs();
    ~TScriptedDialogs();
    TScriptedDialogs(const TScriptedDialogs&) = delete;
    TScriptedDialogs& operator=(const TScriptedDialogs&) = delete;

    std::vector<TMessageRequest> Shown;
    std::vector<TMessageAnswer> Answers;
    QString PickedFolder;
    std::vector<QString> PickerTitles;
    // The save picker answers `SavePath` (empty: cancelled) and records what it proposed.
    QString SavePath;
    std::vector<QString> ProposedSaveNames;
    // Called after a message is recorded, on the window thread.
    std::function<void(const TMessageRequest&)> OnShown;

    // The texts shown, in order.
    std::vector<std::string> Texts() const;
    std::string LastText() const;
};

// Processes events until `done` holds or `timeoutMs` passed; true when it held.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000);

// Measures the largest gap between ticks of a 10 ms timer on the window thread: a window that
// blocks its thread shows up as a large gap. A plain thread ticks beside it as the reference: when
// the whole process was not given the processor (a loaded test machine), the reference misses its
// ticks too, and that part of a gap is not the window's doing and is not counted.
class TEventLoopStallProbe : public QObject {
public:
    TEventLoopStallProbe();
    ~TEventLoopStallProbe() override;
    void Start();
    void Stop();
    // The largest gap of the window thread, less the time the reference thread stood still too.
    qint64 MaxGapMs() const { return FMaxGap; }
    // The largest gap as measured, for messages.
    qint64 RawMaxGapMs() const { return FRawMaxGap; }
    // The largest gap less also the time the window thread itself waited for a processor in it
    // (other threads and programs busy on a loaded machine); what the window's own work held up.
    // Equal to MaxGapMs where the system does not tell that waiting time.
    qint64 MaxStallMs() const { return FMaxStall; }

private:
    void Tick();
    void StopReference();
    QTimer FTimer;
    QElapsedTimer FClock;
    std::vector<qint64> FTicks;
    std::vector<qint64> FReferenceTicks;
    std::mutex FReferenceLock;
    std::atomic<bool> FReferenceRunning{false};
    std::thread FReference;
    qint64 FMaxGap = 0;
    qint64 FRawMaxGap = 0;
    std::vector<qint64> FTickWaits; // the window thread's run-queue wait at each tick, ns
    qint64 FMaxStall = 0;
};

// Problems of a window for keyboard and screen-reader users, one text each: a focusable visible
// control without an accessible name, a label without a buddy next to an input, a tab order that
// jumps back up the window. Empty when there are none.
std::vector<std::string> AccessibilityProblems(QWidget* window);

// Labels and buttons of a shown window that are smaller than their size hint, and inputs (line
// edits, combo boxes, spin boxes) lower than their text needs: clipped text, one line each.
std::vector<std::string> ClippedControls(QWidget* window);

// Runs one test of this test program again in a child process with QT_SCALE_FACTOR set (Qt reads
// the scale once per process). Empty when that test passed, else what the child printed.
std::string RunTestAtScale(const std::string& gtestFilter, const std::string& scale,
                           std::vector<std::pair<std::string, std::string>> extraEnv = {});

// Saves the window as it is drawn to `path` (PNG).
bool SaveWindowImage(QWidget* window, const QString& path);

// The texts of a report list, row by row, column by column.
std::vector<std::vector<std::string>> TreeRows(const QTreeWidget* tree);

} // namespace vaultrix::test
