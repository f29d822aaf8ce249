/*
 * Tests the backup report mailer: the text builders (recipient merging, HTML escaping, date and
 * duration formatting, subjects, compact JSON for the script files and the HTML report), the
 * recipient rules for each run outcome, the private mail folder under the temporary folder, the
 * choice between a shipped and a built-in Python mail script, and the script launch itself.
 * MailerTest points the logger at a scoped config folder, so each test can search log.txt for the
 * exact line a path writes, and gives every test its own program and temporary folders. Script
 * tests ship a small Python script beside the program, which the launch runs instead of the
 * built-in copy. SMTP tests deliver to a local test server and inspect the messages it received.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "execution/uBackupReportMailer.h"
#include "execution/uMailScriptText.h"
#include "foundation/uLogger.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"
#include "support/TestSupport.h"
#include "support/uScopedSettings.h"
#include "test_SendBackupReportServer.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// The name holds <, >, & and quotes so tests can check that the HTML report escapes it while the
// subject keeps it raw. DatabaseName holds two names split by a semicolon, which the report shows
// as "Muhasebe, Stok".
TBackupPlan SqlPlan() {
    TBackupPlan p;
    p.ID = "{P1}";
    p.Name = "Gece <Muhasebe> & \"Stok\"";
    p.BackupType = "Full";
    p.DatabaseName = "Muhasebe;Stok";
    return p;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    // lstat reads a symlink's own mode, not its target's. Only the permission bits are kept, and
    // an unreadable path gives 0, which no expected mode equals.
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Skips "." and "..", then sorts so that vector comparisons do not depend on readdir order. A
// missing folder gives an empty list, the same as an empty folder.
std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Config folder with its log, a program folder and a temporary folder for the mail files.
class MailerTest : public ::testing::Test {
protected:
    // The log goes to log.txt in this test's config folder, which is where Log() reads it back.
    void SetUp() override { InitLogger(FConfig.Path()); }
    std::string Log() const { return ReadAll(FConfig.File("log.txt")); }
    // Only the two folders are set. Interpreter and the timeouts keep the launch defaults unless a
    // test changes them.
    TMailScriptLaunch Launch() const {
        TMailScriptLaunch l;
        l.ProgramDir = FProgram.Path();
        l.TempDir = FTemp.Path();
        return l;
    }
    // The path MailTempFolder is expected to return when no symlink is in the way.
    std::string MailDir() const { return FTemp.File(kMailTempFolderName); }
    // A shipped script beside the program.
    void ShipScript(const std::string& text) {
        // The script sits in the program's sql subfolder. Folder mode 0755 and file mode 0644 are
        // accepted by the resolver, while 0777 and 0666 are refused in the tests below.
        mkdir(FProgram.File("sql").c_str(), 0755);
        WriteAll(FProgram.File(kShippedMailScript), text);
        chmod(FProgram.File(kShippedMailScript).c_str(), 0644);
    }
    TScopedConfigDir FConfig;
    TTempDir FProgram, FTemp;
};

// A store whose cloud holds one admin settings node pointing at the test's SMTP server.
TMailSettingsStore StoreFor(int smtpPort, const std::string& copyAddress = "izleme@nubiscor.test") {
    TMailSettingsStore::TOptions o;
    std::string node =
        Format(R"({"Enabled":true,"Host":"127.0.0.1","Port":%d,"FromAddress":"rapor@nubiscor.test",)"
               R"("DefaultToAddresses":"destek@nubiscor.test","FromName":"Nubiscor Rapor"})",
               smtpPort);
    o.ReadNode = [node](const std::string& path, std::string& answer, std::string&) {
        answer = path == "MailSettings/Admin" ? node : "null";
        return true;
    };
    // The comma operator clears the login and then returns false: no dealer is known.
    o.ReadDealer = [](std::string& login) { return login.clear(), false; };
    o.Clock = [] { return Now(); };
    o.Defaults = BuiltInReportMailConfig();
    o.FailureCopyAddress = copyAddress;
    return TMailSettingsStore(o);
}

} // namespace

TEST(ReportMailText, RecipientListsMergeWithoutDuplicates) {
    EXPECT_EQ(BuildRecipientList("a@x.test", "A@X.TEST, b@x.test"), "a@x.test;b@x.test");
    EXPECT_EQ(BuildRecipientList(" ;a@x.test;;", ",b@x.test ; a@x.test,"), "a@x.test;b@x.test");
    EXPECT_EQ(BuildRecipientList("", ""), "");
}

TEST(ReportMailText, EscapingDatesAndDurations) {
    // Both \r\n and a lone \n become a single <br>, and apostrophes become &#39;.
    EXPECT_EQ(HtmlEscape("<b>\"x\" & 'y'</b>\r\nz\nw"),
              "&lt;b&gt;&quot;x&quot; &amp; &#39;y&#39;&lt;/b&gt;<br>z<br>w");
    // A zero date prints as a dash.
    EXPECT_EQ(FormatReportDateTime(0), "-");
    EXPECT_EQ(FormatReportDateTime(EncodeDateTime(2026, 3, 7, 4, 5, 6)), "07.03.2026 04:05:06");
    TDateTime start = EncodeDateTime(2026, 3, 7, 1, 0, 0);
    // The end comes first and the start second. 3725 s is 1 h 2 min 5 s, giving 01:02:05, and
    // hours do not wrap at 24, so 360001 s gives 100:00:01. An end before the start or a zero
    // start gives a dash.
    EXPECT_EQ(FormatReportDuration(IncSecond(start, 3725), start), "01:02:05");
    EXPECT_EQ(FormatReportDuration(IncSecond(start, 100 * 3600 + 1), start), "100:00:01");
    EXPECT_EQ(FormatReportDuration(start, IncSecond(start, 1)), "-");
    EXPECT_EQ(FormatReportDuration(start, 0), "-");
    // The subject keeps the plan name unescaped; only the status tag depends on the outcome.
    EXPECT_EQ(BuildReportSubject(SqlPlan(), true), "[BAŞARILI] Nubiscor - Gece <Muhasebe> & \"Stok\"");
    EXPECT_EQ(BuildReportSubject(SqlPlan(), false), "[HATALI] Nubiscor - Gece <Muhasebe> & \"Stok\"");
}

TEST(ReportMailText, ScriptFilesAreCompactAsciiJsonInOrder) {
    TSMTPReportConfig c;
    c.Host = "smtp.test", c.Port = 587, c.UseSSL = true, c.UserName = "u", c.Password = "şifre\"1";
    c.FromAddress = "f@x", c.FromName = "Nubiscor", c.ToAddresses = "a@x;b@x", c.BccAddresses = "c@x";
    c.PopBeforeSmtp = true, c.Pop3Host = "pop.test", c.Pop3Port = 110;
    EXPECT_EQ(BuildMailConfigJson(c),
              R"({"host":"smtp.test","port":587,"useSSL":true,"userName":"u","password":"\u015fifre\"1",)"
              R"("fromAddress":"f@x","fromName":"Nubiscor","toAddresses":"a@x;b@x","bccAddresses":"c@x",)"
              R"("popBeforeSmtp":true,"pop3Host":"pop.test","pop3Port":110})");
    EXPECT_EQ(BuildMailPayloadJson("Ş", "<p>\n</p>"),
              R"({"subject":"\u015e","body":"<p>\u000a</p>","isHtml":true})");
}

TEST(ReportMailText, HtmlReportShowsRunAndFailureBox) {
    TBackupPlan plan = SqlPlan();
    TDateTime start = EncodeDateTime(2026, 3, 7, 1, 0, 0);
    // The message "  " is blank, so the Mesaj and Yedek Referansi cells both show a dash and no
    // error box is written. The end is start + 3725 s, which gives an end time of 02:02:05.
    std::string ok = BuildReportHtml(plan, true, "  ", IncSecond(start, 3725), start, "");
    EXPECT_EQ(ok.rfind("<!doctype html>", 0), 0u);
    EXPECT_NE(ok.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(ok.find("korv<span style=\"color:#64748b;\">ane</span>"), std::string::npos);
    EXPECT_NE(ok.find(">Gece &lt;Muhasebe&gt; &amp; &quot;Stok&quot;</td>"), std::string::npos);
    // The raw name must not appear anywhere, so every occurrence of it is escaped.
    EXPECT_EQ(ok.find("<Muhasebe>"), std::string::npos);
    for (const char* cell :
         {">SQL</td>", ">07.03.2026 01:00:00</td>", ">07.03.2026 02:02:05</td>", ">01:02:05</td>",
          "color:#16a34a;font-weight:700;\">Basarili</td>", ">Muhasebe, Stok</td>",
          "Yedek Referansi</td><td style=\"padding:10px;border:1px solid #e5edf3;\">-</td>",
          "Mesaj</td><td style=\"padding:10px;border:1px solid #e5edf3;\">-</td>", "&#10003;"})
        EXPECT_NE(ok.find(cell), std::string::npos) << cell;
    // The error box belongs only to failed runs.
    EXPECT_EQ(ok.find("Hata Mesaji"), std::string::npos);

    // A failed run gets the red box holding the escaped message, with its \r\n turned into <br>.
    // The backup file path fills the reference cell.
    std::string failed = BuildReportHtml(plan, false, "Hata: <script>x</script>\r\nikinci satir",
                                         IncSecond(start, 5), start, "/yedek/a.bak");
    std::string msg = "Hata: &lt;script&gt;x&lt;/script&gt;<br>ikinci satir";
    EXPECT_NE(failed.find(
                  "border-left:4px solid #dc2626;color:#7f1d1d;\"><div style=\"font-weight:700;margin-bottom:"
                  "6px;\">Hata Mesaji</div>" +
                  msg + "</div>"),
              std::string::npos);
    EXPECT_NE(failed.find("color:#dc2626;font-weight:700;\">Basarisiz</td>"), std::string::npos);
    EXPECT_NE(failed.find(">/yedek/a.bak</td>"), std::string::npos);
    EXPECT_EQ(failed.find("<script>"), std::string::npos);
}

TEST_F(MailerTest, RecipientRules) {
    TBackupPlan plan = SqlPlan();
    TSMTPReportConfig cfg;
    cfg.ToAddresses = "a@x.test";

    plan.ReportEmailAddresses = " b@x.test; c@x.test ";
    TSMTPReportConfig c = cfg;
    // On success, the plan's list is taken as it is, trimmed only at its ends (the inner "; "
    // stays). No blind copy is added even though a copy address is given.
    ASSERT_TRUE(ApplyReportRecipients(c, plan, true, "kopya@x.test"));
    EXPECT_EQ(c.ToAddresses, "b@x.test; c@x.test");
    EXPECT_EQ(c.BccAddresses, "");

    plan.ReportEmailAddresses = "A@X.TEST, b@x.test";
    c = cfg;
    ASSERT_TRUE(ApplyReportRecipients(c, plan, false, "kopya@x.test"));
    EXPECT_EQ(c.ToAddresses, "a@x.test;b@x.test");
    EXPECT_EQ(c.BccAddresses, "kopya@x.test");

    plan.ReportEmailAddresses = "  ";
    c = cfg;
    // A blank plan list on success skips the mail with an INFO line, even though the config still
    // has a To address.
    EXPECT_FALSE(ApplyReportRecipients(c, plan, true, "kopya@x.test"));
    EXPECT_NE(
        Log().find("[INFO ] Mail raporu atlandi; basarili yedek icin plan mail adresi tanimli degil: Gece"),
        std::string::npos);

    c = TSMTPReportConfig();
    // On failure with no address anywhere and no copy address, the skip is logged as a WARN.
    EXPECT_FALSE(ApplyReportRecipients(c, plan, false, ""));
    EXPECT_NE(Log().find("[WARN ] Mail raporu atlandi; alici mail adresi bulunamadi: Gece"),
              std::string::npos);
}

TEST_F(MailerTest, PrivateMailFolder) {
    // The folder is created with mode 0700. After its mode is widened to 0777, the next call sets
    // it back to 0700 and returns the same path.
    std::string dir = MailTempFolder(FTemp.Path());
    EXPECT_EQ(dir, MailDir());
    EXPECT_EQ(ModeOf(dir), 0700u);
    chmod(dir.c_str(), 0777);
    EXPECT_EQ(MailTempFolder(FTemp.Path()), dir);
    EXPECT_EQ(ModeOf(dir), 0700u);

    // A link planted in the shared temporary folder is never followed.
    TTempDir elsewhere;
    // The folder is replaced by a symlink to another folder. The call then returns a sibling named
    // after the effective user id, and lstat shows that sibling is a real folder with mode 0700.
    rmdir(dir.c_str());
    ASSERT_EQ(symlink(elsewhere.Path().c_str(), dir.c_str()), 0);
    std::string own = MailTempFolder(FTemp.Path());
    EXPECT_EQ(own, dir + "." + std::to_string(geteuid()));
    EXPECT_EQ(ModeOf(own), 0700u);
}

TEST_F(MailerTest, ScriptLocationShippedFirstThenBuiltInCopy) {
    // With no shipped script, the built-in text is written into the mail folder, its path is
    // returned and a warning names it.
    std::string mailDir = MailTempFolder(FTemp.Path());
    std::string runtime = JoinPath(mailDir, kRuntimeMailScript);
    EXPECT_EQ(ResolveMailScriptPath(Launch(), mailDir), runtime);
    EXPECT_EQ(ReadAll(runtime), std::string(BuiltInMailScriptText()));
    std::string warn =
        "[WARN ] Mail scripti uygulama klasorunde bulunamadi. Gecici script kullaniliyor: " + runtime;
    EXPECT_NE(Log().find(warn), std::string::npos);

    // Reused unchanged (same file), rewritten when it differs from the built-in text.
    struct stat before {};
    // The inode stays the same: the matching file is kept rather than replaced by a new one.
    stat(runtime.c_str(), &before);
    EXPECT_EQ(ResolveMailScriptPath(Launch(), mailDir), runtime);
    struct stat again {};
    stat(runtime.c_str(), &again);
    EXPECT_EQ(before.st_ino, again.st_ino);
    // Text that differs from the built-in script is overwritten on the next resolve.
    WriteAll(runtime, "print('changed')\n");
    ResolveMailScriptPath(Launch(), mailDir);
    EXPECT_EQ(ReadAll(runtime), std::string(BuiltInMailScriptText()));

    // A shipped script anyone could have changed is not run.
    ShipScript("# shipped\n");
    // A world-writable shipped script is passed over for the runtime copy. Once it is back at
    // 0644, the shipped path is chosen.
    chmod(FProgram.File(kShippedMailScript).c_str(), 0666);
    EXPECT_EQ(ResolveMailScriptPath(Launch(), mailDir), runtime);
    chmod(FProgram.File(kShippedMailScript).c_str(), 0644);
    EXPECT_EQ(ResolveMailScriptPath(Launch(), mailDir), FProgram.File(kShippedMailScript));
}

// The working folder may be anyone's: a script there is never taken. Nor is a shipped script in
// a folder others can write, where it could be swapped.
TEST_F(MailerTest, ScriptsOthersCouldChangeAreNeverRun) {
    const std::string mailDir = MailTempFolder(FTemp.Path());
    const std::string runtime = JoinPath(mailDir, kRuntimeMailScript);
    TTempDir work;
    mkdir(work.File("sql").c_str(), 0755);
    WriteAll(work.File(kShippedMailScript), "# planted\n");
    chmod(work.File(kShippedMailScript).c_str(), 0644);
    // The current folder is changed to one holding a planted sql script, so a resolver that looked
    // at relative paths would find it there.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(work.Path().c_str()), 0);
    TMailScriptLaunch launch = DefaultMailScriptLaunch();
    launch.ProgramDir = FProgram.Path();
    launch.TempDir = FTemp.Path();
    const std::string chosen = ResolveMailScriptPath(launch, mailDir);
    // The old folder is restored before the checks, so a failed expectation does not leave later
    // tests running in the planted folder.
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(chosen, runtime);

    ShipScript("# shipped\n");
    // A 0777 sql folder rules out the script even though the file itself is 0644.
    chmod(FProgram.File("sql").c_str(), 0777);
    EXPECT_EQ(ResolveMailScriptPath(Launch(), mailDir), runtime);
    chmod(FProgram.File("sql").c_str(), 0755);
    EXPECT_EQ(ResolveMailScriptPath(Launch(), mailDir), FProgram.File(kShippedMailScript));
}

// A shipped stand-in that reports what it was given shows the file protocol of the launch.
TEST_F(MailerTest, LaunchHandsOverPrivateFilesAndDeletesThem) {
    // The script reads its -Name value argument pairs and writes probe.json into PROBE_DIR. The
    // probe records whether the config file starts with a UTF-8 byte order mark, both parsed
    // files, their modes and the folder's mode, the timeout variable and the result file's name.
    // The script then writes a success result.
    ShipScript(R"(import json, os, sys
a = dict(zip(sys.argv[1::2], sys.argv[2::2]))
raw = open(a["-ConfigPath"], "rb").read()
info = {"bom": raw.startswith(b"\xef\xbb\xbf"), "cfg": json.loads(raw.decode("utf-8-sig")),
        "payload": json.load(open(a["-PayloadPath"], encoding="utf-8-sig")),
        "modes": [oct(os.stat(a[k]).st_mode & 0o777) for k in ("-ConfigPath", "-PayloadPath")],
        "folder": oct(os.stat(os.path.dirname(a["-ConfigPath"])).st_mode & 0o777),
        "timeout": os.environ.get("VAULTRIX_MAIL_TIMEOUT_SECONDS"), "result": os.path.basename(a["-ResultPath"])}
open(os.path.join(os.environ["PROBE_DIR"], "probe.json"), "w").write(json.dumps(info))
open(a["-ResultPath"], "w").write('{"success":true,"message":"Mail gonderildi."}')
)");
    TTempDir probe;
    TScopedEnv probeDir("PROBE_DIR", probe.Path());
    TSMTPReportConfig cfg;
    cfg.Host = "h", cfg.Password = "gizli";
    EXPECT_TRUE(SendReportThroughScript(Launch(), cfg, "Konu Ş", "<p>gövde</p>"));

    TJson info = TJson::parse(ReadAll(probe.File("probe.json")));
    // The config carries a byte order mark and the password, both files are 0600 inside a 0700
    // folder, and the timeout variable holds 60 because the launch left its network timeout at the
    // default.
    EXPECT_TRUE(info["bom"].get<bool>());
    EXPECT_EQ(info["cfg"]["password"], "gizli");
    EXPECT_EQ(info["payload"]["subject"], "Konu Ş");
    EXPECT_EQ(info["payload"]["body"], "<p>gövde</p>");
    EXPECT_EQ(info["modes"], TJson::parse(R"(["0o600","0o600"])"));
    EXPECT_EQ(info["folder"], "0o700");
    EXPECT_EQ(info["timeout"], "60");
    std::string result = info["result"];
    // The result file is named result_, then 11 more characters, then .json; only the length is
    // checked.
    EXPECT_EQ(result.size(), std::string("result_.json").size() + 11);
    // The config, payload and result files are all deleted. No runtime script was written either,
    // because the shipped script was used.
    EXPECT_TRUE(FilesIn(MailDir()).empty());
    // The text of the result file is logged as it is.
    EXPECT_NE(
        Log().find("[INFO ] Mail raporu gonderildi: {\"success\":true,\"message\":\"Mail gonderildi.\"}"),
        std::string::npos);
}

TEST_F(MailerTest, ScriptOutcomesReachTheLog) {
    struct TCase {
        const char* Script;
        bool Sent;
        const char* Line;
    };
    // Exit 0 without a result file counts as sent and logs a fixed text. A nonzero exit without a
    // result file logs the exit code. When a result file exists, its JSON is the logged text and
    // its success false means not sent.
    std::vector<TCase> cases = {
        {"import sys\nsys.exit(0)\n", true, "[INFO ] Mail raporu gonderildi: Mail raporu gonderildi."},
        {"import sys\nsys.exit(3)\n", false, "[WARN ] Mail raporu gonderilemedi: Python cikis kodu: 3"},
        {"import sys\na = dict(zip(sys.argv[1::2], sys.argv[2::2]))\n"
         "open(a['-ResultPath'], 'w').write('{\"success\":false,\"message\":\"SMTP hatasi "
         "550\"}')\nsys.exit(1)\n",
         false, "[WARN ] Mail raporu gonderilemedi: {\"success\":false,\"message\":\"SMTP hatasi 550\"}"},
    };
    for (const TCase& tc : cases) {
        // Each case overwrites the shipped script before it sends.
        ShipScript(tc.Script);
        EXPECT_EQ(SendReportThroughScript(Launch(), TSMTPReportConfig(), "s", "b"), tc.Sent) << tc.Script;
        EXPECT_NE(Log().find(tc.Line), std::string::npos) << tc.Line;
        EXPECT_TRUE(FilesIn(MailDir()).empty());
    }
}

TEST_F(MailerTest, MissingInterpreterIsLoggedAndFilesDeleted) {
    TMailScriptLaunch l = Launch();
    // A missing interpreter makes the launch fail with an EVaultrixError. The error is logged with
    // its type, and the send returns false.
    l.Interpreter = FProgram.File("yok/python3");
    EXPECT_FALSE(SendReportThroughScript(l, TSMTPReportConfig(), "s", "b"));
    EXPECT_NE(
        Log().find(
            "[ERROR] Mail raporu gonderme hatasi | EVaultrixError: Mail raporu icin Python baslatilamadi: "),
        std::string::npos);
    std::vector<std::string> left = FilesIn(MailDir());
    // Only the runtime script remains: the per-send files are removed even when Python cannot
    // start.
    EXPECT_EQ(left, std::vector<std::string>{kRuntimeMailScript});
}

TEST_F(MailerTest, FailedRunMailsHtmlReportWithBlindCopy) {
    TMailTestServer server({"--smtp"});
    TMailSettingsStore store = StoreFor(server.SmtpPort);
    TBackupPlan plan = SqlPlan();
    // The plan repeats the admin default address in upper case, which the merge drops.
    plan.ReportEmailAddresses = "DESTEK@nubiscor.test, musteri@firma.test";
    TDateTime start = EncodeDateTime(2026, 3, 7, 1, 0, 0);
    SendPlanReport(store, Launch(), plan, false, "Yedek alinamadi: <disk dolu>\r\nikinci",
                   IncSecond(start, 65), start, "");

    auto mails = server.Messages();
    ASSERT_EQ(mails.size(), 1u);
    // The envelope holds the admin default first, lowercased, then the plan address, then the copy
    // address. The copy address appears in no header.
    EXPECT_EQ(mails[0].Recipients, (std::vector<std::string>{"destek@nubiscor.test", "musteri@firma.test",
                                                             "izleme@nubiscor.test"}));
    // The To header joins the addresses with a comma and a space.
    EXPECT_EQ(mails[0].To, "destek@nubiscor.test, musteri@firma.test");
    EXPECT_FALSE(mails[0].HasBccHeader);
    EXPECT_EQ(mails[0].From, "Nubiscor Rapor <rapor@nubiscor.test>");
    EXPECT_EQ(mails[0].Subject, BuildReportSubject(plan, false));
    // The transport ends the body with a line break of its own.
    EXPECT_EQ(TrimRight(mails[0].Body), BuildReportHtml(plan, false, "Yedek alinamadi: <disk dolu>\r\nikinci",
                                                        IncSecond(start, 65), start, ""));
    EXPECT_NE(mails[0].Body.find("Hata Mesaji"), std::string::npos);
    EXPECT_NE(Log().find("[INFO ] Mail gonderimi ozel SMTP tanimiyla yapilacak (admin: 127.0.0.1)."),
              std::string::npos);
    EXPECT_NE(
        Log().find("[INFO ] Mail raporu gonderildi: {\"success\":true,\"message\":\"Mail gonderildi.\"}"),
        std::string::npos);
    // The mail was sent by the built-in runtime script, which stays in the folder.
    EXPECT_EQ(FilesIn(MailDir()), std::vector<std::string>{kRuntimeMailScript});
}

TEST_F(MailerTest, SuccessfulRunWithoutPlanRecipientsSendsNothing) {
    TMailTestServer server({"--smtp"});
    TMailSettingsStore store = StoreFor(server.SmtpPort);
    // A successful run with no plan addresses stops before any file is written, so the mail folder
    // is not created.
    SendPlanReport(store, Launch(), SqlPlan(), true, "Tamam", Now(), Now(), "");
    EXPECT_TRUE(server.Messages().empty());
    EXPECT_NE(Log().find("Mail raporu atlandi; basarili yedek icin plan mail adresi tanimli degil"),
              std::string::npos);
    EXPECT_FALSE(DirectoryExists(MailDir()));
}

// Every node reads as null, so no settings exist at all. The send then writes no log line, creates
// no folder and sends no mail.
TEST_F(MailerTest, NotConfiguredSendsNothingAndLogsNothing) {
    TMailSettingsStore::TOptions o;
    o.ReadNode = [](const std::string&, std::string& answer, std::string&) { return answer = "null", true; };
    o.ReadDealer = [](std::string&) { return false; };
    o.Clock = [] { return Now(); };
    o.Defaults = BuiltInReportMailConfig();
    TMailSettingsStore store(o);
    std::string before = Log();
    SendPlanReport(store, Launch(), SqlPlan(), false, "x", Now(), Now(), "");
    EXPECT_EQ(Log(), before);
    EXPECT_FALSE(DirectoryExists(MailDir()));
}

// The server accepts connections but never answers. The network timeout of 60 s is above the 2000
// ms script bound, so only the bound can end the run, and it must do so within 10 s.
TEST_F(MailerTest, SilentServerIsCutOffAtTheScriptBound) {
    TMailTestServer server({"--silent"});
    TMailScriptLaunch l = Launch();
    l.NetworkTimeoutSeconds = 60;
    l.ScriptTimeoutMs = 2000;
    TSMTPReportConfig cfg = BuiltInReportMailConfig();
    cfg.Host = "127.0.0.1", cfg.Port = server.SilentPort, cfg.PopBeforeSmtp = false;
    cfg.FromAddress = "f@x.test", cfg.ToAddresses = "t@x.test";
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SendReportThroughScript(l, cfg, "s", "b"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The 2000 ms bound is logged as 2 seconds.
    EXPECT_NE(
        Log().find("[WARN ] Mail raporu gonderilemedi: Mail scripti 2 saniye icinde bitmedi; durduruldu"),
        std::string::npos);
    // The killed run still leaves only the runtime script behind.
    EXPECT_EQ(FilesIn(MailDir()), std::vector<std::string>{kRuntimeMailScript});
}
