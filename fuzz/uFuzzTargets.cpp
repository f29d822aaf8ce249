/*
 * Wraps each parser of outside input in a named target function that takes raw bytes. Some targets
 * write the bytes into the work folder through Put and call the loader that reads that file.
 * Others feed the bytes straight to parse functions. Each target then reads the results so every
 * field is touched. FuzzTargets builds the name-to-function table once, and FindFuzzTarget looks a
 * name up in it. Throws are swallowed only inside Guarded, and ProtectedText aborts when a round
 * trip loses data.
 */
#include "uFuzzTargets.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>

#include "clouddb/Firebase.Auth.h"
#include "clouddb/uFirebaseAccountStore.h"
#include "clouddb/uFirebaseActiveAccount.h"
#include "clouddb/uFirebaseServiceAuth.h"
#include "clouddb/uServiceTokenFile.h"
#include "drive/uDriveAnswers.h"
#include "drive/uFirebaseGoogleTokenStore.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "engine/uBackupPolicyStore.h"
#include "engine/uBackupScripts.h"
#include "engine/uRestoreMetadata.h"
#include "engine/uRestoreSource.h"
#include "execution/uAppUpdater.h"
#include "execution/uMailSettingsStore.h"
#include "foundation/uAppConfig.h"
#include "foundation/uContentCipher.h"
#include "foundation/uKeyWrap.h"
#include "foundation/uSecureString.h"
#include "plans/uBackupPlans.h"
#include "plans/uPlanActivityStore.h"
#include "plans/uPlanImport.h"
#include "platform/uAtomicFile.h"
#include "platform/uJson.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix::fuzz {

