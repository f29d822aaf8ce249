/*
 * Builds and sends the report mail that follows a plan run. SendPlanReport takes the SMTP settings
 * from a TMailSettingsStore, picks recipients with ApplyReportRecipients, and renders the subject
 * and HTML body. It then hands them to SendReportThroughScript, which writes the settings and the
 * message as two JSON files into a per-run folder. It runs the Python mail script on them under a
 * time limit and logs the third JSON file the script writes back. The HTML helpers leave escaping
 * to their callers, and the TMailFiles guard removes the three files on every way out of the send.
 */
#include "execution/uBackupReportMailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "execution/uMailScriptText.h"
#include "foundation/uLogger.h"
#include "platform/uAtomicFile.h"
#include "platform/uCrypto.h"
#include "platform/uErrors.h"
#include "platform/uJson.h"
#include "platform/uPlatform.h"
#include "platform/uProcess.h"
#include "platform/uTextUtils.h"
#include "platform/uWorkFolder.h"

namespace vaultrix {

namespace {

// Put before the text of each file that WriteNewPrivateFile writes.
constexpr const char* kUtf8Bom = "\xEF\xBB\xBF";

// Only a script nobody else could have changed is run (the service runs it as root).
bool IsTrustedScript(const std::string& path) {
    std::string error;
    if (IsTrustedExecutable(path, error))
        return true;
    // A missing file gets no warning; only an existing script that IsTrustedExecutable rejects is
    // logged, with its reason.
    if (FileExists(path))
        LogWarnFmt("Mail scripti guvenli degil, kullanilmadi: %s", error.c_str());
    return false;
}

// The settings file holds the SMTP password in clear: created new (never through an existing
// file or link) with mode 0600.
void WriteNewPrivateFile(const std::string& path, const std::string& text) {
    // O_EXCL makes the call fail when the path already exists, and O_NOFOLLOW makes it fail when
    // the path is a symbolic link, so the text never goes into a file prepared by someone else.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw EVaultrixError(
            Format("Mail dosyasi olusturulamadi: %s (%s)", path.c_str(), std::strerror(errno)));
    std::string bytes = kUtf8Bom + text;
    const char* p = bytes.data();
    size_t left = bytes.size();
    // write may store fewer bytes than asked, so the loop advances p and left until every byte is
    // written, and it retries a call interrupted by EINTR.
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero return also counts as an error, so the loop cannot spin without progress. errno
        // is saved before close and unlink can overwrite it, and the partly written file is
        // removed before the raise.
        if (n <= 0) {
            int err = errno;
            close(fd);
            unlink(path.c_str());
            throw EVaultrixError(
                Format("Mail dosyasi yazilamadi: %s (%s)", path.c_str(), std::strerror(err)));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    close(fd);
}

// The three files of one report, deleted whatever happens.
struct TMailFiles {
    std::string Config, Payload, Result;
    ~TMailFiles() {
        for (const std::string* f : {&Config, &Payload, &Result})
            if (!f->empty())
                unlink(f->c_str());
    }
};

// A time-out is checked first, so it is reported as one even if Stopped or Signal is also set.
// With the default ScriptTimeoutMs of 300000, the message names 300 seconds.
std::string DescribeScriptEnd(const TProcessResult& r, const TMailScriptLaunch& launch) {
    if (r.TimedOut)
        return Format(
            "Mail scripti %lld saniye icinde bitmedi; durduruldu (SMTP/POP3 sunucusu yanit vermiyor).",
            launch.ScriptTimeoutMs / 1000);
    if (r.Stopped)
        return "Mail scripti durdurma istegi nedeniyle sonlandirildi.";
    if (r.Signal != 0)
        return Format("Mail scripti %d sinyaliyle sonlandi.", r.Signal);
    return Format("Python cikis kodu: %d", r.ExitCode);
}

} // namespace

// Only the two folders are filled in; Interpreter and both time limits keep the defaults declared
// in TMailScriptLaunch.
TMailScriptLaunch DefaultMailScriptLaunch() {
    TMailScriptLaunch l;
    l.ProgramDir = GetProgramDir();
    l.TempDir = GetTempDir();
    return l;
}

// The inner error is replaced by one that names the folder path that could not be prepared.
std::string MailTempFolder(const std::string& tempDir) {
    try {
        return EnsurePrivateFolderIn(tempDir, kMailTempFolderName);
    } catch (const EVaultrixError&) {
        throw EVaultrixError("Mail icin gecici klasor olusturulamadi: " +
                             JoinPath(tempDir, kMailTempFolderName));
    }
}

std::string ResolveMailScriptPath(const TMailScriptLaunch& launch, const std::string& mailFolder) {
    if (!launch.ProgramDir.empty()) {
        std::string path = JoinPath(launch.ProgramDir, kShippedMailScript);
        if (IsTrustedScript(path))
            return path;
    }
    std::string runtime = JoinPath(mailFolder, kRuntimeMailScript);
    std::string current;
    std::string_view builtIn = BuiltInMailScriptText();
    // The runtime copy is rewritten when it is missing, differs from the built-in text, or fails
    // IsTrustedScript. A copy changed in the temporary folder is therefore replaced before it is
    // run.
    if (!ReadFileBytes(runtime, current) || current != builtIn || !IsTrustedScript(runtime))
        WriteFileAtomic(runtime, builtIn, TFileSecrecy::Public);
    // Logged on every call that falls back, even when the copy on disk was already current.
    LogWarnFmt("Mail scripti uygulama klasorunde bulunamadi. Gecici script kullaniliyor: %s",
               runtime.c_str());
    return runtime;
}

bool SendReportThroughScript(const TMailScriptLaunch& launch, const TSMTPReportConfig& config,
                             const std::string& subject, const std::string& htmlBody) {
    // Outside the try below, so a folder that cannot be prepared raises to the caller.
    std::string folder = MailTempFolder(launch.TempDir);
    // The files in a locked run folder of their own: a kill leaves the SMTP password only until
    // the next start of a program.
    const TPrivateRunFolder run(launch.TempDir, kMailTempFolderName);
    std::string token = RandomToken11();
    // Declared after run, so its destructor unlinks the files before run is destroyed.
    TMailFiles files;
    files.Config = JoinPath(run.Path(), "smtp_" + token + ".json");
    // Both writes stay outside the try: a file that cannot be written raises, while every later
    // failure only becomes a log line and false.
    WriteNewPrivateFile(files.Config, BuildMailConfigJson(config));
    files.Payload = JoinPath(run.Path(), "payload_" + token + ".json");
    WriteNewPrivateFile(files.Payload, BuildMailPayloadJson(subject, htmlBody));
    // Only the name is made here; the script is expected to write this file, and the guard removes
    // it either way.
    files.Result = JoinPath(run.Path(), "result_" + token + ".json");

    try {
        TProcessOptions opt;
        // ResolveMailScriptPath runs inside the try, so a failure to write the runtime copy is
        // logged instead of raised.
        opt.Args = {launch.Interpreter, ResolveMailScriptPath(launch, folder),
                    "-ConfigPath",      files.Config,
                    "-PayloadPath",     files.Payload,
                    "-ResultPath",      files.Result};
        // NetworkTimeoutSeconds bounds each network step inside the script, while TimeLimitMs
        // bounds the whole process from outside.
        opt.ExtraEnv = {{"VAULTRIX_MAIL_TIMEOUT_SECONDS", std::to_string(launch.NetworkTimeoutSeconds)}};
        opt.TimeLimitMs = launch.ScriptTimeoutMs;
        TProcessResult r = RunProcess(opt);
        if (!r.Started)
            throw EVaultrixError("Mail raporu icin Python baslatilamadi: " + r.StartError);
        std::string resultText;
        // Read whatever the exit status; a missing file just leaves haveResult false.
        bool haveResult = ReadFileBytes(files.Result, resultText);
        if (r.Succeeded()) {
            LogInfoFmt("Mail raporu gonderildi: %s",
                       haveResult ? resultText.c_str() : "Mail raporu gonderildi.");
            return true;
        }
        // A script ended by us may have left no result or an old one; its reason is ours then.
        bool ownReason = r.TimedOut || r.Stopped || r.Signal != 0 || !haveResult;
        // Example: a script killed at the time limit logs DescribeScriptEnd's time-out text even
        // if a result file exists. A script that exits with an error and leaves a result file logs
        // that file's text.
        LogWarnFmt("Mail raporu gonderilemedi: %s",
                   ownReason ? DescribeScriptEnd(r, launch).c_str() : resultText.c_str());
    } catch (const std::exception& e) {
        // Any std::exception from the launch or the result handling ends here; the caller sees
        // only false.
        LogException("Mail raporu gonderme hatasi", e);
    }
    return false;
}

// cfg is changed in place. On failure the configured list comes first in the merge, so its order
// is kept and the plan adds only new addresses.
bool ApplyReportRecipients(TSMTPReportConfig& cfg, const TBackupPlan& plan, bool success,
                           const std::string& failureCopyAddress) {
    std::string planList = Trim(plan.ReportEmailAddresses);
    if (success) {
        if (planList.empty()) {
            LogInfoFmt("Mail raporu atlandi; basarili yedek icin plan mail adresi tanimli degil: %s",
                       plan.Name.c_str());
            return false;
        }
        cfg.ToAddresses = planList;
    } else {
        cfg.ToAddresses = BuildRecipientList(cfg.ToAddresses, plan.ReportEmailAddresses);
        // Bcc is replaced, not merged, and the failure copy address may itself be empty.
        cfg.BccAddresses = failureCopyAddress;
    }
    // Example: a failed run with no configured list, no plan list and an empty failure copy
    // arrives here with both fields blank and is skipped.
    if (Trim(cfg.ToAddresses).empty() && Trim(cfg.BccAddresses).empty()) {
        LogWarnFmt("Mail raporu atlandi; alici mail adresi bulunamadi: %s", plan.Name.c_str());
        return false;
    }
    return true;
}

void SendPlanReport(TMailSettingsStore& store, const TMailScriptLaunch& launch, const TBackupPlan& plan,
                    bool success, const std::string& message, TDateTime endTime, TDateTime startTime,
                    const std::string& backupFile) {
    TSMTPReportConfig cfg = store.GetReportMailConfig();
    if (!IsReportMailConfigured(cfg))
        return;
    if (!ApplyReportRecipients(cfg, plan, success, store.FailureCopyAddress()))
        return;
    // The result is dropped because SendReportThroughScript has already logged the outcome.
    SendReportThroughScript(launch, cfg, BuildReportSubject(plan, success),
                            BuildReportHtml(plan, success, message, endTime, startTime, backupFile));
}

void SendPlanReport(const TBackupPlan& plan, bool success, const std::string& message, TDateTime endTime,
                    TDateTime startTime, const std::string& backupFile) {
    // Each call builds a fresh launch description but shares the process-wide store and its cache.
    SendPlanReport(ProcessMailSettingsStore(), DefaultMailScriptLaunch(), plan, success, message, endTime,
                   startTime, backupFile);
}

// Commas count as semicolons, entries are trimmed, blanks are dropped, and an address that
// SameText matches to one already kept is skipped. Example: "a@x; b@x" and "b@x, c@x" give
// "a@x;b@x;c@x".
std::string BuildRecipientList(const std::string& first, const std::string& second) {
    std::vector<std::string> out;
    for (const std::string* list : {&first, &second}) {
        std::string unified = ReplaceAll(*list, ",", ";");
        for (const std::string& item : SplitString(unified, ';')) {
            std::string address = Trim(item);
            if (address.empty())
                continue;
            bool seen = false;
            for (const std::string& have : out)
                seen = seen || SameText(have, address);
            if (!seen)
                out.push_back(address);
        }
    }
    std::string joined;
    for (const std::string& a : out)
        joined += (joined.empty() ? "" : ";") + a;
    return joined;
}

std::string BuildReportSubject(const TBackupPlan& plan, bool success) {
    // The plan name goes in unescaped, since the subject is plain text and not HTML.
    return std::string(success ? "[BAŞARILI] Nubiscor - " : "[HATALI] Nubiscor - ") + plan.Name;
}

std::string HtmlEscape(const std::string& text) {
    // & is replaced first; done later, it would turn the entities made below into &amp;lt; and the
    // like.
    std::string s = ReplaceAll(text, "&", "&amp;");
    s = ReplaceAll(s, "<", "&lt;");
    s = ReplaceAll(s, ">", "&gt;");
    s = ReplaceAll(s, "\"", "&quot;");
    s = ReplaceAll(s, "'", "&#39;");
    // CRLF is handled before a lone LF, so "a\r\nb" becomes "a<br>b" with no stray CR left before
    // the break.
    s = ReplaceAll(s, "\r\n", "<br>");
    // Messages made on this platform break lines with LF alone.
    return ReplaceAll(s, "\n", "<br>");
}

std::string FormatReportDateTime(TDateTime value) {
    // Zero or less means no time was recorded, and it shows as "-".
    if (value <= 0)
        return "-";
    TDateTimeParts p = DecodeDateTime(value);
    return Format("%02d.%02d.%04d %02d:%02d:%02d", p.Day, p.Month, p.Year, p.Hour, p.Minute, p.Second);
}

std::string FormatReportDuration(TDateTime endTime, TDateTime startTime) {
    if (startTime <= 0 || endTime <= 0 || startTime > endTime)
        return "-";
    long long s = SecondsBetween(startTime, endTime);
    // Example: 3725 seconds gives 01:02:05. %.2lld pads to two digits but does not cut, so 100
    // hours shows as 100.
    return Format("%.2lld:%.2lld:%.2lld", s / 3600, (s % 3600) / 60, s % 60);
}

namespace {

// Word and Colour are shared by the heading badge and the status cell; Icon is an HTML character
// reference inserted as it is.
struct TReportLook {
    const char* Word;
    const char* Colour;
    const char* Icon;
};

// content is inserted without escaping, so callers pass text they have already escaped or their
// own markup.
std::string Cell(const char* style, const std::string& content) {
    return std::string("<td style=\"") + style + "\">" + content + "</td>";
}

// planName must arrive already escaped; BuildReportHtml passes it that way.
std::string HeadingTable(const std::string& planName, const TReportLook& look) {
    std::string colour = look.Colour;
    return "<table role=\"presentation\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\"><tr>" +
           Cell("font-size:20px;font-weight:700;color:#111827;padding-bottom:18px;", planName) +
           "<td align=\"right\" style=\"padding-bottom:18px;\">"
           "<span style=\"display:inline-block;border:2px solid " +
           colour + ";color:" + colour +
           ";border-radius:999px;width:30px;height:30px;line-height:28px;text-align:center;font-weight:700;"
           "font-size:18px;\">" +
           look.Icon +
           "</span><span style=\"display:inline-block;margin-left:8px;font-weight:700;color:" + colour +
           ";\">" + look.Word + "</span></td></tr></table>";
}

std::string SummaryTable(const TBackupPlan& plan, const TReportLook& look, TDateTime endTime,
                         TDateTime startTime) {
    const char* head = "padding:11px;border:1px solid #d7e8f1;";
    const char* value = "padding:12px;border:1px solid #e5edf3;";
    std::string statusStyle = std::string(value) + "color:" + look.Colour + ";font-weight:700;";
    std::string html = "<table role=\"presentation\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" "
                       "style=\"border-collapse:collapse;font-size:14px;\">"
                       "<tr style=\"background:#e4f5fb;color:#334155;font-weight:700;\">";
    for (const char* caption : {"Gorev Adi", "Tur", "Baslama Tarihi", "Bitis Tarihi", "Sure", "Durum"})
        html += Cell(head, caption);
    // Name and type are escaped here; the date and duration strings contain only digits, dots,
    // colons, spaces and dashes.
    html += "</tr><tr>" + Cell(value, HtmlEscape(plan.Name)) +
            Cell(value, HtmlEscape(PlanTypeCaption(plan))) + Cell(value, FormatReportDateTime(startTime)) +
            Cell(value, FormatReportDateTime(endTime)) +
            Cell(value, FormatReportDuration(endTime, startTime)) + Cell(statusStyle.c_str(), look.Word) +
            "</tr></table>";
    return html;
}

std::string DetailTable(const TBackupPlan& plan, const std::string& backupFile, const std::string& msg) {
    const char* label = "padding:10px;background:#f8fafc;border:1px solid #e5edf3;font-weight:700;";
    const char* firstLabel =
        "padding:10px;background:#f8fafc;border:1px solid #e5edf3;font-weight:700;width:180px;";
    const char* value = "padding:10px;border:1px solid #e5edf3;";
    // The backup file is escaped here, but msg must arrive already escaped from BuildReportHtml.
    std::string reference = Trim(backupFile).empty() ? "-" : HtmlEscape(backupFile);
    return "<table role=\"presentation\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" "
           "style=\"margin-top:22px;border-collapse:collapse;font-size:14px;\">"
           "<tr>" +
           Cell(firstLabel, "Kaynak") + Cell(value, HtmlEscape(PlanSourceSummary(plan))) + "</tr><tr>" +
           Cell(label, "Yedek Referansi") + Cell(value, reference) + "</tr><tr>" + Cell(label, "Mesaj") +
           Cell(value, msg) + "</tr></table>";
}

} // namespace

std::string BuildReportHtml(const TBackupPlan& plan, bool success, const std::string& message,
                            TDateTime endTime, TDateTime startTime, const std::string& backupFile) {
    // Example: a failed run shows "Basarisiz" in #dc2626 with a cross, both in the badge and in
    // the status cell.
    TReportLook look = success ? TReportLook{"Basarili", "#16a34a", "&#10003;"}
                               : TReportLook{"Basarisiz", "#dc2626", "&#10007;"};
    // Escaped once here and reused by the detail table and the failure box; a blank message
    // becomes "-".
    std::string msg = HtmlEscape(Trim(message).empty() ? std::string("-") : message);
    std::string name = HtmlEscape(plan.Name);

    std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
        "<body style=\"margin:0;padding:0;background:#f3f7fb;font-family:Segoe "
        "UI,Arial,sans-serif;color:#1f2937;\">"
        "<table role=\"presentation\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" "
        "style=\"background:#f3f7fb;padding:28px 0;\"><tr><td align=\"center\">"
        "<table role=\"presentation\" width=\"920\" cellspacing=\"0\" cellpadding=\"0\" "
        "style=\"max-width:920px;background:#ffffff;border:1px solid #d8e4ef;\">"
        "<tr><td align=\"center\" style=\"padding:22px 20px 10px 20px;font-size:34px;font-weight:700;"
        "letter-spacing:.3px;color:#1f76b7;\">korv<span style=\"color:#64748b;\">ane</span></td></tr>"
        "<tr><td style=\"background:#e4f5fb;padding:30px 34px;\">"
        "<div style=\"font-size:14px;color:#475569;margin-bottom:8px;\">Korvane Yedekleme Bildirimi</div>"
        "<div style=\"font-size:28px;font-weight:700;color:#25364a;\">Nubiscor Gorev Raporu</div></td></tr>"
        "<tr><td style=\"padding:34px;\">";
    html += HeadingTable(name, look);
    html += SummaryTable(plan, look, endTime, startTime);
    html += DetailTable(plan, backupFile, msg);
    // Only failed runs repeat the message, in a highlighted box below the tables.
    if (!success)
        html +=
            "<div style=\"margin-top:24px;padding:16px 18px;background:#fff1f2;border-left:4px solid #dc2626;"
            "color:#7f1d1d;\"><div style=\"font-weight:700;margin-bottom:6px;\">Hata Mesaji</div>" +
            msg + "</div>";
    html += "<div style=\"text-align:center;margin-top:34px;\"><span style=\"display:inline-block;"
            "background:#178dbb;color:#ffffff;padding:12px 26px;font-weight:700;\">Nubiscor</span></div>"
            "</td></tr>"
            "<tr><td align=\"center\" style=\"padding:18px;color:#94a3b8;font-size:12px;\">"
            "Bu e-posta otomatik olarak olusturuldu.</td></tr>"
            "</table></td></tr></table></body></html>";
    return html;
}

// Holds every setting the script needs for one send, password included; each key is the name under
// which the script receives that field.
std::string BuildMailConfigJson(const TSMTPReportConfig& c) {
    TJson o = TJson::object();
    o["host"] = c.Host;
    o["port"] = c.Port;
    o["useSSL"] = c.UseSSL;
    o["userName"] = c.UserName;
    o["password"] = c.Password;
    o["fromAddress"] = c.FromAddress;
    o["fromName"] = c.FromName;
    o["toAddresses"] = c.ToAddresses;
    o["bccAddresses"] = c.BccAddresses;
    o["popBeforeSmtp"] = c.PopBeforeSmtp;
    o["pop3Host"] = c.Pop3Host;
    o["pop3Port"] = c.Pop3Port;
    return ToCompactAsciiJson(o);
}

std::string BuildMailPayloadJson(const std::string& subject, const std::string& htmlBody) {
    TJson o = TJson::object();
    o["subject"] = subject;
    o["body"] = htmlBody;
    // Always true, because SendPlanReport passes the output of BuildReportHtml as the body.
    o["isHtml"] = true;
    return ToCompactAsciiJson(o);
}

} // namespace vaultrix
