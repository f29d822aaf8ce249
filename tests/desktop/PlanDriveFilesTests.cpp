// The cloud files window and the revisions window against the emulator, with files a real plan
// run put on Drive: listing, downloads with their names and counts, revisions, hostile names from
// Drive, and a window closed in the middle of a download.
#include <QApplication>
#include <QProgressBar>
#include <QPushButton>
#include <filesystem>
#include <map>

#include "desktop/MainFormFixture.h"
#include "desktop/frmPlanDriveFiles.h"
#include "desktop/uDesktopWindows.h"
#include "desktop/uDriveFileTexts.h"
#include "engine/FirebirdTestSupport.h"
#include "engine/uCloudBackup.h"
#include "platform/uTextUtils.h"
#include "support/uEmulatorPins.h"

namespace vaultrix::test {
namespace {

namespace fs = std::filesystem;

// Set for the child run of the look test: where it saves its pictures.
constexpr const char* kImageVariable = "VAULTRIX_TEST_DRIVEFILES_IMAGE";

// Collects the visible top-level windows that qobject_cast accepts as TForm. Asking for
// TDriveWindowBase therefore finds both the files and the revisions windows; hidden ones are
// skipped.
template <class TForm> std::vector<TForm*> OpenWindows() {
    std::vector<TForm*> found;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* form = qobject_cast<TForm*>(w); form && form->isVisible())
            found.push_back(form);
    return found;
}

// Every test runs signed in, on top of the main-window fixture.
class DriveFilesFormTest : public MainFormTest {
protected:
    void SetUp() override {
        MainFormTest::SetUp();
        SignIn();
    }

    // Windows are closed first so their downloads stop. Then the workers are awaited, and deferred
    // deletes are flushed, so no window outlives the base teardown.
    void TearDown() override {
        for (auto* w : OpenWindows<TDriveWindowBase>())
            w->close();
        WaitForWorkers();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        MainFormTest::TearDown();
    }

    // A folder plan over Work/Kaynak holding `files` (relative path -> content), run once for real.
    TBackupPlan RunFolderPlan(const std::map<std::string, std::string>& files) {
        // Parent folders are created first so that nested names such as "a/b.bak" can be written.
        for (const auto& [relative, content] : files) {
            fs::create_directories(fs::path(Work.File("Kaynak/" + relative)).parent_path());
            WriteAll(Work.File("Kaynak/" + relative), content);
        }
        TBackupPlan plan = Plan("{F}", "Belgeler", "folder");
        plan.SourceFolder = Work.File("Kaynak");
        plan.DriveSubFolder = "Belgeler";
        plan.UploadRetryCount = 1;
        RunPlan(plan);
        return plan;
    }
    // Runs the real backup engine in-process. A failed run is recorded with the engine's message
    // but does not stop the test.
    void RunPlan(const TBackupPlan& plan) {
        TCloudBackupService engine(TAppConfig::Instance().GetMSSQLBackupConfig());
        std::string path, message;
        EXPECT_TRUE(engine.BackupPlan(plan, path, message)) << message;
    }

    // The Drive file of that name (its id), as the emulator holds it.
    std::string DriveID(const std::string& name) {
        // Returns the id of the first emulator entry whose name matches; the "alt" folder is
        // looked up this way too. On no match it records a failure and returns an empty id.
        for (const auto& f : Emu.DriveFiles())
            if (f.value("name", "") == name)
                return f.value("id", "");
        ADD_FAILURE() << "no Drive file " << name;
        return {};
    }
    // Changes a file's metadata the way another program on the account could.
    void PatchDrive(const std::string& path, const TJson& body) {
        // Sends the change straight to the emulator with a freshly issued access token, outside
        // the window. The ASSERT ends only this void helper, not the calling test.
        const TEmuHttpReply reply =
            EmuHttp("PATCH", Emu.BaseUrl() + path, body.dump(),
                    {"Authorization: Bearer " + Emu.IssueAccessToken(kEmulatorRefreshToken),
                     "Content-Type: application/json"});
        ASSERT_EQ(reply.Status, 200) << reply.Body;
    }

    // The window is kept in a QPointer, which becomes null once the window is deleted. The helper
    // returns only after the window is shown and its first listing has finished.
    TPlanDriveFilesForm* OpenFiles(const TBackupPlan& plan) {
        FilesForm = TPlanDriveFilesForm::OpenForPlan(plan);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(FilesForm.data()));
        WaitIdle(FilesForm.data());
        return FilesForm;
    }
    // A window that has gone away counts as idle; the QPointer makes that check possible. The
    // final processEvents lets queued updates from the finished work reach the widgets before the
    // caller reads them.
    static void WaitIdle(TDriveWindowBase* window, int timeoutMs = 60000) {
        QPointer<TDriveWindowBase> form(window);
        EXPECT_TRUE(WaitUntil([form] { return !form || !form->Busy(); }, timeoutMs));
        QCoreApplication::processEvents();
    }

