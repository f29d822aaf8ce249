#include "support/desktop/uDesktopTestSupport.h"

#include <QTreeWidget>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QThread>
#include <QWidget>
#include <cstdlib>
#include <filesystem>

#include "platform/uProcess.h"
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace vaultrix::test {

TScriptedDialogs::TScriptedDialogs() {
    // The handler lambdas capture this, which is why the destructor clears all three handlers.
    SetMessageHandler([this](const TMessageRequest& request) {
        Shown.push_back(request);
        if (OnShown)
            OnShown(request);
        // Only questions use up Answers; every other kind gets Ok and leaves the queue alone.
        if (request.Kind != TMessageKind::Question)
            return TMessageAnswer::Ok;
        if (Answers.empty())
            return TMessageAnswer::Yes;
        TMessageAnswer answer = Answers.front();
        // Taking from the front keeps Answers in the order the test wrote them.
        Answers.erase(Answers.begin());
        return answer;
    });
    SetFolderPickHandler([this](const QString& title) {
        PickerTitles.push_back(title);
        // Each folder pick returns the same PickedFolder; only the title is recorded.
        return PickedFolder;
    });
    SetSavePickHandler([this](const QString& title, const QString& proposedName) {
        PickerTitles.push_back(title);
        ProposedSaveNames.push_back(proposedName);
        return SavePath;
    });
}

TScriptedDialogs::~TScriptedDialogs() {
    // Cleared so that no handler outlives the object it points into.
    SetMessageHandler({});
    SetFolderPickHandler({});
    SetSavePickHandler({});
}

std::vector<std::string> TScriptedDialogs::Texts() const {
    std::vector<std::string> texts;
    for (const TMessageRequest& r : Shown)
        texts.push_back(r.Text.toStdString());
    return texts;
}

std::string TScriptedDialogs::LastText() const {
    // Empty when nothing was shown.
    return Shown.empty() ? std::string() : Shown.back().Text.toStdString();
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    // done is checked before the clock, so a condition that is already true returns true even with
    // a timeout of 0.
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        // Runs events for at most 10 ms, then sleeps 2 ms so that an idle wait does not spin.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

namespace {

// Nanoseconds the calling thread has waited on a run queue so far (Linux schedstat), -1 unknown.
// Called on every tick: it allocates nothing, so the probe never measures its own allocations.
qint64 RunQueueWaitNs() {
    // Plain open and read into a stack buffer, rather than streams, so that nothing is allocated.
    const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Zeroed, and read one byte short of full, so the text always ends in a null for strtoll.
    char text[96] = {};
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (n <= 0)
        return -1;
    char* end = nullptr;
    // The first field is skipped; end moves past it to the wait field.
    std::strtoll(text, &end, 10); // time on a processor
    const char* waitText = end;
    const long long wait = std::strtoll(waitText, &end, 10);
    // If no digits were parsed, end stays at waitText, and the value is reported as unknown.
    return end == waitText ? -1 : wait;
}

} // namespace

TEventLoopStallProbe::TEventLoopStallProbe() {
    // 10 ms matches the reference thread's sleep and the 10 ms that Stop subtracts.
    FTimer.setInterval(10);
    FTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&FTimer, &QTimer::timeout, this, [this] { Tick(); });
}

TEventLoopStallProbe::~TEventLoopStallProbe() {
    StopReference();
}

void TEventLoopStallProbe::Start() {
    // Without this, a second Start would assign to a still-joinable std::thread, which terminates
    // the program.
    StopReference();
    FClock.start();
    // Both series begin with a tick at 0, the moment the clock starts, so the first gap counts
    // from Start.
    FTicks.assign(1, 0);
    FReferenceTicks.assign(1, 0);
    FMaxGap = FRawMaxGap = FMaxStall = 0;
    FTickWaits.assign(1, RunQueueWaitNs());
    // Room for minutes of ticks: a tick never waits for the allocator.
    FTicks.reserve(1 << 15);
    FTickWaits.reserve(1 << 15);
    FReferenceRunning = true;
    // The reference thread takes the lock only to append; Stop reads FReferenceTicks after
    // joining, when nothing else writes to it.
    FReference = std::thread([this] {
        while (FReferenceRunning) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard<std::mutex> guard(FReferenceLock);
            FReferenceTicks.push_back(FClock.elapsed());
        }
    });
    FTimer.start();
}

