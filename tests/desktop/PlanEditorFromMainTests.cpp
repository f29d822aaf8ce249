// The plan editor opened from the main window's "+ Yeni" and "Duzenle", against the real plan
// file and the command-line tool that reads it.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "desktop/MainFormFixture.h"
#include "desktop/uDesktopWindows.h"
#include "platform/uProcess.h"

namespace vaultrix::test {
namespace {

// Fills the editor that is about to open, then presses "Kaydet".
void WhenTheEditorOpens(std::function<void(QWidget&)> fill) {
    // The zero-delay timer fires on the first pass of the event loop, which comes once the modal
    // editor opened by the following click is running its own loop, so the active modal widget
    // found here is that editor.
    QTimer::singleShot(0, [fill = std::move(fill)] {
        QWidget* editor = QApplication::activeModalWidget();
        // A failed ASSERT returns only from this lambda, and then the fill and the "Kaydet" click
        // are skipped.
        ASSERT_NE(editor, nullptr);
        fill(*editor);
        editor->findChild<QPushButton*>(QStringLiteral("btnOK"))->click();
    });
}

// The text goes in as UTF-8, so Turkish letters in plan names reach the field intact.
void SetText(QWidget& editor, const char* name, const char* text) {
    editor.findChild<QLineEdit*>(QLatin1String(name))->setText(QString::fromUtf8(text));
}

TEST_F(MainFormTest, AFirebirdPlanMadeInTheEditorIsListedAndItsRunStatusSurvivesAnEdit) {
    TMainFormDeps deps = Deps();
    // Swaps the fixture's edit hook for the real editor, so the buttons below drive its actual
    // widgets.
    deps.EditPlan = [](QWidget* parent, TBackupPlan& plan) { return ExecutePlanEditor(parent, plan); };
    Open(deps);
    WhenTheEditorOpens([](QWidget& editor) {
        // Index 2 is the Firebird type, as the stored "firebird" value checked below confirms.
        editor.findChild<QComboBox*>(QStringLiteral("cmbBackupType"))->setCurrentIndex(2);
        SetText(editor, "edtName", "Muhasebe FB");
        SetText(editor, "edtDatabase", "/var/lib/firebird/data/muhasebe.fdb");
        SetText(editor, "edtTempDir", "/srv/fbk");
        SetText(editor, "edtInterval", "90");
    });
    // Opens the editor for a new plan; the timer queued above fills it and saves.
    Click("ToolButton1");
    WaitIdle();
    TBackupPlans stored = StoredPlans();
    ASSERT_EQ(stored.size(), 1u) << Dialogs.LastText();
    EXPECT_EQ(stored[0].BackupType, "firebird");
    EXPECT_EQ(stored[0].DatabaseName, "/var/lib/firebird/data/muhasebe.fdb");
    ASSERT_EQ(Rows("ListViewFiles").size(), 1u);
    EXPECT_EQ(Rows("ListViewFiles")[0][0], "Muhasebe FB");

    // Runs the command-line tool against the same config directory, so finding the name in its
    // output shows the plan reached the shared plan file and not just the window.
    TProcessOptions o;
    o.Args = {ProgramPath("vaultrixctl"), "plans", "list"};
    o.ExtraEnv = {{"VAULTRIX_CONFIG_DIR", Config.Path()}};
    o.CaptureStdOut = o.CaptureStdErr = true;
    o.HonourStopRequest = false;
    o.TimeLimitMs = 60000;
    const TProcessResult listed = RunProcess(o);
    EXPECT_EQ(listed.ExitCode, 0) << listed.StdErr;
    EXPECT_NE(listed.StdOut.find("Muhasebe FB"), std::string::npos) << listed.StdOut;

    // The service records a run while the editor is open; the edit keeps it.
    SelectRow(0);
    // The path is copied into the lambda because the lambda runs later, inside the editor's modal
    // loop.
    const std::string configDir = Config.Path();
    WhenTheEditorOpens([configDir](QWidget& editor) {
        // Writes the run status straight to the store while the editor is still open. Saving the
        // edit must merge into the stored record rather than overwrite it with the editor's copy.
        TBackupPlanStore(configDir).UpdatePlans([](TBackupPlans& plans) {
            plans[0].LastStatus = "success";
            plans[0].LastMessage = "Yedek alindi";
            plans[0].LastRunAt = 46000;
            return true;
        });
        SetText(editor, "edtName", "Muhasebe FB 2");
    });
    Click("ToolButton2");
    WaitIdle();
    stored = StoredPlans();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].Name, "Muhasebe FB 2");
    EXPECT_EQ(stored[0].LastStatus, "success");
    EXPECT_EQ(stored[0].LastRunAt, 46000);
}

} // namespace
} // namespace vaultrix::test