    template <class T> static T* In(QWidget* form, const char* name) {
        T* widget = form->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    static std::string Status(QWidget* form) {
        return In<QLabel>(form, "FStatusLabel")->text().toStdString();
    }
    static bool Enabled(QWidget* form, const char* button) {
        return In<QPushButton>(form, button)->isEnabled();
    }
    static void Press(QWidget* form, const char* button) { In<QPushButton>(form, button)->click(); }
    static std::vector<std::vector<std::string>> ListRows(QWidget* form) {
        return TreeRows(In<QTreeWidget>(form, "FListView"));
    }
    // The selection is cleared first, so exactly one row ends up selected.
    static void SelectListRow(QWidget* form, int row) {
        QTreeWidget* list = In<QTreeWidget>(form, "FListView");
        list->clearSelection();
        list->topLevelItem(row)->setSelected(true);
    }
    // The row whose "Dosya" is `shown`.
    static int RowOf(QWidget* form, const std::string& shown) {
        const auto rows = ListRows(form);
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i][0] == shown)
                return static_cast<int>(i);
        ADD_FAILURE() << "no row " << shown;
        return 0;
    }

    // Every regular file below `root`, relative to it.
    static std::vector<std::string> FilesBelow(const std::string& root) {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file())
                found.push_back(fs::relative(entry.path(), root).string());
        std::sort(found.begin(), found.end());
        return found;
    }

    QPointer<TPlanDriveFilesForm> FilesForm;
};

// Each listed row holds name with folder path, size, date and upper-cased extension, left empty
// when there is none. Each repeated download of the same file takes the next free name: _1, then
// _2, before the extension and inside the same subfolder.
TEST_F(DriveFilesFormTest, ListsThePlansBackupsAndSavesEachDownloadUnderANewName) {
    const TBackupPlan plan =
        RunFolderPlan({{"a/b.bak", "yedek b"}, {"c.rar", std::string(3000, 'c')}, {"BENIOKU", "oku"}});
    // The probe measures the longest gap in the event loop while listing and downloads run. Work
    // done on the GUI thread would show up as a stall above 100 ms.
    TEventLoopStallProbe probe;
    probe.Start();
    TPlanDriveFilesForm* form = OpenFiles(plan);
    EXPECT_EQ(form->windowTitle().toStdString(), "Bulut Yedek Dosyalari - Belgeler");
    EXPECT_EQ(In<QLabel>(form, "FInfoLabel")->text().toStdString(), "Bulut Yedek Dosyalari");
    EXPECT_EQ(Status(form), "3 dosya bulundu. Cift tiklayarak indirebilirsiniz.");
    auto rows = ListRows(form);
    ASSERT_EQ(rows.size(), 3u);
    // Rows are sorted by name first, since the listing order comes from Drive.
    std::sort(rows.begin(), rows.end());
    // The plan ran today, so the first ten characters of the date column must be today's
    // dd.MM.yyyy.
    const std::string today = QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy")).toStdString();
    EXPECT_EQ(rows[0][0], "BENIOKU");
    EXPECT_EQ(rows[0][1], "3 B");
    EXPECT_EQ(rows[0][3], "");
    EXPECT_EQ(rows[1][0], "a/b.bak");
    EXPECT_EQ(rows[1][3], "BAK");
    EXPECT_EQ(rows[2][0], "c.rar");
    // The expected size is built by the same helper with the current locale's decimal point, so
    // the check does not rest on the machine's locale.
    EXPECT_EQ(rows[2][1], DriveSizeText(3000, S(QLocale().decimalPoint())));
    EXPECT_EQ(rows[2][3], "RAR");
    EXPECT_EQ(rows[2][2].substr(0, 10), today);

    // Nothing chosen yet: only "Tumunu Indir" can start.
    EXPECT_FALSE(Enabled(form, "FDownloadButton"));
    EXPECT_FALSE(Enabled(form, "FRevisionsButton"));
    EXPECT_TRUE(Enabled(form, "FDownloadAllButton"));
    SelectListRow(form, RowOf(form, "a/b.bak"));
    EXPECT_TRUE(Enabled(form, "FDownloadButton"));
    EXPECT_TRUE(Enabled(form, "FRevisionsButton"));

    fs::create_directories(Work.File("indir"));
    Dialogs.PickedFolder = QString::fromStdString(Work.File("indir"));
    // Status and buttons are read right after the press, while the download still runs, so they
    // show the busy state. NextMessage then waits for the message box that follows.
    for (const char* saved : {"a/b.bak", "a/b_1.bak", "a/b_2.bak"}) {
        const size_t before = Dialogs.Shown.size();
        Press(form, "FDownloadButton");
        EXPECT_EQ(Status(form), "Indiriliyor: b.bak");
        EXPECT_FALSE(Enabled(form, "FDownloadButton"));
        EXPECT_FALSE(Enabled(form, "FDownloadAllButton"));
        EXPECT_FALSE(Enabled(form, "FRefreshButton"));
        EXPECT_EQ(NextMessage(before), "Dosya indirildi: " + Work.File("indir/") + saved);
        EXPECT_EQ(Status(form), "Indirildi: " + ExtractFileName(saved));
        EXPECT_EQ(ReadAll(Work.File("indir/") + saved), "yedek b");
        EXPECT_TRUE(Enabled(form, "FDownloadButton"));
    }
    EXPECT_EQ(Dialogs.PickerTitles.back(), "Dosyalarin indirilecegi klasoru secin");
    // A double click is the same as "Secileni Indir".
    QTreeWidget* list = In<QTreeWidget>(form, "FListView");
    const size_t before = Dialogs.Shown.size();
    // The single click selects the row first; the double click then starts the download.
    const QRect row = list->visualItemRect(list->topLevelItem(RowOf(form, "c.rar")));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
    EXPECT_EQ(NextMessage(before), "Dosya indirildi: " + Work.File("indir/c.rar"));
    probe.Stop();
    EXPECT_LE(probe.MaxStallMs(), 100) << "gap as measured " << probe.RawMaxGapMs() << " ms";
    EXPECT_EQ(FilesBelow(Work.File("indir")),
              (std::vector<std::string>{"a/b.bak", "a/b_1.bak", "a/b_2.bak", "c.rar"}));

    // A cancelled picker starts nothing.
    Dialogs.PickedFolder.clear();
    Press(form, "FDownloadButton");
    EXPECT_FALSE(form->Busy());
    EXPECT_EQ(Dialogs.Shown.size(), before + 1);
}