void TEventLoopStallProbe::StopReference() {
    FReferenceRunning = false;
    if (FReference.joinable())
        FReference.join();
}

void TEventLoopStallProbe::Stop() {
    // A last tick now, so that a stall lasting until Stop is still measured.
    Tick();
    FTimer.stop();
    StopReference();
    FMaxGap = FRawMaxGap = 0;
    for (size_t i = 1; i < FTicks.size(); ++i) {
        const qint64 from = FTicks[i - 1], to = FTicks[i];
        // The longest stretch inside this gap in which the reference did not tick either, less
        // the reference's own 10 ms sleep.
        qint64 excused = 0;
        for (size_t r = 1; r < FReferenceTicks.size(); ++r) {
            // Example: window ticks at 100 and 250, reference ticks at 110 and 200. The overlap is
            // min(250,200) - max(100,110) = 90, so 80 is excused. This gap then counts 150 toward
            // the raw maximum and 70 toward MaxGap. Reference intervals that do not overlap give a
            // negative value and never raise excused.
            const qint64 overlap = std::min(to, FReferenceTicks[r]) - std::max(from, FReferenceTicks[r - 1]);
            excused = std::max(excused, overlap - 10);
        }
        FRawMaxGap = std::max(FRawMaxGap, to - from);
        FMaxGap = std::max(FMaxGap, to - from - std::max<qint64>(excused, 0));
        // The run-queue wait between the two ticks, turned from ns into ms; 0 when either reading
        // is unknown.
        const qint64 waited = (i < FTickWaits.size() && FTickWaits[i] >= 0 && FTickWaits[i - 1] >= 0)
                                  ? (FTickWaits[i] - FTickWaits[i - 1]) / 1000000
                                  : 0;
        // The larger of the two excuses is subtracted, not their sum, since both may cover the
        // same time.
        FMaxStall = std::max(FMaxStall, to - from - std::max<qint64>({excused, waited, 0}));
    }
}

void TEventLoopStallProbe::Tick() {
    FTicks.push_back(FClock.elapsed());
    FTickWaits.push_back(RunQueueWaitNs());
}

namespace {

std::string NameOf(const QWidget* w) {
    std::string name = w->objectName().toStdString();
    // Widgets without an object name are named by their class.
    return name.empty() ? std::string(w->metaObject()->className()) : name;
}

bool TakesTabFocus(const QWidget* w) {
    // A widget with a focus proxy passes its focus on, so it is left out.
    return w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) != 0 && !w->focusProxy();
}

} // namespace

std::vector<std::string> AccessibilityProblems(QWidget* window) {
    std::vector<std::string> problems;
    std::vector<QWidget*> chain;
    // The focus chain is circular: the walk stops when it comes back to window, and keeps only
    // descendants of window that take Tab focus.
    for (QWidget* w = window->nextInFocusChain(); w && w != window; w = w->nextInFocusChain())
        if (window->isAncestorOf(w) && TakesTabFocus(w))
            chain.push_back(w);
    for (QWidget* w : chain) {
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
        // A missing accessible interface counts as having no name.
        if (!iface || iface->text(QAccessible::Name).trimmed().isEmpty())
            problems.push_back(NameOf(w) + ": no accessible name");
    }
    for (size_t i = 1; i < chain.size(); ++i) {
        // Both rectangles are mapped into window coordinates, so widgets with different parents
        // can be compared.
        const QRect prev(chain[i - 1]->mapTo(window, QPoint(0, 0)), chain[i - 1]->size());
        const QRect next(chain[i]->mapTo(window, QPoint(0, 0)), chain[i]->size());
        // Up and not into a column further right: the tab order jumps back against the layout.
        if (next.top() + 8 < prev.top() && next.left() <= prev.right())
            problems.push_back("tab order jumps back from " + NameOf(chain[i - 1]) + " to " +
                               NameOf(chain[i]));
    }
    // Only visible labels whose text ends in a colon count as field labels.
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->isVisible() && label->text().trimmed().endsWith(':') && !label->buddy())
            problems.push_back(NameOf(label) + ": field label without buddy");
    }
    return problems;
}

