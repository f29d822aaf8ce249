// The report mail of real plan runs in the service's worker loop: settings from the cloud
// emulator, delivery to a real SMTP server.
#include <gtest/gtest.h>

#include <chrono>

#include "execution/uBackupReportMailer.h"
#include "foundation/uLogger.h"
#include "plans/uBackupPlans.h"
#include "service/uBackupServiceMain.h"
#include "support/TestSupport.h"
#include "support/uEmulatorFixture.h"
#include "test_SendBackupReportServer.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// The admin node put into the emulator: plain SMTP on the given local port, with no SSL, no login
// and no POP before SMTP, and one default To address.
TJson AdminMailSettings(int port) {
    return TJson{{"Enabled", true},
                 {"Host", "127.0.0.1"},
                 {"Port", port},
                 {"UseSsl", false},
                 {"UserName", ""},
                 {"Password", ""},
                 {"FromAddress", "rapor@nubiscor.test"},
                 {"FromName", "Nubiscor Rapor"},
                 {"DefaultToAddresses", "destek@nubiscor.test"},
                 {"PopBeforeSmtp", false}};
}

// Enabled, automatic, run at service start and periodic every 60 minutes, so one tick runs it. An
// empty recipients string means a successful run sends no report.
TBackupPlan DuePlan(const std::string& id, const std::string& name, const std::string& recipients) {
    TBackupPlan p;
    p.ID = id;
    p.Name = name;
    p.Enabled = p.AutoRun = p.RunOnServiceStart = true;
    p.ScheduleType = "periodic";
    p.IntervalMinutes = 60;
    p.BackupType = "Full";
    p.DatabaseName = "Stok";
    p.ReportEmailAddresses = recipients;
    return p;
}

// Two plans due at the service's start, run by one tick of the worker loop. The engine fails
// the plan named "Hatali" and succeeds the others; the report goes through the real mailer.
class ServiceReportMailTest : public ::testing::Test {
protected:
    // Settings and plans are written before the store and the service are built, so the tick reads
    // both of them.
    void RunTick(int smtpPort, long long scriptTimeoutMs) {
        FEmulator.DatabasePut("MailSettings/Admin", AdminMailSettings(smtpPort));
        TBackupPlanStore(FConfig.Path())
            .SavePlans({DuePlan("{A}", "Hatali", ""), DuePlan("{B}", "Gece Yedegi", "")});

        TMailSettingsStore::TOptions options = TMailSettingsStore::DefaultOptions();
        // The failure copy address is the only change to the default options, so the settings come
        // from the emulator.
        options.FailureCopyAddress = "izleme@nubiscor.test";
        auto store = std::make_shared<TMailSettingsStore>(options);
        TMailScriptLaunch launch = DefaultMailScriptLaunch();
        // The mail folder goes under this test's temporary folder, and scriptTimeoutMs bounds each
        // script run.
        launch.TempDir = FTemp.Path();
        launch.ScriptTimeoutMs = scriptTimeoutMs;

        TServiceEnvironment env;
        env.ConfigDir = FConfig.Path();
        env.ProgramDir = FConfig.Path();
        // The engine records each plan it runs and reports a file path. It fails only the plan
        // named Hatali, with a message holding angle brackets so the test can check the escaping.
        env.Runner.BackupPlan = [this](TBackupPlan& plan, const TUploadProgressHandler&, std::string& file,
                                       std::string& message) {
            FEngineRuns.push_back(plan.Name);
            file = "/yedek/" + plan.Name + ".bak";
            message = plan.Name == "Hatali" ? "Veritabani bulunamadi: <Stok>" : "Yedekleme tamamlandi.";
            return plan.Name != "Hatali";
        };
        // Both reports go through the real SendPlanReport with one shared store, which lets the
        // settings read for the first report serve the second.
        env.Runner.SendPlanReport = [store, launch](const TBackupPlan& plan, bool success,
                                                    const std::string& message, TDateTime end,
                                                    TDateTime start, const std::string& file) {
            SendPlanReport(*store, launch, plan, success, message, end, start, file);
        };
        // Update steps do nothing and stop is never requested, so ServiceStart followed by one
        // Tick runs the due plans and returns.
        env.Service.RunServiceUpdateStep = [](const std::function<void()>&) {};
        env.StopRequested = [] { return false; };
        env.WaitForStop = [](long long) { return true; };
        TVaultrixBackupService service(std::move(env));
        service.ServiceStart();
        service.Tick();
    }
    std::string Log() const { return ReadAll(FConfig.File("log.txt")); }