// The second and fourth listed files fail with 404, and the first is delayed. The summary counts
// successes and failures and adds the text of only the last failure, the fourth file's.
TEST_F(DriveFilesFormTest, TumunuIndirCountsTwoFailuresOutOfFiveAndKeepsTheSecondText) {
    const TBackupPlan plan = RunFolderPlan(
        {{"v1.bak", "1"}, {"v2.bak", "22"}, {"v3.bak", "333"}, {"v4.bak", "4444"}, {"v5.bak", "55555"}});
    TPlanDriveFilesForm* form = OpenFiles(plan);
    ASSERT_EQ(form->Files().size(), 5u);
    // The second and the fourth file of the list cannot be read; the first answers slowly, so the
    // window is seen at work.
    const std::string second = form->Files()[1].Name, fourth = form->Files()[3].Name;
    // The first file's content request is held back by 1.5 s, so the busy window can be checked
    // right after the press.
    Emu.InjectFault({{"kind", "delay"},
                     {"delayMs", 1500},
                     {"count", 1},
                     {"method", "GET"},
                     {"path", "/drive/v3/files/" + form->Files()[0].FileID}});
    for (const std::string& name : {second, fourth})
        Emu.InjectFault({{"kind", "status"},
                         {"status", 404},
                         {"count", 1},
                         {"method", "GET"},
                         {"path", "/drive/v3/files/" + DriveID(name)}});
    fs::create_directories(Work.File("hepsi"));
    Dialogs.PickedFolder = QString::fromStdString(Work.File("hepsi"));
    TEventLoopStallProbe probe;
    probe.Start();
    Press(form, "FDownloadAllButton");
    EXPECT_TRUE(form->Busy());
    EXPECT_EQ(form->cursor().shape(), Qt::BusyCursor);
    EXPECT_TRUE(In<QProgressBar>(form, "FProgressBar")->isVisible());
    for (const char* button : {"FDownloadButton", "FDownloadAllButton", "FRefreshButton"})
        EXPECT_FALSE(Enabled(form, button)) << button;
    // The status counts from one and names the file being fetched.
    EXPECT_TRUE(WaitUntil([&] { return Status(form) == "Indiriliyor (1/5): " + form->Files()[0].Name; }));
    if (const std::string keep = GetEnv("VAULTRIX_TEST_IMAGE_DIR"); !keep.empty()) {
        EXPECT_TRUE(SaveWindowImage(form, QString::fromStdString(keep + "/DriveFiles-busy.png")));
    }
    // A second start while the first runs: the button is off and its handler refuses.
    Press(form, "FDownloadAllButton");
    QMetaObject::invokeMethod(In<QPushButton>(form, "FDownloadAllButton"), "clicked");
    EXPECT_EQ(Dialogs.PickerTitles.size(), 1u);

    // Index 0 is used because this is the first message of the test.
    EXPECT_EQ(NextMessage(0), "3 dosya indirildi, 2 dosya basarisiz.\nDrive dosyasi indirilemedi: " + fourth);
    probe.Stop();
    EXPECT_LE(probe.MaxStallMs(), 100) << "gap as measured " << probe.RawMaxGapMs() << " ms";
    EXPECT_EQ(Dialogs.Shown[0].Kind, TMessageKind::Warning);
    EXPECT_EQ(Status(form), "3 dosya indirildi, 2 dosya basarisiz.");
    EXPECT_EQ(form->cursor().shape(), Qt::ArrowCursor);
    EXPECT_FALSE(In<QProgressBar>(form, "FProgressBar")->isVisible());
    EXPECT_TRUE(Enabled(form, "FDownloadAllButton"));
    EXPECT_TRUE(Enabled(form, "FRefreshButton"));
    EXPECT_FALSE(Enabled(form, "FDownloadButton")); // no row selected
    std::vector<std::string> expected;
    for (const auto& f : form->Files())
        if (f.Name != second && f.Name != fourth)
            expected.push_back(f.Name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesBelow(Work.File("hepsi")), expected);

    // Again without faults: every file, each beside the copy of the first round.
    Press(form, "FDownloadAllButton");
    EXPECT_EQ(NextMessage(1), "5 dosya basariyla indirildi.");
    EXPECT_EQ(Status(form), "5 dosya indirildi.");
    // The list's order follows Drive's times, which parallel uploads leave in any order: the
    // first of the list is the file known to have come down in both rounds.
    const std::string first = form->Files()[0].Name;
    // Files are v1.bak to v5.bak, each holding its digit repeated that many times. For "v3.bak",
    // first[1] is '3', giving "333". The first file was only delayed in round one, so round two
    // saved it as "v3_1.bak".
    const std::string content(static_cast<size_t>(first[1] - '0'), first[1]);
    EXPECT_EQ(ReadAll(Work.File("hepsi/" + first.substr(0, 2) + "_1.bak")), content);
    EXPECT_EQ(ReadAll(Work.File("hepsi/" + first)), content);
    // v2.bak failed in round one, so round two saved it under its own name.
    EXPECT_EQ(ReadAll(Work.File("hepsi/v2.bak")), "22");
}

