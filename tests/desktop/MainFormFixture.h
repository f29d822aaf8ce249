#pragma once
// The main window against the cloud emulator with the demo account signed in, real stores in a
// private configuration folder, a stand-in systemctl for the service card, and message boxes
// answered by TScriptedDialogs. Every test ends with the window closed and its workers ended
// before the emulator goes.
#include <sys/stat.h>

#include <QAbstractButton>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "clouddb/uFirebaseAccountAuth.h"
#include "desktop/frmMain.h"
#include "desktop/uDesktopWorker.h"
#include "execution/uAppUpdater.h"
#include "foundation/uAppConfig.h"
#include "plans/uBackupPlans.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uPlatform.h"
#include "support/TestSupport.h"
#include "support/desktop/uDesktopTestSupport.h"
#include "support/uEmulatorFixture.h"
#include "support/uScopedSettings.h"

namespace vaultrix::test {

// The demo customer with a Drive account of the pool linked to it (its access token long
// expired, so the first Drive request refreshes it).
inline TJson DesktopAccountSeed() {
    return TJson::parse(std::string(R"({"database":{
        "Lisanslar":{"demo":{"LoginName":"demo","Email":"demo@vaultrix.test","Sifre":"demo1234",
                             "Musteri":"Demo Musteri","Durum":"Aktif","KotaMB":0}},
        "GoogleDriveAccounts":{"d1":{"DisplayName":"Yedek","GoogleDriveEmail":")") +
                        kEmulatorDriveUser + R"(","AccessToken":"ya29.long-expired","RefreshToken":")" +
                        kEmulatorRefreshToken + R"(","ExpiresAt":1}},
        "GoogleDriveAccountLinks":{"l1":{"AccountLoginName":"demo","GoogleAccountID":"d1","IsDefault":true}}}})");
}

// systemctl for the service card: "show" answers with show.txt after `delay` seconds, and any
// call fails with fail.txt on standard error when that file exists. The unit folder is its own.
class TSystemctlStandIn {
public:
    TSystemctlStandIn()
        : FEnv("VAULTRIX_SYSTEMCTL", FDir.File("systemctl")),
          FUnits("VAULTRIX_SYSTEMD_UNIT_DIR", FDir.Path()) {
        WriteAll(FDir.File("systemctl"),
                 "#!/bin/sh\n"
                 "d=$(dirname \"$0\")\n"
                 "if [ -e \"$d/delay\" ]; then sleep \"$(cat \"$d/delay\")\"; fi\n"
                 "if [ -e \"$d/fail.txt\" ]; then cat \"$d/fail.txt\" >&2; exit 1; fi\n"
                 "if [ \"$1\" = show ]; then cat \"$d/show.txt\"; fi\n"
                 "exit 0\n");
        chmod(FDir.File("systemctl").c_str(), 0755);
        Show("loaded", "active");
    }
    void Show(const std::string& loadState, const std::string& activeState) {
        WriteAll(FDir.File("show.txt"), "LoadState=" + loadState + "\nActiveState=" + activeState + "\n");
    }
    // systemd does not answer about a unit that was installed.
    void Fail(const std::string& text) {
        WriteAll(FDir.File(std::string(kServiceUnitName) + ".service"), "[Unit]\n");
        WriteAll(FDir.File("fail.txt"), text);
    }
    void Delay(const std::string& seconds) { WriteAll(FDir.File("delay"), seconds); }

private:
    TTempDir FDir;
    TScopedEnv FEnv, FUnits;
};

