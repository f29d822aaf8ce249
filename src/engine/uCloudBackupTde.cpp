// The TDE guard of SQL Server backups: the pre-check against the baseline, the check of the new
// backup's header, and the rules that decide how a run with a TDE finding ends.
#include "engine/uCloudBackup.h"
#include "engine/uTdeBaselineStore.h"
#include "foundation/uLogger.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

// Any std::exception from the pre-check is caught here, so a failing query or baseline read does
// not stop the backup. The result is reset and only the reason is kept in InfoText.
// PrecheckConclusive therefore stays unset, and EvaluateBackupHeader takes over the baseline
// check.
void TCloudBackupService::PrecheckTde(const TBackupPlan& plan, TTdeCheckResult& tde) {
    // A pre-check that cannot run never blocks the backup; the header check decides later.
    try {
        RunTdePrecheck(plan, tde);
    } catch (const std::exception& e) {
        LogException("TDE durum kontrolu istisnasi: " + plan.DatabaseName, e);
        // Resetting discards anything RunTdePrecheck had already filled before it threw. A
        // half-set Encrypted or PrecheckConclusive then cannot make ApplyTdeOutcome trust an
        // unfinished result.
        tde = {};
        tde.InfoText = std::string("TDE on kontrolu yapilamadi: ") + e.what();
    }
}

// Runs the script's "tdeStatus" action for the database, and the reply decides among four
// outcomes. A failed or unsupported query leaves the pre-check inconclusive with a reason in
// InfoText. An unencrypted database is conclusive, and the baseline is checked with an empty
// thumbprint. An encrypted database without detail stays inconclusive, which leaves the check to
// the backup header. An encrypted database with a thumbprint is conclusive, and that thumbprint is
// checked.
void TCloudBackupService::RunTdePrecheck(const TBackupPlan& plan, TTdeCheckResult& tde) {
    const std::string& database = plan.DatabaseName;
    TJson payload = TJson::object();
    payload["databaseName"] = database;
    TScriptRunResult result = RunScript(kSqlBackupScript, MSSQLScriptConfig(FConfig), "tdeStatus", payload);
    // Returns before any baseline lookup, so a failed query neither records nor compares a
    // baseline state.
    if (!result.Success) {
        LogWarnFmt("TDE on kontrolu sorgulanamadi (%s): %s", database.c_str(), result.Message.c_str());
        tde.InfoText = "TDE on kontrolu yapilamadi: " + result.Message;
        return;
    }
    const TJson& data = result.Data;
    const std::string tdeError = JsonTextMember(data, "tdeError");
    if (!ResultBool(data, "tdeSupported")) {
        LogWarnFmt("TDE on kontrolu okunamadi (%s): %s", database.c_str(), tdeError.c_str());
        tde.InfoText = "TDE sifreleme durumu on kontrolde okunamadi: " + tdeError;
        return;
    }
    tde.Encrypted = ResultBool(data, "tdeIsEncrypted");
    // The empty thumbprint still goes to the baseline. This lets a database that is now
    // unencrypted be compared with a thumbprint remembered from earlier runs.
    if (!tde.Encrypted) {
        tde.PrecheckConclusive = true;
        EvaluateTdeBaseline(plan, "", "", tde.Anomaly, tde.InfoText, tde.AnomalyText);
        return;
    }
    // Encrypted stays true while PrecheckConclusive stays false. If the header check then also
    // fails, ApplyTdeOutcome ends the run with the "encrypted but unverified" warning.
    if (!ResultBool(data, "tdeDetailAvailable")) {
        LogWarnFmt("TDE sifreleme aktif ancak thumbprint detayi on kontrolde okunamadi (%s); yedek dosyasi "
                   "basligindan dogrulanacak: %s",
                   database.c_str(), tdeError.c_str());
        tde.InfoText = "TDE sifreleme aktif; thumbprint yedek basligindan dogrulanacak.";
        return;
    }
    tde.PrecheckConclusive = true;
    // Stored trimmed; EvaluateBackupHeader later compares the header's thumbprint with this value,
    // ignoring case.
    tde.PrecheckThumbprint = Trim(JsonTextMember(data, "tdeThumbprint"));
    EvaluateTdeBaseline(plan, tde.PrecheckThumbprint, JsonTextMember(data, "tdeCertName"), tde.Anomaly,
                        tde.InfoText, tde.AnomalyText);
}