// Another program on the account (or an attacker holding its token) gives files names that point
// elsewhere; the window saves them below the chosen folder and says under which name.
TEST_F(DriveFilesFormTest, AHostileNameFromDriveNeverLeavesTheChosenFolder) {
    const TBackupPlan plan =
        RunFolderPlan({{"alt/evil.bak", "kotu"}, {"kok.bak", "kok"}, {"ctl.bak", "ctl"}});
    // The folder "alt" is renamed "..", one file gets a rooted name with parent steps, and one
    // gets control characters.
    PatchDrive("/drive/v3/files/" + DriveID("alt"), {{"name", ".."}});
    PatchDrive("/drive/v3/files/" + DriveID("kok.bak"), {{"name", "/../../kok.bak"}});
    PatchDrive("/drive/v3/files/" + DriveID("ctl.bak"), {{"name", "c\x01t\nl.bak"}});
    TPlanDriveFilesForm* form = OpenFiles(plan);
    ASSERT_EQ(form->Files().size(), 3u);
    const std::string target = Work.File("ic/indir");
    fs::create_directories(target);
    Dialogs.PickedFolder = QString::fromStdString(target);

    // Each ".." part gains a leading "_", the leading "/" is dropped, and control characters
    // become "_". The status shows only the last part of the saved name.
    const struct {
        const char* Shown;
        const char* SavedAs; // below the chosen folder
    } cases[] = {
        {"../evil.bak", "_../evil.bak"},
        {"/../../kok.bak", "_../_../kok.bak"},
        {"c\x01t\nl.bak", "c_t_l.bak"},
    };
    for (const auto& c : cases) {
        SelectListRow(form, RowOf(form, c.Shown));
        const size_t before = Dialogs.Shown.size();
        Press(form, "FDownloadButton");
        EXPECT_EQ(NextMessage(before), "Dosya indirildi: " + target + "/" + c.SavedAs);
        EXPECT_EQ(Status(form), "Indirildi: " + ExtractFileName(c.SavedAs));
    }
    EXPECT_EQ(FilesBelow(Work.File("ic")),
              (std::vector<std::string>{"indir/_../_../kok.bak", "indir/_../evil.bak", "indir/c_t_l.bak"}));
    // Neither Work itself nor the folder above the target receives a file.
    EXPECT_FALSE(fs::exists(Work.File("kok.bak")));
    EXPECT_FALSE(fs::exists(Work.File("ic/evil.bak")));
}

// The user closes a window while its download runs: the transfer stops, and neither the final
// name nor a .part file is left; the answer of the worker finds no window. Both windows, each with
// the content request held back so that the close comes while the .part file is open.
TEST_F(DriveFilesFormTest, ClosingAWindowDuringADownloadEndsItCleanly) {
    // A 6 MiB file, so the transfer is still open when the window closes.
    const TBackupPlan plan = RunFolderPlan({{"buyuk.bak", std::string(6 << 20, 'b')}});
    const std::string id = DriveID("buyuk.bak");
    fs::create_directories(Work.File("indir"));
    Dialogs.PickedFolder = QString::fromStdString(Work.File("indir"));
    // The revisions window asks for a save path and the files window for a folder, so both answers
    // are set.
    Dialogs.SavePath = QString::fromStdString(Work.File("indir/surum.bak"));
    QPointer<TPlanDriveFilesForm> files = OpenFiles(plan);
    SelectListRow(files, 0);
    Press(files, "FRevisionsButton");
    ASSERT_EQ(OpenWindows<TDriveFileRevisionsForm>().size(), 1u);
    QPointer<TDriveWindowBase> revisions = OpenWindows<TDriveFileRevisionsForm>()[0];
    WaitIdle(revisions);
    SelectListRow(revisions, 0);

    const struct {
        QPointer<TDriveWindowBase> Form;
        std::string RequestPath; // size question, then content
        std::string Part;
    } cases[] = {
        {revisions, "/drive/v3/files/" + id + "/revisions/", Work.File("indir/surum.bak.part")},
        {files.data(), "/drive/v3/files/" + id, Work.File("indir/buyuk.bak.part")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Part);
        // For each window, the first matching GET is delayed 1 ms and the next 30 s, so the
        // content request stalls once the .part file exists.
        for (int delayMs : {1, 30000})
            Emu.InjectFault({{"kind", "delay"},
                             {"delayMs", delayMs},
                             {"count", 1},
                             {"method", "GET"},
                             {"path", c.RequestPath}});
        QPointer<TDriveWindowBase> form = c.Form;
        Press(form, "FDownloadButton");
        ASSERT_TRUE(form->Busy());
        // The close comes only after the .part file exists, so the removal of a half-written file
        // is covered.
        EXPECT_TRUE(WaitUntil([&] { return fs::exists(c.Part); }, 60000));
        QElapsedTimer clock;
        clock.start();
        form->close();
        EXPECT_TRUE(WaitUntil([&] { return form.isNull(); }));
        WaitForWorkers();
        // Ending in under 20 s, below the 30 s delay, shows that the transfer was stopped rather
        // than waited out.
        EXPECT_LT(clock.elapsed(), 20000) << "the transfer waited for the slow answer";
        EXPECT_EQ(FilesBelow(Work.File("indir")), std::vector<std::string>{});
        // No message box may appear, since the worker's answer must find no window to report to.
        EXPECT_TRUE(Dialogs.Shown.empty()) << Dialogs.LastText();
        // Faults are cleared, so the next window's delays are injected fresh.
        Emu.Admin("DELETE", "faults");
    }
}

