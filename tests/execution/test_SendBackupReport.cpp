// The mail script's contract, run against the shipped sql/SendBackupReport.py and against the
// built-in copy the programs write when the shipped file is missing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "execution/uMailScriptText.h"
#include "platform/uJson.h"
#include "platform/uTextUtils.h"
#include "support/TestSupport.h"
#include "test_SendBackupReportServer.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

struct TScriptRun {
    int ExitCode = -1;
    std::string Result; // the result file, empty when none
    mode_t ResultMode = 0;
    double Seconds = 0;
};

// Runs python3 on the script with the three files; extraEnv entries are "NAME=value".
TScriptRun RunScript(const std::string& script, const TTempDir& dir, const TJson& config,
                     const TJson& payload, const std::vector<std::string>& extraEnv) {
    // Each file starts with the UTF-8 byte order mark before the compact JSON, so the script must
    // skip a leading BOM before it parses the configuration and the payload.
    WriteAll(dir.File("smtp.json"), "\xEF\xBB\xBF" + ToCompactAsciiJson(config));
    WriteAll(dir.File("payload.json"), "\xEF\xBB\xBF" + ToCompactAsciiJson(payload));
    // Only the three paths are passed on the command line, and result.json is never created here,
    // so its presence and its 0600 mode afterwards come from the script alone.
    std::vector<std::string> args = {"python3",      script,
                                     "-ConfigPath",  dir.File("smtp.json"),
                                     "-PayloadPath", dir.File("payload.json"),
                                     "-ResultPath",  dir.File("result.json")};
    // A name given here replaces the inherited one: with both, OpenSSL would read the first
    // (say the machine's SSL_CERT_FILE) and Python the last.
    const auto given = [&](const std::string& entry) {
        // The name keeps its '=', so "SSL_CERT_FILE=" does not match an inherited
        // "SSL_CERT_FILE_X=…". For an inherited entry with no '=', find gives npos, npos + 1 wraps
        // to 0, and the name is empty; every extra entry starts with an empty name, so such an
        // entry is dropped whenever extraEnv is not empty.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        return std::any_of(extraEnv.begin(), extraEnv.end(),
                           [&](const std::string& extra) { return extra.rfind(name, 0) == 0; });
    };
    // Inherited variables come first, minus the names given in extraEnv, and the extra entries are
    // appended after them, so each given name appears exactly once in the child's environment.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!given(*e))
            env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // The char pointers point into args and env, which must stay alive and unchanged until
    // posix_spawnp returns. The trailing nullptr ends each array as the exec interface requires.
    std::vector<char*> cargs, cenv;
    for (auto& a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    for (auto& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);

    // The clock starts before the spawn, so Seconds includes the interpreter's start-up as well as
    // the script's own time bound.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    TScriptRun run;
    // posix_spawnp searches PATH for python3. If the spawn fails, run keeps ExitCode -1 and an
    // empty Result, and the table test then fails on the JSON assertion.
    if (posix_spawnp(&pid, "python3", nullptr, nullptr, cargs.data(), cenv.data()) != 0)
        return run;
    int status = 0;
    // This wait has no limit of its own; only the script's time bound keeps a silent-server case
    // from hanging the test.
    waitpid(pid, &status, 0);
    run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child ended by a signal is reported as -1, which matches neither the 0 nor the 1 the table
    // expects.
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    struct stat st {};
    // The stat call separates a missing result file, which leaves Result empty and ResultMode 0,
    // from a result file that exists but is empty.
    if (stat(dir.File("result.json").c_str(), &st) == 0) {
        run.Result = ReadAll(dir.File("result.json"));
        run.ResultMode = st.st_mode & 0777;
    }
    return run;
}