namespace {

// Parent folders are created first so names with a subfolder, such as the restore metadata ones,
// can be written; the full path is returned for loaders that take a path rather than a folder.
std::string Put(const std::string& dir, const std::string& name, std::string_view input) {
    const std::string path = JoinPath(dir, name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFileAtomic(path, input, TFileSecrecy::Secret);
    return path;
}

// Uses what a plan parser gave, so that every field is touched.
void UsePlans(const TBackupPlans& plans) {
    // Every return value is dropped; the calls only run the formatting and splitting code over
    // each parsed plan.
    for (const auto& plan : plans) {
        PlanSourceLabel(plan);
        PlanFilePrefix(plan);
        CombinedArchivePrefix(plan);
        SplitDatabaseNames(plan);
        ToCompactAsciiJson(PlanToJSON(plan));
    }
}

// Raising is part of some parsers' contract (the callers catch it); anything else is a finding.
template <typename F> void Guarded(F&& body) {
    // Only exceptions derived from std::exception are swallowed; any other throw, and any crash,
    // still reaches the fuzzer.
    try {
        body();
    } catch (const std::exception&) {
    }
}

void PlanFile(std::string_view input, const std::string& dir) {
    // The store is rooted at the work folder, so LoadPlans reads exactly the bytes just written
    // under kPlansFileName.
    Put(dir, kPlansFileName, input);
    Guarded([&] { UsePlans(TBackupPlanStore(dir).LoadPlans()); });
}

void PlanImport(std::string_view input, const std::string& dir) {
    auto doc = TryParseJson(std::string(input));
    // Input that is not JSON stops here, because ImportPlansJSON only accepts a parsed document.
    if (!doc)
        return;
    // One existing plan with an ID, name and password, so the import runs against a non-empty list
    // rather than an empty one.
    TBackupPlans existing(1);
    existing[0].ID = "{A}";
    existing[0].Name = "Gece";
    existing[0].RarPassword = "gizli";
    TBackupPlans result;
    std::string error;
    if (ImportPlansJSON(*doc, existing, dir, result, error))
        UsePlans(result);
}

void ActivityFile(std::string_view input, const std::string& dir) {
    Put(dir, kActivityFileName, input);
    Guarded([&] {
        ToCompactAsciiJson(ActivitySnapshotsToJSON(TPlanActivityStore(dir).LoadActivitySnapshots()));
    });
}

void ConfigIni(std::string_view input, const std::string& dir) {
    Put(dir, "config.ini", input);
    Guarded([&] {
        // The second folder is never created, so the settings can come only from the config.ini in
        // the work folder.
        TAppConfig config(dir, JoinPath(dir, "no-legacy-folder"));
        config.GetClientID();
        config.GetClientSecret();
        config.GetRootFolderID();
        config.GetAuthPort();
        config.GetMSSQLBackupConfig();
        config.GetFirebirdBackupConfig();
    });
}

void ProtectedText(std::string_view input, const std::string&) {
    const std::string text(input);
    std::string clear;
    // The raw input is first tried as already protected text, then checked for being protected.
    TryUnprotectString(text, clear, "config.ini", "Google.ClientID");
    IsProtectedString(text);
    // Whatever goes in comes back out.
    const std::string stored = ProtectString(text, "config.ini", "Google.ClientID");
    // A failed unprotect, or text that differs after the round trip, aborts, so the fuzzer records
    // the input as a crash.
    if (!TryUnprotectString(stored, clear, "config.ini", "Google.ClientID") || clear != text)
        std::abort();
}

void GoogleTokenCache(std::string_view input, const std::string& dir) {
    // The cache is written as a file and loaded through a real TGoogleAuth, the same path the
    // program uses to read it.
    const std::string path = Put(dir, "syc.dat", input);
    TGoogleAuth auth("client", "secret", 8080, false);
    Guarded([&] {
        auth.LoadTokens(path);
        auth.TokenData().IsExpired();
        FormatTokenDateTime(auth.TokenData().ExpiresAt);
    });
}

void DatabaseTokenCache(std::string_view input, const std::string&) {
    const std::string text(input);
    TServiceTokenFile file;
    // Both decoders get the same text and their results are ignored.
    ParseServiceTokenFile(text, file);
    TStoredAccountCredentials credentials;
    DecodeStoredAccount(text, credentials);
}

void DriveAnswers(std::string_view input, const std::string&) {
    const std::string body(input);
    std::vector<TDriveFileInfo> files;
    std::vector<TDriveRevisionInfo> revisions;
    std::string next;
    ParseDriveFileListPage(body, files, next);
    ParseDriveRevisionListPage(body, revisions, next);
    TDriveStorageQuota quota;
    ParseDriveStorageQuota(body, quota);
    bool isError = false;
    if (auto answer = ParseUploadAnswer(body, isError))
        UploadResultFromJson(*answer);
    if (auto item = TryParseJson(body))
        DriveFileInfoFromJson(*item);
    // The same body is paired with each of these statuses, so the error text is built once per
    // status.
    for (int status : {200, 403, 404, 429, 500}) {
        THttpResponse answer;
        answer.Status = status;
        answer.Body = body;
        DriveErrorText(answer);
    }
    int64_t offset = 0;
    ParseResumableRange(body, offset);
    TGoogleDrive::ParseDriveDateTime(body);
}

void DatabaseAnswers(std::string_view input, const std::string&) {
    const std::string body(input);
    std::string error;
    std::vector<TFirebaseManagedAccount> accounts;
    ParseManagedAccounts(body, accounts, error);
    std::vector<TGoogleDriveAuthorizedAccount> pool;
    ParseDriveAccountPool(body, pool, error);
    std::vector<TGoogleDriveAccountLink> links;
    ParseDriveAccountLinks(body, links, error);
    TGoogleDriveAuthorizedAccount account;
    TTokenData token;
    ParseDriveAccountToken("hesap1", body, account, token, error);
    ParseAuthAnswer(200, body);
    ParseAuthAnswer(400, body);

    // Every node read answers with the input, whatever path is asked for; the policy, mail and
    // update readers below all see it.
    auto readNode = [&body](const std::string&, std::string& answer, std::string&) {
        answer = body;
        return true;
    };
    TBackupPolicySource source;
    source.ReadNode = readNode;
    source.ReadAccountPolicyId = [](std::string& id, std::string&) {
        id = "politika1";
        return true;
    };
    // The previous source is kept and restored after the guarded block, so later inputs do not
    // keep this reader.
    const TBackupPolicySource old = SetBackupPolicySource(source);
    Guarded([&] {
        TBackupPolicy policy;
        if (LoadBackupPolicy("politika1", policy, error))
            for (const char* name : {"Stok.bak", "a/b/c.TXT", "[x].log", ""})
                PolicyAllowsFile(policy, name);
    });
    SetBackupPolicySource(old);

    TMailSettingsStore::TOptions options;
    options.ReadNode = readNode;
    options.ReadDealer = [](std::string& dealer) {
        dealer = "bayi1";
        return true;
    };
    // A fixed clock keeps the mail settings result independent of when the run happens.
    options.Clock = [] { return 46000.0; };
    TMailSettingsStore mail(options);
    Guarded([&] { IsReportMailConfigured(mail.GetReportMailConfig()); });

    TUpdateInfo update;
    // The version comparison runs only when the update record was read.
    if (FetchUpdateInfo(readNode, update, error))
        CompareVersions(update.Version, "1.0.0.0");
}

void ScriptResult(std::string_view input, const std::string& dir) {
    const std::string path = Put(dir, "result.json", input);
    std::optional<TJson> result;
    // Stops when the file cannot be read or holds no result object.
    if (!ReadScriptResult(path, result) || !result)
        return;
    const TJson& data = *result;
    for (const char* key : {"success", "tdeSupported", "tdeIsEncrypted", "tdeDetailAvailable"})
        ResultBool(data, key);
    for (const char* key : {"message", "backupFilePath", "backupType", "backupNote", "tdeThumbprint",
                            "tdeCertName", "tdeError", "bakTdeThumbprint", "bakTdeCheckError"})
        JsonTextMember(data, key);
    ReadScriptDbFiles(data);
}

void RestoreInfo(std::string_view input, const std::string& dir) {
    TRestoreMetadata meta;
    if (ParseRestoreMetadata(std::string(input), meta))
        RestoreMetadataToText(meta);
    // The same input is written both as the plan list and as one restore info file in the metadata
    // folder before the folder is read.
    Put(dir, std::string(kRestoreMetaFolderName) + "/" + kPlanListFileName, input);
    Put(dir, std::string(kRestoreMetaFolderName) + "/Stok_" + kRestoreInfoSuffix, input);
    Guarded([&] { ReadLocalRestorePlans(dir); });
}


// The fixed key the seeds of encrypted_file were made with.
std::shared_ptr<const TContentKey> FuzzContentKey() {
    // Built once on first use and shared by every later input of both key targets.
    static const auto key = std::make_shared<const TContentKey>(std::string(kDataKeySize, '\x42'));
    return key;
}

// A downloaded file in the encrypted format, in memory and on disk.
void EncryptedFile(std::string_view input, const std::string& dir) {
    const auto key = FuzzContentKey();
    std::string plain;
    // The same bytes are decrypted in memory and then from a file on disk into download.bak in the
    // work folder.
    DecryptBytes(*key, input, plain);
    const std::string path = Put(dir, "download.part", input);
    DecryptFile(*key, path, JoinPath(dir, "download.bak"), "download.bak");
    TCipherHeader header;
    std::string message;
    ParseCipherHeader(input, header, message);
    // The input length is treated as the size of an encrypted file.
    PlainSizeOf(static_cast<int64_t>(input.size()));
}

// The wrapped key record from Drive and the recovery kit typed back in. Only records with cheap
// derivation parameters are opened: the bounds on expensive ones are checked without deriving.
void WrappedKey(std::string_view input, const std::string&) {
    TWrappedKey wrapped;
    std::string message;
    const std::string text(input);
    // The kit form is tried only when the JSON form fails.
    const bool parsed = WrappedKeyFromJson(text, wrapped, message) || WrappedKeyFromKit(text, wrapped, message);
    if (!parsed)
        return;
    WrappedKeyStateMatches(wrapped, *FuzzContentKey());
    if (wrapped.Params.N <= 1024 && wrapped.Params.R <= 8 && wrapped.Params.P <= 1)
        UnwrapDataKey(wrapped, "fuzz passphrase", message);
}

} // namespace

const std::vector<TFuzzTarget>& FuzzTargets() {
    // Built once on first call; the names are what VAULTRIX_FUZZ_TARGET selects.
    static const std::vector<TFuzzTarget> targets = {
        {"plan_file", PlanFile},
        {"plan_import", PlanImport},
        {"activity_file", ActivityFile},
        {"config_ini", ConfigIni},
        {"protected_text", ProtectedText},
        {"google_token_cache", GoogleTokenCache},
        {"database_token_cache", DatabaseTokenCache},
        {"drive_answers", DriveAnswers},
        {"database_answers", DatabaseAnswers},
        {"script_result", ScriptResult},
        {"restore_info", RestoreInfo},
        {"encrypted_file", EncryptedFile},
        {"wrapped_key", WrappedKey},
    };
    return targets;
}

const TFuzzTarget* FindFuzzTarget(std::string_view name) {
    // Linear scan; the returned pointer points into the static table, which is never changed, so
    // it stays valid for the program's life.
    for (const auto& target : FuzzTargets())
        if (name == target.Name)
            return &target;
    return nullptr;
}

} // namespace vaultrix::fuzz