// The user closes the main window while a files window downloads: the program ends, as it did
// when the windows belonged to it, and the download stops instead of running on unseen.
TEST_F(DriveFilesFormTest, TheProgramEndsWithItsMainWindowAndAnOpenWindowsDownloadStops) {
    const TBackupPlan plan = RunFolderPlan({{"buyuk.bak", std::string(6 << 20, 'b')}});
    const std::string id = DriveID("buyuk.bak");
    QPointer<TPlanDriveFilesForm> files = OpenFiles(plan);
    // The plain QWidget is the other visible window. Closing it must end exec even though the
    // files window is still open and downloading.
    QWidget mainWindow;
    mainWindow.show();
    for (int delayMs : {1, 30000})
        Emu.InjectFault({{"kind", "delay"},
                         {"delayMs", delayMs},
                         {"count", 1},
                         {"method", "GET"},
                         {"path", "/drive/v3/files/" + id}});
    fs::create_directories(Work.File("indir"));
    Dialogs.PickedFolder = QString::fromStdString(Work.File("indir"));
    SelectListRow(files, 0);
    Press(files, "FDownloadButton");
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(Work.File("indir/buyuk.bak.part")); }, 60000));
    QElapsedTimer clock;
    clock.start();
    // Closed from a zero timer, so the close happens once exec is running.
    QTimer::singleShot(0, &mainWindow, &QWidget::close);
    QTimer watchdog; // a program that does not end
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, qApp, &QCoreApplication::quit);
    // The watchdog lets exec return after 20 s even if the program would not end, so the 10 s
    // check fails instead of hanging.
    watchdog.start(20000);
    QApplication::exec();
    EXPECT_LT(clock.elapsed(), 10000) << "the files window kept the program alive";
    WaitForWorkers();
    // The window may be deleted or only hidden, but it must not stay shown.
    EXPECT_TRUE(files.isNull() || !files->isVisible());
    EXPECT_EQ(FilesBelow(Work.File("indir")), std::vector<std::string>{});
    Emu.Admin("DELETE", "faults");
}