std::vector<std::string> ClippedControls(QWidget* window) {
    std::vector<std::string> clipped;
    auto check = [&](QWidget* w, bool wraps) {
        if (!w->isVisible())
            return;
        const QSize hint = w->sizeHint();
        // A wrapping label may be narrower than its hint, so only the height its text needs at the
        // current width counts. Other controls must meet both parts of the hint.
        const bool tooSmall = wraps ? w->heightForWidth(w->width()) > w->height()
                                    : (w->width() < hint.width() || w->height() < hint.height());
        if (tooSmall)
            clipped.push_back(NameOf(w) + " " + std::to_string(w->width()) + "x" +
                              std::to_string(w->height()) + " < " + std::to_string(hint.width()) + "x" +
                              std::to_string(hint.height()));
    };
    for (QLabel* label : window->findChildren<QLabel*>())
        if (label->pixmap().isNull() && !label->text().isEmpty())
            check(label, label->wordWrap());
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
        if (!button->text().isEmpty())
            check(button, false);
    // Inputs are as wide as the layout makes them, but one lower than its font cuts the text.
    for (QWidget* input : window->findChildren<QWidget*>()) {
        if (!input->isVisible() || !(qobject_cast<QLineEdit*>(input) || qobject_cast<QComboBox*>(input) ||
                                     qobject_cast<QAbstractSpinBox*>(input)))
            continue;
        const int needed = input->minimumSizeHint().height();
        if (input->height() < needed)
            clipped.push_back(NameOf(input) + " height " + std::to_string(input->height()) + " < " +
                              std::to_string(needed));
    }
    return clipped;
}

std::string RunTestAtScale(const std::string& gtestFilter, const std::string& scale,
                           std::vector<std::pair<std::string, std::string>> extraEnv) {
    TProcessOptions o;
    // This same executable, found through /proc/self/exe, limited to one test by the filter.
    o.Args = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + gtestFilter};
    o.ExtraEnv = std::move(extraEnv);
    o.ExtraEnv.emplace_back("QT_QPA_PLATFORM", "offscreen");
    o.ExtraEnv.emplace_back("QT_SCALE_FACTOR", scale);
    // Sanitizer settings are forwarded so that they apply in the child too.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            o.ExtraEnv.emplace_back(name, value);
    o.CaptureStdOut = o.CaptureStdErr = true;
    o.HonourStopRequest = false;
    o.TimeLimitMs = 300000;
    const TProcessResult r = RunProcess(o);
    // Exit code 0 alone is not enough, because a filter that matches no test also exits 0. So the
    // output must report exactly one passed test; "10 tests" does not match, since the text after
    // the bracket must start with "1 test".
    if (r.ExitCode == 0 && r.StdOut.find("[  PASSED  ] 1 test") != std::string::npos)
        return {};
    return "scale " + scale + ", exit code " + std::to_string(r.ExitCode) + "\n" + r.StdOut + r.StdErr;
}

std::vector<std::vector<std::string>> TreeRows(const QTreeWidget* tree) {
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        std::vector<std::string> row;
        for (int c = 0; c < tree->columnCount(); ++c)
            row.push_back(tree->topLevelItem(i)->text(c).toStdString());
        rows.push_back(row);
    }
    return rows;
}

bool SaveWindowImage(QWidget* window, const QString& path) {
    // grab renders the widget as drawn; the result is false when the PNG cannot be written.
    return window->grab().save(path, "PNG");
}

} // namespace vaultrix::test
