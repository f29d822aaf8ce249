/*
 * Exercises the engine's TDE guard end to end. Each test sets a simulated SQL state on a
 * TEngineFixture, runs one SQL backup plan through BackupPlan, then checks the run's result flag,
 * the start of its message, the recorded stages and clean-ups, and the baseline file on disk. The
 * baseline is keyed by "server|database" and keeps one thumbprint per database, with "NONE" for an
 * unencrypted one, so each run is judged against what earlier runs left there. The last test calls
 * CheckTdeBaseline directly to pin down every state it returns and the exact bytes the store
 * writes.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include "engine/EngineTestSupport.h"
#include "engine/uCloudBackup.h"
#include "engine/uTdeBaselineStore.h"
#include "foundation/uTextFile.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// rfind starting at position 0 can only find a match at index 0, so this is true exactly when text
// begins with prefix.
bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Reads the baseline file again on every call, so assertions see what the engine last wrote. A
// missing file gives an empty object, and indexing an absent key on it compares unequal to any
// expected string.
TJson Baseline() {
    std::string text;
    if (!ReadTextFile(GetTdeBaselinePath(), text))
        return TJson::object();
    return TJson::parse(text);
}

struct TRun {
    bool Ok = false;
    std::string File, Message;
};

// Clears the fixture's recorded events and the cloud double's clean-up list first, so stage and
// clean-up assertions cover only this run. A fresh engine is built through MakeEngine for each
// call.
TRun RunPlanOn(TEngineFixture& fx, const std::string& database) {
    TRun run;
    fx.Events.clear();
    fx.Cloud->Cleanups.clear();
    run.Ok = fx.MakeEngine()->BackupPlan(fx.SqlPlan(database), run.File, run.Message);
    return run;
}

// One database, Enc, encrypted under certificate TDECert with the given thumbprint. Its backup
// header reports the same thumbprint, so the precheck and the header agree.
TJson EncryptedState(const std::string& thumbprint) {
    return {{"databases", {"Enc"}},
            {"tde", {{"Enc", {{"encrypted", true}, {"thumbprint", thumbprint}, {"cert", "TDECert"}}}}},
            {"bakThumbprint", {{"Enc", thumbprint}}}};
}

// Tests compare only the start of the message against this, because more text may follow it.
const char* kUploaded = "Yedek alindi ve Drive'a yuklendi: ";

} // namespace

TEST(TdeGuard, UnencryptedDatabaseIsRememberedQuietly) {
    TEngineFixture fx;
    fx.SetSqlState({{"databases", {"Plain"}}});
    TRun run = RunPlanOn(fx, "Plain");
    EXPECT_TRUE(run.Ok);
    EXPECT_TRUE(StartsWith(run.Message, kUploaded)) << run.Message;
    // The unencrypted database is stored under the lower-case server name and the database name
    // with the NONE marker. Its clean-up still runs.
    EXPECT_EQ(Baseline()["sqlsrv01|Plain"]["thumbprint"], "NONE");
    EXPECT_EQ(fx.Cloud->Cleanups, (std::vector<std::string>{"Plain"}));
}

TEST(TdeGuard, CertificateLifecycle) {
    TEngineFixture fx;
    // First seen encrypted: information in front of the message, the run succeeds.
    fx.SetSqlState(EncryptedState("AA11"));
    // No baseline exists yet, so this run records AA11 and reports it as information without
    // failing.
    TRun first = RunPlanOn(fx, "Enc");
    EXPECT_TRUE(first.Ok);
    EXPECT_TRUE(StartsWith(first.Message,
                           "Bilgi: Enc veritabani TDE ile sifreli bulundu ve bu durum referans olarak "
                           "kaydedildi (sertifika: TDECert, thumbprint: AA11)."))
        << first.Message;
    // Letter case alone changes nothing.
    fx.SetSqlState(EncryptedState("aa11"));
    // "aa11" and the stored "AA11" compare equal, so the state is unchanged and the message is the
    // plain upload text with nothing in front.
    TRun same = RunPlanOn(fx, "Enc");
    EXPECT_TRUE(same.Ok);
    EXPECT_TRUE(StartsWith(same.Message, kUploaded)) << same.Message;

    // Another certificate: no clean-up, backup still made and uploaded, run failed, baseline kept.
    fx.SetSqlState(EncryptedState("BB22"));
    // BB22 differs from the remembered AA11, so this is a certificate change.
    TRun changed = RunPlanOn(fx, "Enc");
    EXPECT_FALSE(changed.Ok);
    EXPECT_TRUE(StartsWith(changed.Message,
                           "[TDE UYARISI] Enc veritabaninin TDE sertifikasi DEGISTI (eski thumbprint: "
                           "AA11, yeni thumbprint: BB22, sertifika: TDECert)."))
        << changed.Message;
    // The warning is joined by " | " to a further notice and then to the normal upload message, so
    // the usual report is still present.
    EXPECT_NE(
        changed.Message.find(" | Yedek alindi ve Drive'a yuklendi ancak TDE anomalisi nedeniyle plan hatali "
                             "isaretlendi. | Yedek alindi"),
        std::string::npos);
    // The list was cleared by RunPlanOn, so an empty list shows this anomalous run skipped
    // clean-up entirely.
    EXPECT_TRUE(fx.Cloud->Cleanups.empty());
    EXPECT_TRUE(fx.HasStage("TDE Uyari"));
    // The new thumbprint is not accepted into the baseline, so the next run against BB22 is judged
    // against AA11 again.
    EXPECT_EQ(Baseline()["sqlsrv01|Enc"]["thumbprint"], "AA11");
    // Still an anomaly on the next run, until an operator deletes the baseline.
    EXPECT_FALSE(RunPlanOn(fx, "Enc").Ok);

    // Encryption switched off: a warning, accepted at once.
    fx.SetSqlState({{"databases", {"Enc"}}});
    // The state has no "tde" entry, so the database now reads as unencrypted.
    TRun off = RunPlanOn(fx, "Enc");
    EXPECT_TRUE(off.Ok);
    EXPECT_TRUE(StartsWith(off.Message,
                           "Uyari: Enc veritabaninda TDE sifrelemesi KAPATILDI (onceki thumbprint: "
                           "AA11)."))
        << off.Message;
    // Unlike a changed certificate, switching encryption off rewrites the baseline to NONE right
    // away.
    EXPECT_EQ(Baseline()["sqlsrv01|Enc"]["thumbprint"], "NONE");

    // Switched on again after being remembered as off: the ransomware pattern.
    fx.SetSqlState(EncryptedState("CC33"));
    // The remembered value is NONE, so a new thumbprint counts as newly enabled and fails the run.
    TRun again = RunPlanOn(fx, "Enc");
    EXPECT_FALSE(again.Ok);
    EXPECT_TRUE(
        StartsWith(again.Message, "[TDE UYARISI] Enc veritabaninda TDE sifrelemesi YENI AKTIF EDILDI"));
}

TEST(TdeGuard, FailedPrecheckLeavesTheDecisionToTheHeader) {
    TEngineFixture fx;
    fx.SetSqlState({{"databases", {"Plain"}}});
    // Keeps the default runner so every other process call still runs for real.
    TProcessRunner real = DefaultProcessRunner();
    // Only calls whose arguments include "tdeStatus" are replaced, by a python3 command that exits
    // 0 without writing a result file. The backup itself still runs unchanged.
    fx.RunProcess = [real](const TProcessOptions& options) {
        if (std::find(options.Args.begin(), options.Args.end(), "tdeStatus") == options.Args.end())
            return real(options);
        TProcessOptions silent = options;
        silent.Args = {"python3", "-c", "pass"}; // leaves no result file
        return real(silent);
    };
    TRun run = RunPlanOn(fx, "Plain");
    // A precheck that yields nothing does not fail the run. Its error is put in front of the
    // message, and the header of the new backup decides the outcome.
    EXPECT_TRUE(run.Ok) << run.Message;
    EXPECT_TRUE(StartsWith(run.Message,
                           "TDE on kontrolu yapilamadi: Backup script sonucu uretmedi. Cikis kodu: 0 | "))
        << run.Message;
    // With no precheck result, the header alone still leads to a NONE entry.
    EXPECT_EQ(Baseline()["sqlsrv01|Plain"]["thumbprint"], "NONE");
}

TEST(TdeGuard, EncryptedWithoutAnyThumbprintFails) {
    TEngineFixture fx;
    // The precheck reports encryption but no thumbprint ("detail" false). The filelistError makes
    // the header read fail, so neither source can name a thumbprint.
    fx.SetSqlState({{"databases", {"Hidden"}},
                    {"tde", {{"Hidden", {{"encrypted", true}, {"detail", false}}}}},
                    {"filelistError", "Msg 3241, Level 16\nThe media family is incorrectly formed."}});
    TRun run = RunPlanOn(fx, "Hidden");
    EXPECT_FALSE(run.Ok);
    EXPECT_TRUE(StartsWith(run.Message,
                           "[TDE UYARISI] Hidden veritabani TDE ile sifreli ancak sertifika thumbprint "
                           "bilgisi dogrulanamadi. Yedek alindi ve yuklendi;"))
        << run.Message;
    // The warning stage is the last event recorded for the run.
    EXPECT_EQ(fx.Events.back().Stage, "TDE Uyari");
}

TEST(TdeGuard, UnexpectedThumbprintInTheNewBackupIsAnAnomaly) {
    TEngineFixture fx;
    // The database is not marked encrypted, yet the new backup's header carries thumbprint DD44.
    fx.SetSqlState({{"databases", {"Plain"}}, {"bakThumbprint", {{"Plain", "DD44"}}}});
    TRun run = RunPlanOn(fx, "Plain");
    EXPECT_FALSE(run.Ok);
    EXPECT_TRUE(StartsWith(run.Message,
                           "[TDE UYARISI] Olusan yedek dosyasinin basliginda beklenmeyen TDE sifrelemesi "
                           "tespit edildi (thumbprint: DD44)."))
        << run.Message;
}

// A backup that looks tampered with is still kept, but it must not push older revisions out of
// the Drive history: those may be the last good copies.
TEST(TdeGuard, AnAnomalyKeepsTheOlderDriveHistory) {
    // The first run fails on the unexpected header thumbprint. The second run starts with a clean
    // state.
    TEngineFixture fx;
    fx.SetSqlState({{"databases", {"Plain"}}, {"bakThumbprint", {{"Plain", "DD44"}}}});
    EXPECT_FALSE(RunPlanOn(fx, "Plain").Ok);
    fx.SetSqlState({{"databases", {"Plain"}}});
    // Resets the baseline so the second run starts from a first sighting and depends only on the
    // new state.
    WriteAll(GetTdeBaselinePath(), "{}");
    EXPECT_TRUE(RunPlanOn(fx, "Plain").Ok);
    // The cloud double records one flag per upload. History deletes are suspended for the
    // anomalous upload only, and the suspension is lifted again afterwards.
    EXPECT_EQ(fx.Cloud->SuspendedAtUpload, (std::vector<bool>{true, false}));
    EXPECT_FALSE(fx.Cloud->HistoryDeletesSuspended);
}

TEST(TdeBaselineStore, StatesAndFile) {
    TScopedConfigDir config;
    // t1 and t2 let the file check show which time goes into firstSeenAt and which into
    // lastCheckedAt.
    const TDateTime t1 = EncodeDateTime(2026, 3, 1, 10, 0, 0), t2 = EncodeDateTime(2026, 3, 2, 11, 30, 5);
    std::string remembered;
    // The server name is trimmed and lower-cased into the key, so " SQL01 " and "sql01" hit the
    // same entry. An empty thumbprint counts as unencrypted, and a first sighting leaves
    // remembered empty.
    EXPECT_EQ(CheckTdeBaseline(" SQL01 ", "Stok", "", remembered, t1), TTdeBaselineState::FirstSeen);
    EXPECT_EQ(remembered, "");
    // " none " is trimmed and case-folded to NONE, so it matches the stored marker.
    EXPECT_EQ(CheckTdeBaseline("sql01", "Stok", " none ", remembered, t2), TTdeBaselineState::Unchanged);
    // Encryption appearing after NONE is reported as newly enabled, and remembered receives the
    // old NONE.
    EXPECT_EQ(CheckTdeBaseline("sql01", "Stok", "ab", remembered, t2), TTdeBaselineState::NewlyEnabled);
    EXPECT_EQ(remembered, "NONE");
    EXPECT_EQ(CheckTdeBaseline("sql01", "Cari", "ab", remembered, t1), TTdeBaselineState::FirstSeen);
    // The thumbprint is stored in upper case, so "AB" equals the "ab" recorded one line earlier.
    EXPECT_EQ(CheckTdeBaseline("sql01", "Cari", "AB", remembered, t2), TTdeBaselineState::Unchanged);
    EXPECT_EQ(CheckTdeBaseline("sql01", "Cari", "CD", remembered, t2), TTdeBaselineState::CertificateChanged);
    // A change reports the stored value back through remembered.
    EXPECT_EQ(remembered, "AB");
    // An empty thumbprint after a stored one means encryption was switched off.
    EXPECT_EQ(CheckTdeBaseline("sql01", "Cari", "", remembered, t2), TTdeBaselineState::Disabled);

    std::string bytes = ReadAll(GetTdeBaselinePath());
    // The file starts with the three-byte UTF-8 byte order mark.
    EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
    // Compact JSON with keys in insertion order. Stok stays NONE after the newly enabled check,
    // while Cari is rewritten to NONE after being disabled. firstSeenAt keeps t1 and lastCheckedAt
    // takes the latest t2.
    EXPECT_EQ(bytes.substr(3),
              "{\"sql01|Stok\":{\"thumbprint\":\"NONE\",\"firstSeenAt\":\"2026-03-01 10:00:00\","
              "\"lastCheckedAt\":\"2026-03-02 11:30:05\"},\"sql01|Cari\":{\"thumbprint\":\"NONE\","
              "\"firstSeenAt\":\"2026-03-01 10:00:00\",\"lastCheckedAt\":\"2026-03-02 11:30:05\"}}");

    // An unreadable file is replaced by a new one.
    WriteAll(GetTdeBaselinePath(), "{not json");
    // Text that cannot be parsed is treated as an empty store, so the entry is new again.
    EXPECT_EQ(CheckTdeBaseline("sql01", "Stok", "", remembered, t1), TTdeBaselineState::FirstSeen);
    // The rewritten file parses after its three-byte mark.
    EXPECT_TRUE(TryParseJson(ReadAll(GetTdeBaselinePath()).substr(3)).has_value());
}