    TScopedConfigDir FConfig;
    TEmulatorFixture FEmulator;
    TTempDir FTemp;
    std::vector<std::string> FEngineRuns;
};

} // namespace

TEST_F(ServiceReportMailTest, FailedRunIsMailedAndSuccessWithoutRecipientsIsNot) {
    TMailTestServer server({"--smtp"});
    RunTick(server.SmtpPort, 300000);

    // Both plans ran, in the order they were saved.
    EXPECT_EQ(FEngineRuns, (std::vector<std::string>{"Hatali", "Gece Yedegi"}));
    auto mails = server.Messages();
    ASSERT_EQ(mails.size(), 1u);
    // Only the failed plan was mailed: the admin default as To and the copy address as a blind
    // copy with no header.
    EXPECT_EQ(mails[0].Recipients,
              (std::vector<std::string>{"destek@nubiscor.test", "izleme@nubiscor.test"}));
    EXPECT_EQ(mails[0].To, "destek@nubiscor.test");
    EXPECT_FALSE(mails[0].HasBccHeader);
    EXPECT_EQ(mails[0].Subject, "[HATALI] Nubiscor - Hatali");
    EXPECT_EQ(mails[0].ContentType, "text/html");
    EXPECT_NE(mails[0].Body.find("<div style=\"font-weight:700;margin-bottom:6px;\">Hata Mesaji</div>"
                                 "Veritabani bulunamadi: &lt;Stok&gt;</div>"),
              std::string::npos);

    std::string log = Log();
    EXPECT_NE(log.find("[INFO ] Mail gonderimi ozel SMTP tanimiyla yapilacak (admin: 127.0.0.1)."),
              std::string::npos);
    EXPECT_NE(log.find("[INFO ] Mail raporu gonderildi: {\"success\":true,\"message\":\"Mail gonderildi.\"}"),
              std::string::npos);
    // The successful plan has no recipients, so its report is skipped with an INFO line.
    EXPECT_NE(
        log.find(
            "[INFO ] Mail raporu atlandi; basarili yedek icin plan mail adresi tanimli degil: Gece Yedegi"),
        std::string::npos);
    // The settings were read once for both reports.
    EXPECT_EQ(FEmulator.CountRequests("GET", "/MailSettings/Admin"), 1);
}

TEST_F(ServiceReportMailTest, SilentMailServerIsCutOffAndTheNextPlanRuns) {
    TMailTestServer server({"--silent"});
    auto start = std::chrono::steady_clock::now();
    // With a 3000 ms script bound, the silent server must not hold up the tick; the whole run has
    // to end within 30 s.
    RunTick(server.SilentPort, 3000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    EXPECT_EQ(FEngineRuns, (std::vector<std::string>{"Hatali", "Gece Yedegi"}));
    std::string log = Log();
    EXPECT_NE(log.find("[WARN ] Mail raporu gonderilemedi: Mail scripti 3 saniye icinde bitmedi; durduruldu"),
              std::string::npos)
        << log;
    // The second plan still ran and saved a success status after the first plan's mail was
    // stopped.
    TBackupPlans plans = TBackupPlanStore(FConfig.Path()).LoadPlans();
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[1].LastStatus, kPlanStatusSuccess);
}