TEST_F(DriveFilesFormTest, RevisionsAreShownNewestFirstAndEachDownloadsByteIdentical) {
    // Three runs of a changing file give three revisions, oldest first in the emulator's list.
    TBackupPlan plan = RunFolderPlan({{"db.bak", "surum 1"}});
    WriteAll(Work.File("Kaynak/db.bak"), "surum 2 daha uzun");
    RunPlan(plan);
    WriteAll(Work.File("Kaynak/db.bak"), "surum 3");
    RunPlan(plan);
    const std::string fileID = DriveID("db.bak");
    TJson revisions;
    for (const auto& f : Emu.DriveFiles())
        if (f.value("id", "") == fileID)
            revisions = f["revisions"];
    ASSERT_EQ(revisions.size(), 3u);
    // The oldest is kept forever; the middle one is downloadable only while it is pinned too.
    PatchDrive("/drive/v3/files/" + fileID + "/revisions/" + revisions[0].value("id", ""),
               {{"keepForever", true}});
    SetRevisionPin(Emu, fileID, revisions[1].value("id", ""), true);

    TPlanDriveFilesForm* files = OpenFiles(plan);
    SelectListRow(files, 0);
    Press(files, "FRevisionsButton");
    ASSERT_EQ(OpenWindows<TDriveFileRevisionsForm>().size(), 1u);
    QPointer<TDriveWindowBase> form = OpenWindows<TDriveFileRevisionsForm>()[0];
    WaitIdle(form);
    EXPECT_EQ(form->windowTitle().toStdString(), "Bulut Surumleri - db.bak");
    EXPECT_EQ(In<QLabel>(form, "FInfoLabel")->text().toStdString(), "Dosya Surumleri");
    EXPECT_EQ(Status(form), "3 surum bulundu. En yenisi en uste yerlestirildi.");
    const auto rows = ListRows(form);
    ASSERT_EQ(rows.size(), 3u);
    const std::vector<std::string> ids{revisions[2].value("id", ""), revisions[1].value("id", ""),
                                       revisions[0].value("id", "")};
    // Rows are numbered 3, 2, 1, newest first. Only the head, row 0, is not kept, and all three
    // are downloadable.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i][0], std::to_string(3 - i));
        EXPECT_EQ(rows[i][3], ids[i]);
        EXPECT_EQ(rows[i][4], i == 0 ? "Hayir" : "Evet");
        EXPECT_EQ(rows[i][5], "Evet");
    }
    // 17 B is the length of "surum 2 daha uzun".
    EXPECT_EQ(rows[1][2], "17 B");
    EXPECT_FALSE(Enabled(form, "FDownloadButton"));

    const auto& listed = static_cast<TDriveFileRevisionsForm*>(form.data())->Revisions();
    ASSERT_EQ(listed.size(), 3u);
    // Revisions() has the same order as the rows, newest first, which the strictly falling times
    // confirm.
    EXPECT_GT(listed[0].ModifiedTime, listed[1].ModifiedTime);
    EXPECT_GT(listed[1].ModifiedTime, listed[2].ModifiedTime);
    EXPECT_EQ(rows[0][1], DriveListTime(listed[0].ModifiedTime, true));
    const char* contents[] = {"surum 3", "surum 2 daha uzun", "surum 1"};
    for (int i = 0; i < 3; ++i) {
        SelectListRow(form, i);
        EXPECT_TRUE(Enabled(form, "FDownloadButton"));
        const std::string path = Work.File("rev" + std::to_string(3 - i) + ".bak");
        Dialogs.SavePath = QString::fromStdString(path);
        const size_t before = Dialogs.Shown.size();
        Press(form, "FDownloadButton");
        EXPECT_EQ(Status(form), "Surum indiriliyor...");
        EXPECT_FALSE(Enabled(form, "FDownloadButton"));
        EXPECT_FALSE(Enabled(form, "FRefreshButton"));
        EXPECT_EQ(NextMessage(before), "Surum indirildi: " + path);
        EXPECT_EQ(Status(form), "Surum indirildi: " + ExtractFileName(path));
        EXPECT_EQ(ReadAll(path), contents[i]);
        const TDateTimeParts t = DecodeDateTime(listed[static_cast<size_t>(i)].ModifiedTime);
        // The proposed name is the file's base name, then "_rev_" and the revision's modified time
        // as YYYYMMDD_HHMMSS, then the extension.
        EXPECT_EQ(Dialogs.ProposedSaveNames.back().toStdString(),
                  Format("db_rev_%04d%02d%02d_%02d%02d%02d.bak", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                         t.Second));
    }
    EXPECT_EQ(Dialogs.PickerTitles.back(), "Surumun kaydedilecegi konumu secin");
    // A cancelled save picker starts nothing.
    Dialogs.SavePath.clear();
    Press(form, "FDownloadButton");
    EXPECT_FALSE(form->Busy());
}