// This is a plain configuration with no credentials that points at the local SMTP port. Each
// case's Setup changes only the fields it is about, and the POP3 fields matter only once
// popBeforeSmtp is switched on.
TJson BaseConfig(int smtpPort) {
    TJson c = TJson::object();
    c["host"] = "127.0.0.1";
    c["port"] = smtpPort;
    c["useSSL"] = false;
    c["userName"] = "";
    c["password"] = "";
    c["fromAddress"] = "rapor@nubiscor.test";
    c["fromName"] = "Nubiscor Yedekleme";
    c["toAddresses"] = "a@musteri.test";
    c["bccAddresses"] = "";
    c["popBeforeSmtp"] = false;
    c["pop3Host"] = "127.0.0.1";
    c["pop3Port"] = 110;
    return c;
}

// The body mixes non-ASCII letters with an HTML entity, so the first case can check that it
// arrives byte for byte, with one newline added at the end.
const char* kHtml = "<!doctype html><html><body><p>Yedek tamamlandı: çğıöşü ÇĞİÖŞÜ &#10003;</p>"
                    "<div style=\"color:#16a34a;\">Başarılı</div></body></html>";

TJson Payload() {
    TJson p = TJson::object();
    p["subject"] = "[BAŞARILI] Nubiscor - Gece Yedeği";
    p["body"] = kHtml;
    p["isHtml"] = true;
    return p;
}

// Server holds the helper's arguments, and Setup runs only after the server is up, so it can use
// the ports the server reports. MessageStart is checked as a prefix of the result message. Check
// is skipped when it is null.
struct TCase {
    const char* Name;
    std::vector<std::string> Server;
    std::function<void(TJson& config, const TMailTestServer& server)> Setup;
    bool Success;
    const char* MessageStart; // of the result's message
    std::function<void(const TMailTestServer& server)> Check;
};