// Asks the baseline store for this server and database, which returns a state and the previously
// remembered thumbprint. Only NewlyEnabled and CertificateChanged leave the switch by break and
// set anomaly. FirstSeen, Unchanged and Disabled return with anomaly false, at most filling
// infoText. The caller's infoText and anomalyText are overwritten only by the case that writes
// them.
void TCloudBackupService::EvaluateTdeBaseline(const TBackupPlan& plan, const std::string& thumbprint,
                                              const std::string& certName, bool& anomaly,
                                              std::string& infoText, std::string& anomalyText) {
    anomaly = false;
    const std::string& database = plan.DatabaseName;
    // The header path always passes an empty certificate name, so messages built from a header use
    // this placeholder.
    std::string cert = Trim(certName);
    if (cert.empty())
        cert = "bilinmiyor";
    const std::string print = Trim(thumbprint);
    std::string remembered;
    const TTdeBaselineState state =
        CheckTdeBaseline(FConfig.Server, database, thumbprint, remembered, FDeps.Clock());
    const std::string baselinePath = GetTdeBaselinePath();
    switch (state) {
    case TTdeBaselineState::FirstSeen:
        // First sight of an unencrypted database needs no message.
        if (print.empty())
            return;
        infoText =
            Format("Bilgi: %s veritabani TDE ile sifreli bulundu ve bu durum referans olarak kaydedildi "
                   "(sertifika: %s, thumbprint: %s). TDE bilincli kullanilmiyorsa derhal inceleyin; "
                   "kullaniliyorsa sertifika ve ozel anahtar yedeginizin guvende oldugundan emin olun.",
                   database.c_str(), cert.c_str(), print.c_str());
        LogWarn(infoText);
        return;
    case TTdeBaselineState::Unchanged:
        return;
    // Both anomaly messages tell the operator to delete the baseline file to accept the new state.
    case TTdeBaselineState::NewlyEnabled:
        anomalyText =
            Format("%s veritabaninda TDE sifrelemesi YENI AKTIF EDILDI (sertifika: %s, thumbprint: %s). "
                   "Bu, TDE suistimali fidye saldirisinin belirtisi olabilir: bundan sonraki tum yedekler "
                   "bu sertifika olmadan geri yuklenemez. Eski yedeklerin silinmesi (retention) donduruldu. "
                   "Degisiklik bilincli yapildiysa %s dosyasini silerek yeni durumu onaylayin.",
                   database.c_str(), cert.c_str(), print.c_str(), baselinePath.c_str());
        break;
    case TTdeBaselineState::CertificateChanged:
        anomalyText =
            Format("%s veritabaninin TDE sertifikasi DEGISTI (eski thumbprint: %s, yeni thumbprint: %s, "
                   "sertifika: %s). Yeni sertifika saldirgana ait olabilir; mevcut sertifika yedeginiz yeni "
                   "yedekleri ACMAZ. Eski yedeklerin silinmesi (retention) donduruldu. Degisiklik bilincli "
                   "yapildiysa %s dosyasini silerek yeni durumu onaylayin.",
                   database.c_str(), remembered.c_str(), print.c_str(), cert.c_str(), baselinePath.c_str());
        break;
    // Switching encryption off is reported as information only; the plan is not failed for it.
    case TTdeBaselineState::Disabled:
        infoText = Format("Uyari: %s veritabaninda TDE sifrelemesi KAPATILDI (onceki thumbprint: %s). Bu "
                          "beklenmiyorsa inceleyin.",
                          database.c_str(), remembered.c_str());
        LogWarn(infoText);
        return;
    }
    // Reached only through the two break cases above.
    anomaly = true;
    LogWarn("TDE ANOMALISI: " + anomalyText);
}