class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        ForgetCloudDbCaches();
        TAppConfig& config = TAppConfig::Instance();
        config.SetClientID(kEmulatorClientId);
        config.SetClientSecret(kEmulatorClientSecret);
        // The automatic update check of the day is done; the tests of it clear this.
        MarkUpdateChecked(Config.Path(), kUpdateKeyControl, Now());
    }

    void TearDown() override {
        Form.reset();
        WaitForWorkers();
        ForgetCloudDbCaches();
    }

    void SignIn() {
        const TAccountAuthResult result = SignInAccount("demo", "demo1234");
        ASSERT_TRUE(result.Success) << result.MessageText;
    }

    TMainFormDeps Deps() {
        TMainFormDeps deps = DefaultMainFormDeps();
        deps.ProgramDir = ProgramDir.Path();
        deps.Update.ConfigDir = Config.Path();
        deps.EditPlan = [this](QWidget*, TBackupPlan& plan) {
            ++EditorCalls;
            if (!Edit)
                return false;
            Edit(plan);
            return true;
        };
        deps.EndProgram = [this] { ++EndProgramCalls; };
        return deps;
    }

    TMainForm& Open() { return Open(Deps()); }
    TMainForm& Open(TMainFormDeps deps) {
        Form = std::make_unique<TMainForm>(std::move(deps));
        Form->showNormal();
        Form->resize(1280, 800);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
        WaitIdle();
        return *Form;
    }

    // Until the window's queries have answered and every worker has ended.
    void WaitIdle() {
        EXPECT_TRUE(
            WaitUntil([this] { return !Form->QueriesPending() && RunningWorkerCount() == 0; }, 60000));
        QCoreApplication::processEvents();
    }

    template <class T> T* Find(const char* name) const {
        T* widget = Form->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    std::string Text(const char* label) const { return Find<QLabel>(label)->text().toStdString(); }
    void Click(const char* button) { Find<QAbstractButton>(button)->click(); }
    bool Enabled(const char* button) const { return Find<QAbstractButton>(button)->isEnabled(); }
    // The colour a painted card shows.
    std::string CardColour(const char* card) const {
        return Find<QWidget>(card)->property("background").value<QColor>().name().toStdString();
    }
    std::string Memo() const { return Find<QPlainTextEdit>("MemoActivity")->toPlainText().toStdString(); }

    std::vector<std::vector<std::string>> Rows(const char* list) const {
        return TreeRows(Find<QTreeWidget>(list));
    }
    // The "Deger" of one "Alan" of the plan details.
    std::string Detail(const std::string& field) const {
        for (const auto& row : Rows("ListViewVersions"))
            if (row[0] == field)
                return row[1];
        return "(no row " + field + ")";
    }
    void SelectRow(int row) {
        QTreeWidget* tree = Find<QTreeWidget>("ListViewFiles");
        tree->clearSelection();
        tree->topLevelItem(row)->setSelected(true);
    }
    int SelectedRow() const {
        QTreeWidget* tree = Find<QTreeWidget>("ListViewFiles");
        const auto selected = tree->selectedItems();
        return selected.isEmpty() ? -1 : tree->indexOfTopLevelItem(selected.first());
    }

    // Saves the window as drawn when VAULTRIX_TEST_IMAGE_DIR names a folder, for people to look at.
    void KeepImage(const std::string& name) const {
        const std::string folder = GetEnv("VAULTRIX_TEST_IMAGE_DIR");
        if (!folder.empty()) {
            EXPECT_TRUE(SaveWindowImage(Form.get(), QString::fromStdString(folder + "/" + name + ".png")));
        }
    }

    // Waits for the next message box and returns its text.
    std::string NextMessage(size_t before, int timeoutMs = 120000) {
        EXPECT_TRUE(WaitUntil([&] { return Dialogs.Shown.size() > before; }, timeoutMs));
        return Dialogs.Shown.size() > before ? Dialogs.Shown[before].Text.toStdString() : std::string();
    }

    static TBackupPlan Plan(const std::string& id, const std::string& name, const std::string& type) {
        TBackupPlan plan;
        plan.ID = id;
        plan.Name = name;
        plan.BackupType = type;
        plan.Enabled = true;
        return plan;
    }
    void StorePlans(const TBackupPlans& plans) { TBackupPlanStore(Config.Path()).SavePlans(plans); }
    TBackupPlans StoredPlans() const { return TBackupPlanStore(Config.Path()).LoadPlans(); }

    TScopedConfigDir Config;
    TEmulatorFixture Emu{DesktopAccountSeed()};
    TSystemctlStandIn Systemctl;
    TTempDir ProgramDir;
    TTempDir Work;
    TScriptedDialogs Dialogs;
    std::function<void(TBackupPlan&)> Edit; // what the stand-in plan editor does
    int EditorCalls = 0;
    int EndProgramCalls = 0;
    std::unique_ptr<TMainForm> Form;
};

} // namespace vaultrix::test