// The demo: a Firebird plan backed up twice (the database changed between), opened from the main
// window by a double click; its backup and both revisions come back as gbak wrote them.
TEST_F(DriveFilesFormTest, TheDemoFirebirdPlanListsItsBackupAndBothRevisionsComeBackByteIdentical) {
    TFirebirdBackupConfig firebird;
    firebird.Enabled = true;
    firebird.Server = "localhost";
    firebird.UserName = "SYSDBA";
    firebird.Password = "masterkey";
    TAppConfig::Instance().SetFirebirdBackupConfig(firebird);
    fs::create_directories(Work.File("data"));
    CreateFirebirdDatabase(Work.File("data/DEMO.FDB"));
    TBackupPlan plan = Plan("{DE305D54-75B4-431B-ADB2-EB6B9E546014}", "Demo Firebird", "firebird");
    plan.DatabaseName = Work.File("data/DEMO.FDB");
    plan.TempDirectory = Work.File("out");
    plan.DriveSubFolder = "Demo/Firebird";
    plan.UploadRetryCount = 1;
    RunPlan(plan);
    // The first backup is copied aside because the second run writes the same output name.
    fs::copy_file(Work.File("out/DEMO_.fbk"), Work.File("first.fbk"));
    IsqlScript(Work.File("change.sql"),
               "CONNECT " + SqlText(Work.File("data/DEMO.FDB")) +
                   ";\nINSERT INTO musteri VALUES (9, 'Ikinci musteri');\nCOMMIT;\n");
    RunPlan(plan);
    // The inserted row must make the two backups differ; otherwise the revision check would pass
    // with either file.
    ASSERT_NE(ReadAll(Work.File("first.fbk")), ReadAll(Work.File("out/DEMO_.fbk")));
    PinEveryRevision(Emu); // both backups stay downloadable

    StorePlans({plan});
    Open();
    QTreeWidget* plans = Find<QTreeWidget>("ListViewFiles");
    const QRect row = plans->visualItemRect(plans->topLevelItem(0));
    // Double-clicking a plan in the main window's list opens its files window.
    QTest::mouseClick(plans->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
    QTest::mouseDClick(plans->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
    ASSERT_EQ(OpenWindows<TPlanDriveFilesForm>().size(), 1u);
    TPlanDriveFilesForm* files = OpenWindows<TPlanDriveFilesForm>()[0];
    WaitIdle(files);
    EXPECT_EQ(files->windowTitle().toStdString(), "Bulut Yedek Dosyalari - Demo Firebird");
    ASSERT_EQ(ListRows(files).size(), 1u);
    EXPECT_EQ(ListRows(files)[0][0], "DEMO_.fbk");
    EXPECT_EQ(ListRows(files)[0][3], "FBK");

    SelectListRow(files, 0);
    Press(files, "FRevisionsButton");
    ASSERT_EQ(OpenWindows<TDriveFileRevisionsForm>().size(), 1u);
    QPointer<TDriveWindowBase> revisions = OpenWindows<TDriveFileRevisionsForm>()[0];
    WaitIdle(revisions);
    EXPECT_EQ(Status(revisions), "2 surum bulundu. En yenisi en uste yerlestirildi.");
    // Revision 2, the newest, must equal the second backup, and revision 1 the copy of the first.
    const std::pair<const char*, std::string> expected[] = {{"2", Work.File("out/DEMO_.fbk")},
                                                            {"1", Work.File("first.fbk")}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ListRows(revisions)[static_cast<size_t>(i)][0], expected[i].first);
        SelectListRow(revisions, i);
        const std::string path = Work.File(std::string("geri") + expected[i].first + ".fbk");
        Dialogs.SavePath = QString::fromStdString(path);
        const size_t before = Dialogs.Shown.size();
        Press(revisions, "FDownloadButton");
        EXPECT_EQ(NextMessage(before), "Surum indirildi: " + path);
        EXPECT_EQ(ReadAll(path), ReadAll(expected[i].second)) << expected[i].first;
    }
}

// Drive hands out only the head and the pinned revisions: the others are marked in words, greyed,
// explained in a tool tip, and neither the button nor a double click starts anything for them.
// Unlucky: a pin that goes after the listing gives the clear text and no file.
TEST_F(DriveFilesFormTest, RevisionsDriveWillNotHandOutAreMarkedAndNeverDownloaded) {
    TBackupPlan plan = RunFolderPlan({{"db.bak", "surum 1"}});
    WriteAll(Work.File("Kaynak/db.bak"), "surum 2");
    RunPlan(plan);
    WriteAll(Work.File("Kaynak/db.bak"), "surum 3");
    RunPlan(plan);
    const std::string fileID = DriveID("db.bak");
    const std::vector<std::string> ids = RevisionIDs(Emu, "db.bak");
    ASSERT_EQ(ids.size(), 3u);
    // The oldest is pinned, the middle one unpinned, and the newest is the head.
    SetRevisionPin(Emu, fileID, ids[0], true);
    SetRevisionPin(Emu, fileID, ids[1], false);

    TPlanDriveFilesForm* files = OpenFiles(plan);
    SelectListRow(files, 0);
    Press(files, "FRevisionsButton");
    ASSERT_EQ(OpenWindows<TDriveFileRevisionsForm>().size(), 1u);
    QPointer<TDriveWindowBase> form = OpenWindows<TDriveFileRevisionsForm>()[0];
    WaitIdle(form);
    // The status adds how many revisions cannot be downloaded.
    EXPECT_EQ(Status(form), "3 surum bulundu. En yenisi en uste yerlestirildi. 1 surum Drive'da kalici "
                            "saklanmadigi icin indirilemez.");
    QTreeWidget* list = In<QTreeWidget>(form, "FListView");
    EXPECT_EQ(list->headerItem()->text(5).toStdString(), "Indirilebilir");
    const auto rows = ListRows(form);
    ASSERT_EQ(rows.size(), 3u);
    const struct {
        const char* Id;
        const char* Kept;
        const char* Downloadable;
    } expected[] = {{ids[2].c_str(), "Hayir", "Evet"},
                    {ids[1].c_str(), "Hayir", "Hayir"},
                    {ids[0].c_str(), "Evet", "Evet"}};
    // Row 0 is the head and has the normal color; only the refused row's must differ.
    const QColor normal = list->topLevelItem(0)->foreground(1).color();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i][3], expected[i].Id);
        EXPECT_EQ(rows[i][4], expected[i].Kept);
        EXPECT_EQ(rows[i][5], expected[i].Downloadable);
        const bool refused = i == 1;
        QTreeWidgetItem* item = list->topLevelItem(i);
        EXPECT_EQ(item->toolTip(5).toStdString(), refused ? kRevisionNotDownloadableText : "");
        EXPECT_EQ(item->foreground(1).color() != normal, refused);
        SelectListRow(form, i);
        EXPECT_EQ(Enabled(form, "FDownloadButton"), !refused);
    }

    // The refused row: a double click only says why; the button (pressed anyway) tells and does
    // nothing more.
    const QPoint refusedRow = list->visualItemRect(list->topLevelItem(1)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, refusedRow);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, refusedRow);
    EXPECT_FALSE(form->Busy());
    EXPECT_EQ(Status(form), kRevisionNotDownloadableText);
    EXPECT_TRUE(Dialogs.Shown.empty());
    EXPECT_TRUE(Dialogs.ProposedSaveNames.empty());
    // The button is forced on to reach the handler, which still refuses with a message.
    In<QPushButton>(form, "FDownloadButton")->setEnabled(true);
    const size_t before = Dialogs.Shown.size();
    Press(form, "FDownloadButton");
    EXPECT_EQ(NextMessage(before), kRevisionNotDownloadableText);
    EXPECT_TRUE(Dialogs.ProposedSaveNames.empty());
    EXPECT_FALSE(form->Busy());

    // Unlucky: the pin of the oldest goes after the listing. Its download fails with the clear
    // text, and nothing is left under the chosen name.
    SetRevisionPin(Emu, fileID, ids[0], false);
    SelectListRow(form, 2);
    const std::string path = Work.File("eski.bak");
    Dialogs.SavePath = QString::fromStdString(path);
    const size_t shown = Dialogs.Shown.size();
    Press(form, "FDownloadButton");
    EXPECT_EQ(NextMessage(shown), kRevisionNotDownloadableText);
    EXPECT_EQ(Status(form), "Surum indirilemedi.");
    // The failed download leaves neither the chosen file nor its .part file.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + ".part"));
}