// Reads the header fields that the backup script left in FLastScriptData; HeaderVerified is true
// whenever the script reported no header error. If the pre-check was inconclusive, the header
// thumbprint takes its place in the baseline check. Otherwise the header is only cross-checked
// against the pre-check's thumbprint. For example, a pre-check that found no encryption leaves
// PrecheckThumbprint empty. A header showing a thumbprint then differs from it and raises the
// anomaly.
void TCloudBackupService::EvaluateBackupHeader(const TBackupPlan& plan, TTdeCheckResult& tde) {
    const std::string headerThumbprint = Trim(JsonTextMember(FLastScriptData, "bakTdeThumbprint"));
    const std::string headerError = Trim(JsonTextMember(FLastScriptData, "bakTdeCheckError"));
    tde.HeaderVerified = headerError.empty();
    if (!tde.PrecheckConclusive) {
        if (!headerError.empty()) {
            LogWarnFmt("Yedek dosyasi TDE baslik kontrolu yapilamadi (%s): %s", plan.DatabaseName.c_str(),
                       headerError.c_str());
            return;
        }
        bool anomaly = false;
        std::string info, anomalyText;
        EvaluateTdeBaseline(plan, headerThumbprint, "", anomaly, info, anomalyText);
        if (anomaly) {
            tde.Anomaly = true;
            tde.AnomalyText = anomalyText;
        } else if (tde.InfoText.empty()) {
            tde.InfoText = info;
        }
        return;
    }
    // Skipped when an anomaly already exists, so the baseline's message is kept. An empty header
    // thumbprint raises nothing here.
    if (!tde.Anomaly && !headerThumbprint.empty() && !SameText(headerThumbprint, tde.PrecheckThumbprint)) {
        tde.Anomaly = true;
        tde.AnomalyText =
            Format("Olusan yedek dosyasinin basliginda beklenmeyen TDE sifrelemesi tespit edildi "
                   "(thumbprint: %s). Bu dosya ilgili sertifika olmadan GERI YUKLENEMEZ. Eski "
                   "yedeklerin temizligi sonraki calismalarda dondurulacak.",
                   headerThumbprint.c_str());
        LogWarn("TDE ANOMALISI: " + tde.AnomalyText);
    }
}

// Sets the run's result and prepends TDE text to resultMessage, testing cases in order. Not
// uploaded gives false. An anomaly gives false and a report. A verified layer gives true. No sign
// of encryption gives true with a note. Encrypted but unverified gives false and a report.
bool TCloudBackupService::ApplyTdeOutcome(const TBackupPlan& plan, const TTdeCheckResult& tde, bool uploaded,
                                          const std::string& backupFilePath, std::string& resultMessage) {
    // Without an upload, the upload's own failure message stays, with only the anomaly text in
    // front; no report is sent from here.
    if (!uploaded) {
        if (tde.Anomaly)
            resultMessage = "[TDE UYARISI] " + tde.AnomalyText + " | " + resultMessage;
        return false;
    }
    if (tde.Anomaly) {
        resultMessage =
            "[TDE UYARISI] " + tde.AnomalyText +
            " | Yedek alindi ve Drive'a yuklendi ancak TDE anomalisi nedeniyle plan hatali isaretlendi. | " +
            resultMessage;
        Report(plan, "TDE Uyari", resultMessage, false, backupFilePath);
        return false;
    }
    // One verified layer, either the pre-check or the header, is enough for success.
    if (tde.PrecheckConclusive || tde.HeaderVerified) {
        if (!tde.InfoText.empty())
            resultMessage = tde.InfoText + " | " + resultMessage;
        return true;
    }
    // Neither layer verified anything, but encryption was never seen, so the run counts as
    // successful and InfoText's reason is quoted.
    if (!tde.Encrypted) {
        LogWarnFmt("TDE sifreleme durumu hicbir katmanda dogrulanamadi (%s); sifreleme belirtisi "
                   "bulunmadigindan plan "
                   "basarili sayildi.",
                   plan.DatabaseName.c_str());
        resultMessage = "[TDE BILGI] TDE sifreleme durumu dogrulanamadi (" + tde.InfoText +
                        "). Sifreleme belirtisi bulunmadi; yedek basariyla tamamlandi. | " + resultMessage;
        return true;
    }
    resultMessage = "[TDE UYARISI] " + plan.DatabaseName +
                    " veritabani TDE ile sifreli ancak sertifika thumbprint bilgisi dogrulanamadi. "
                    "Yedek alindi ve yuklendi; bu yedek ilgili sertifika/ozel anahtar olmadan GERI "
                    "YUKLENEMEZ. Sertifika ve anahtar yedeginizin guvende oldugunu dogrulayin. | " +
                    resultMessage;
    Report(plan, "TDE Uyari", resultMessage, false, backupFilePath);
    return false;
}

} // namespace vaultrix