std::vector<TCase> Cases() {
    return {
        {"plain SMTP, recipients split and blind copy kept out of the headers",
         {"--smtp"},
         [](TJson& c, auto&) {
             // The To value has a leading space, an empty entry between ';;' and a trailing ','.
             // All three must be dropped: the envelope gets the two addresses plus the blind copy,
             // and the To header gets only the two addresses.
             c["toAddresses"] = " a@musteri.test;; b@musteri.test , ";
             c["bccAddresses"] = "izleme@nubiscor.test";
         },
         true,
         "Mail gonderildi.",
         [](const TMailTestServer& s) {
             auto mails = s.Messages();
             ASSERT_EQ(mails.size(), 1u);
             const auto& m = mails[0];
             EXPECT_EQ(m.Recipients, (std::vector<std::string>{"a@musteri.test", "b@musteri.test",
                                                               "izleme@nubiscor.test"}));
             EXPECT_EQ(m.To, "a@musteri.test, b@musteri.test");
             // The blind-copy address reaches the envelope recipients only; no Bcc header may be
             // written.
             EXPECT_FALSE(m.HasBccHeader);
             EXPECT_EQ(m.MailFrom, "rapor@nubiscor.test");
             EXPECT_EQ(m.From, "Nubiscor Yedekleme <rapor@nubiscor.test>");
             EXPECT_EQ(m.Subject, "[BAŞARILI] Nubiscor - Gece Yedeği");
             EXPECT_EQ(m.ContentType, "text/html");
             EXPECT_EQ(m.Charset, "utf-8");
             EXPECT_EQ(m.Body, std::string(kHtml) + "\n");
             EXPECT_EQ(m.AuthUser, "");
         }},
        {"STARTTLS with authentication",
         {"--smtp", "--tls", "--auth", "rapor:gizli\"sifre"},
         [](TJson& c, auto&) {
             c["useSSL"] = true;
             c["userName"] = "rapor";
             // The password contains a double quote. Login must still succeed, and the table test
             // checks that no result message ever contains a double quote.
             c["password"] = "gizli\"sifre";
         },
         true,
         "Mail gonderildi.",
         [](const TMailTestServer& s) {
             auto mails = s.Messages();
             ASSERT_EQ(mails.size(), 1u);
             EXPECT_TRUE(mails[0].Tls);
             EXPECT_EQ(mails[0].AuthUser, "rapor");
             EXPECT_EQ(mails[0].Body, std::string(kHtml) + "\n");
         }},
        {"wrong password is refused",
         {"--smtp", "--tls", "--auth", "rapor:gizli"},
         [](TJson& c, auto&) {
             c["useSSL"] = true;
             c["userName"] = "rapor";
             c["password"] = "yanlis";
         },
         false,
         "SMTP hatasi 535",
         [](const TMailTestServer& s) { EXPECT_TRUE(s.Messages().empty()); }},
        {"STARTTLS offered: the password goes inside it even without useSSL",
         {"--smtp", "--tls", "--auth", "rapor:gizli"},
         [](TJson& c, auto&) {
             // useSSL stays false from BaseConfig, yet the case expects Tls to be true. Whenever
             // credentials are sent and the server offers STARTTLS, the script must upgrade the
             // connection first.
             c["userName"] = "rapor";
             c["password"] = "gizli";
         },
         true,
         "Mail gonderildi.",
         [](const TMailTestServer& s) {
             auto mails = s.Messages();
             ASSERT_EQ(mails.size(), 1u);
             EXPECT_TRUE(mails[0].Tls);
             EXPECT_EQ(mails[0].AuthUser, "rapor");
         }},
        {"SMTP server without STARTTLS never gets the password",
         {"--rawsmtp", "no-tls"},
         [](TJson& c, const TMailTestServer& s) {
             // This server answers EHLO but offers no STARTTLS. Its log must show EHLO, but no
             // AUTH, no MAIL FROM and no password text, so the script stops before sending
             // anything else.
             c["port"] = s.RawSmtpPort;
             c["userName"] = "rapor";
             c["password"] = "smtp-gizli";
         },
         false,
         "SMTP sunucusu sifreli baglanti (STARTTLS) sunmuyor; sifre acik baglantida gonderilmedi.",
         [](const TMailTestServer& s) {
             // The log is lower-cased first, so the searches ignore the letter case the client
             // used for its commands.
             const std::string log = AsciiLower(s.RawSmtpLog());
             EXPECT_NE(log.find("ehlo"), std::string::npos) << log;
             EXPECT_EQ(log.find("auth"), std::string::npos) << log;
             EXPECT_EQ(log.find("mail from"), std::string::npos) << log;
             EXPECT_EQ(log.find("smtp-gizli"), std::string::npos) << log;
         }},
        {"SMTP STARTTLS offered then refused: no fall-back to clear text",
         {"--rawsmtp", "tls-refused"},
         [](TJson& c, const TMailTestServer& s) {
             c["port"] = s.RawSmtpPort;
             c["userName"] = "rapor";
             c["password"] = "smtp-gizli";
         },
         false,
         "SMTP hatasi 454",
         [](const TMailTestServer& s) {
             const std::string log = AsciiLower(s.RawSmtpLog());
             EXPECT_NE(log.find("starttls"), std::string::npos) << log;
             // The server offers STARTTLS and then refuses it with reply 454. The expected message
             // starts with that code, and the log must show no AUTH afterwards.
             EXPECT_EQ(log.find("auth"), std::string::npos) << log;
         }},
        {"blank user name sends without credentials",
         {"--smtp"},
         [](TJson& c, auto&) {
             // A user name made only of spaces counts as no user name. The mail is sent, and the
             // password "p" is never used.
             c["userName"] = "   ";
             c["password"] = "p";
         },
         true,
         "Mail gonderildi.",
         [](const TMailTestServer& s) { EXPECT_EQ(s.Messages().size(), 1u); }},
        {"POP3 log-in before SMTP, inside STLS",
         {"--smtp", "--pop3", "ok"},
         [](TJson& c, const TMailTestServer& s) {
             c["popBeforeSmtp"] = true;
             c["pop3Port"] = s.Pop3Port;
             c["userName"] = " ";
             c["password"] = "p3";
         },
         true,
         "Mail gonderildi.",
         [](const TMailTestServer& s) {
             // After STLS, every line is logged with a tls prefix. "USER" is followed by two
             // spaces: the separator, then the one-space name sent unchanged. So on this path the
             // name is not trimmed, unlike the blank SMTP user above.
             EXPECT_EQ(s.Pop3Log(), "CAPA\nSTLS\ntls USER  \ntls PASS p3\ntls QUIT\n");
             EXPECT_EQ(s.Messages().size(), 1u);
         }},
        {"POP3 server without STLS never gets the password",
         {"--smtp", "--pop3", "plain"},
         [](TJson& c, const TMailTestServer& s) {
             c["popBeforeSmtp"] = true;
             c["pop3Port"] = s.Pop3Port;
             c["userName"] = "u";
             c["password"] = "pop-gizli";
         },
         false,
         "POP3 sunucusu sifreli baglanti (STLS) sunmuyor; sifre acik baglantida gonderilmedi.",
         [](const TMailTestServer& s) {
             // The log stops at CAPA: the script saw no STLS in the capability list and quit
             // before USER.
             EXPECT_EQ(s.Pop3Log(), "CAPA\n");
             EXPECT_TRUE(s.Messages().empty());
         }},
        {"POP3 server without CAPA never gets the password",
         {"--smtp", "--pop3", "no-capa"},
         [](TJson& c, const TMailTestServer& s) {
             c["popBeforeSmtp"] = true;
             c["pop3Port"] = s.Pop3Port;
             // The user name stays empty from BaseConfig and only a password is set; the script is
             // still expected to stop right after CAPA.
             c["password"] = "pop-gizli";
         },
         false,
         "POP3 sunucusu sifreli baglanti (STLS) sunmuyor",
         [](const TMailTestServer& s) { EXPECT_EQ(s.Pop3Log(), "CAPA\n"); }},
        {"POP3 STLS offered then refused: no fall-back to clear text",
         {"--smtp", "--pop3", "stls-refused"},
         [](TJson& c, const TMailTestServer& s) {
             c["popBeforeSmtp"] = true;
             c["pop3Port"] = s.Pop3Port;
             // The server advertises STLS but answers the command with -ERR. The log ends at STLS,
             // and the server's reply is carried into the message.
             c["useSSL"] = true;
             c["password"] = "pop-gizli";
         },
         false,
         "POP3 yaniti basarisiz: -ERR TLS not available",
         [](const TMailTestServer& s) { EXPECT_EQ(s.Pop3Log(), "CAPA\nSTLS\n"); }},
        {"POP3 greeting refused",
         {"--smtp", "--pop3", "bad-greeting"},
         [](TJson& c, const TMailTestServer& s) {
             c["popBeforeSmtp"] = true;
             c["pop3Port"] = s.Pop3Port;
         },
         false,
         "POP3 giris yaniti basarisiz: -ERR server busy",
         [](const TMailTestServer& s) { EXPECT_TRUE(s.Messages().empty()); }},
        {"POP3 password refused, double quotes become single quotes",
         {"--smtp", "--pop3", "reject-pass"},
         [](TJson& c, const TMailTestServer& s) {
             c["popBeforeSmtp"] = true;
             c["pop3Port"] = s.Pop3Port;
             // Only the user name is set and the server refuses PASS. The server's reply contains
             // double quotes, and the expected prefix shows them as single quotes, as the rule
             // checked on every message requires.
             c["userName"] = "u";
         },
         false,
         "POP3 yaniti basarisiz: -ERR 'invalid' password",
         [](const TMailTestServer& s) { EXPECT_TRUE(s.Messages().empty()); }},
        {"POP3 connection closed where an answer is due",
         {"--smtp", "--pop3", "close"},
         [](TJson& c, const TMailTestServer& s) {
             c["popBeforeSmtp"] = true;
             // Check is null here and in both silent cases, so only the exit code, the result JSON
             // and the message prefix are checked.
             c["pop3Port"] = s.Pop3Port;
         },
         false,
         "POP3 sunucusu yanit vermedi.",
         nullptr},
        {"silent POP3 server ends at the step bound",
         {"--smtp", "--pop3", "silent"},
         [](TJson& c, const TMailTestServer& s) {
             c["popBeforeSmtp"] = true;
             // The expected text names 2 seconds, the same value the table test passes as
             // VAULTRIX_MAIL_TIMEOUT_SECONDS, so the two must change together.
             c["pop3Port"] = s.Pop3Port;
         },
         false,
         "POP3 sunucusu 2 saniye icinde yanit vermedi.",
         nullptr},
        {"silent SMTP server ends at the step bound",
         {"--silent"},
         [](TJson& c, const TMailTestServer& s) { c["port"] = s.SilentPort; },
         false,
         "SMTP sunucusu 2 saniye icinde yanit vermedi",
         nullptr},
        {"no recipients at all",
         {"--smtp"},
         [](TJson& c, auto&) { c["toAddresses"] = " ; , "; },
         false,
         "Alici mail adresi yok.",
         [](const TMailTestServer& s) { EXPECT_TRUE(s.Messages().empty()); }},
    };
}