TEST_F(DriveFilesFormTest, AFailedListingShowsTheEnginesTextAndAnEmptyList) {
    TBackupPlan plan = RunFolderPlan({{"x.bak", "x"}});
    TPlanDriveFilesForm* form = OpenFiles(plan);
    ASSERT_EQ(ListRows(form).size(), 1u);
    // A count of 50 keeps the listing request failing even if it is retried.
    Emu.InjectFault({{"kind", "status"},
                     {"status", 403},
                     {"count", 50},
                     {"method", "GET"},
                     {"path", "/drive/v3/files"},
                     {"reason", "insufficientPermissions"}});
    Press(form, "FRefreshButton");
    // Read right after the press, the status shows the listing at work.
    EXPECT_EQ(Status(form), "Bulut dosyalari okunuyor...");
    WaitIdle(form);
    Emu.Admin("DELETE", "faults");
    EXPECT_NE(Status(form), "Bulut dosyalari okunuyor...");
    // The engine's text is not fixed here. The status only has to be non-empty and differ from
    // both the reading and the found texts.
    EXPECT_EQ(Status(form).find("dosya bulundu"), std::string::npos) << Status(form);
    EXPECT_FALSE(Status(form).empty());
    EXPECT_TRUE(ListRows(form).empty());
    EXPECT_TRUE(form->Files().empty());
    EXPECT_FALSE(Enabled(form, "FDownloadAllButton"));
    // The error appears only in the status line, never in a message box.
    EXPECT_TRUE(Dialogs.Shown.empty());
}

TEST_F(DriveFilesFormTest, AtThisScaleNothingIsClipped) {
    // Runs only inside the child process started by the look test, which sets the image path.
    const std::string image = GetEnv(kImageVariable);
    if (image.empty())
        GTEST_SKIP() << "runs as a child of DriveFilesLook.NothingIsClippedAtCommonScaleFactors";
    TBackupPlan plan =
        RunFolderPlan({{"MUHASEBE_FULL.rar", std::string(2500, 'm')}, {"Arsiv/2025/STOK_.bak", "s"}});
    // Two more runs with new contents give the rar three revisions.
    WriteAll(Work.File("Kaynak/MUHASEBE_FULL.rar"), std::string(5000, 'n'));
    RunPlan(plan);
    WriteAll(Work.File("Kaynak/MUHASEBE_FULL.rar"), std::string(7000, 'o'));
    RunPlan(plan);
    // Both kinds in the picture: a pinned old revision and one Drive no longer hands out.
    const std::vector<std::string> ids = RevisionIDs(Emu, "MUHASEBE_FULL.rar");
    ASSERT_EQ(ids.size(), 3u);
    SetRevisionPin(Emu, DriveID("MUHASEBE_FULL.rar"), ids[0], true);
    SetRevisionPin(Emu, DriveID("MUHASEBE_FULL.rar"), ids[1], false);
    TPlanDriveFilesForm* files = OpenFiles(plan);
    SelectListRow(files, RowOf(files, "MUHASEBE_FULL.rar"));
    Press(files, "FRevisionsButton");
    QPointer<TDriveWindowBase> revisions = OpenWindows<TDriveFileRevisionsForm>()[0];
    WaitIdle(revisions);
    SelectListRow(revisions, 0);
    // Both windows are checked for clipped controls and accessibility problems, then saved as
    // pictures named after their object names.
    for (QWidget* form : {static_cast<QWidget*>(files), static_cast<QWidget*>(revisions.data())}) {
        EXPECT_EQ(ClippedControls(form), std::vector<std::string>{}) << form->objectName().toStdString();
        EXPECT_EQ(AccessibilityProblems(form), std::vector<std::string>{})
            << form->objectName().toStdString();
        EXPECT_TRUE(
            SaveWindowImage(form, QString::fromStdString(image + "-" + S(form->objectName()) + ".png")));
    }
}

TEST(DriveFilesLook, NothingIsClippedAtCommonScaleFactors) {
    TTempDir temp;
    const std::string keep = GetEnv("VAULTRIX_TEST_IMAGE_DIR");
    const std::string folder = keep.empty() ? temp.Path() : keep;
    // Runs the child test at scale 1 and then 2; an empty result means it passed.
    for (const char* scale : {"1", "2"}) {
        const std::string image = JoinPath(folder, std::string("DriveFiles-scale-") + scale);
        EXPECT_EQ(RunTestAtScale("DriveFilesFormTest.AtThisScaleNothingIsClipped", scale,
                                 {{kImageVariable, image}}),
                  "");
        // Picture names follow the windows' object names, so both files must exist and be
        // non-empty.
        EXPECT_GT(FileSize(image + "-PlanDriveFilesForm.png"), 0) << image;
        EXPECT_GT(FileSize(image + "-DriveFileRevisionsForm.png"), 0) << image;
    }
}

} // namespace
} // namespace vaultrix::test