// The two copies of one contract: the shipped file and the built-in text as the programs write it.
class MailScriptContract : public ::testing::TestWithParam<bool> {
protected:
    // false selects the shipped file in the source tree. true first writes the built-in text into
    // this fixture's own folder, so the runtime copy is removed together with FScriptDir.
    std::string ScriptPath() {
        if (!GetParam())
            return SourcePath("sql/SendBackupReport.py");
        WriteAll(FScriptDir.File("SendBackupReport.runtime.py"), std::string(BuiltInMailScriptText()));
        return FScriptDir.File("SendBackupReport.runtime.py");
    }
    TTempDir FScriptDir;
};

} // namespace

TEST_P(MailScriptContract, CasesTable) {
    std::string script = ScriptPath();
    // All cases run inside one test, and SCOPED_TRACE tags each failure with the name of the case
    // that produced it.
    for (const TCase& tc : Cases()) {
        SCOPED_TRACE(tc.Name);
        // Each case gets a fresh server and a fresh folder, so messages and logs from one case
        // never reach the Check of the next.
        TMailTestServer server(tc.Server);
        TTempDir dir;
        TJson config = BaseConfig(server.SmtpPort);
        tc.Setup(config, server);
        // These two entries replace any inherited variables of the same names. SSL_CERT_FILE
        // points at the certificate the server keeps in its folder, so TLS to the loopback server
        // can be verified.
        TScriptRun run = RunScript(script, dir, config, Payload(),
                                   {"VAULTRIX_MAIL_TIMEOUT_SECONDS=2", "SSL_CERT_FILE=" + server.CertFile()});
        // The exit code must be 0 on success and 1 on every failure case. A failed spawn or a
        // signal gives -1 and fails both.
        EXPECT_EQ(run.ExitCode, tc.Success ? 0 : 1);
        auto result = TryParseJson(run.Result);
        // The ASSERT ends the whole loop at the first case without a result object, so the later
        // cases do not run.
        ASSERT_TRUE(result && result->is_object()) << run.Result;
        EXPECT_EQ((*result)["success"], tc.Success);
        std::string message = (*result)["message"];
        // rfind with a start position of 0 matches only at the beginning, so this checks a prefix.
        EXPECT_EQ(message.rfind(tc.MessageStart, 0), 0u) << message;
        EXPECT_EQ(message.find('"'), std::string::npos);
        // Every case, failures included, must leave the result file readable and writable by its
        // owner only.
        EXPECT_EQ(run.ResultMode, 0600u);
        EXPECT_LT(run.Seconds, 15.0);
        if (tc.Check)
            tc.Check(server);
    }
}

INSTANTIATE_TEST_SUITE_P(ShippedAndBuiltIn, MailScriptContract, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BuiltInCopy" : "ShippedScript"; });

// This is a byte-for-byte comparison, so an edit to one copy fails here even if both copies still
// pass the contract table.
TEST(MailScriptText, BuiltInCopyIsTheShippedScript) {
    EXPECT_EQ(std::string(BuiltInMailScriptText()), ReadAll(SourcePath("sql/SendBackupReport.py")));
}
