/*
 * Keeps this machine's signed-in account: the login, password and display name are encoded as a
 * JSON object, protected with MachineProtect and written atomically to account.dat in the
 * configuration folder. Reads first try a sixty-second in-memory copy keyed by the file path, and
 * only on a miss take the machine-wide account lock and open the file. Saves write under the same
 * lock and then refresh the copy, and sign-out drops the copy before deleting the file. Each
 * public function catches file and protection errors, logs them and returns false with the text.
 * The stored login then leads to its cloud record through LookupManagedAccount.
 */
#include "clouddb/uFirebaseActiveAccount.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "clouddb/uFirebaseCache.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "platform/uAtomicFile.h"
#include "platform/uErrors.h"
#include "platform/uFileLock.h"
#include "platform/uMachineProtect.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

const char* const kStoredAccountFileName = "account.dat";

constexpr long long kLockWaitMs = 5000;
// With ten tries and a 150 ms pause between them, a step that keeps failing waits nine pauses,
// 1350 ms, plus the time of the attempts before its last error is raised.
constexpr int kFileTries = 10;
constexpr int kFileRetryDelayMs = 150;

// Because the key is the file path, a copy made for another configuration folder is never
// returned. A save or sign-out by another process shows up here only once this copy is older than
// sixty seconds.
TTimedCache<TStoredAccountCredentials>& CredentialCache() {
    static TTimedCache<TStoredAccountCredentials> cache(std::chrono::seconds(60));
    return cache;
}

// Runs `step` while holding the machine-wide account lock. The desktop program and the service
// share it; when it cannot be had in time the access still goes ahead, as a stuck holder must
// not lock the machine out of its own account.
template <typename F> auto WithAccountLock(F step) {
    TFileLock lock;
    const TLockResult result = lock.Lock(StoredAccountLockPath(), kLockWaitMs);
    if (result != TLockResult::Acquired)
        LogWarnFmt("Hesap kilidi alinamadi, islem kilitsiz devam ediyor: %s",
                   result == TLockResult::Busy ? "zaman asimi" : lock.ErrorText().c_str());
    return step();
}

// Tries a file step up to ten times, 150 ms apart; the last failure is raised.
void WithRetries(const std::function<void()>& step) {
    for (int attempt = 1;; ++attempt) {
        try {
            step();
            return;
        } catch (const std::exception&) {
            if (attempt >= kFileTries)
                throw;
        }
        // The pause follows only a failed attempt that was not the last; a success returns at
        // once.
        std::this_thread::sleep_for(std::chrono::milliseconds(kFileRetryDelayMs));
    }
}

std::string CacheTarget() {
    return StoredAccountFilePath();
}

bool ReadStoredFile(TStoredAccountCredentials& credentials) {
    const std::string path = StoredAccountFilePath();
    // A missing file means nothing is stored: the function returns false without an exception, so
    // callers get an empty error text.
    if (!FileExists(path))
        return false;
    std::string blob;
    WithRetries([&] {
        if (!ReadFileBytes(path, blob))
            throw EVaultrixError(std::string("Kayitli hesap dosyasi okunamadi: ") + std::strerror(errno));
    });
    // A blob that cannot be opened on this machine is raised as an error, so it is reported as a
    // failed read and not as a missing account.
    auto plain = MachineUnprotect(blob, kStoredAccountFileName, "");
    if (!plain)
        throw EVaultrixError("Kayitli hesap bilgisi okunamadi: veri bozuk ya da baska bir makineye ait.");
    // Content that parses but lacks a login or password returns false without an exception, so it
    // counts as nothing stored.
    return DecodeStoredAccount(*plain, credentials);
}

} // namespace

std::string StoredAccountFilePath() {
    return JoinPath(TAppConfig::Instance().GetConfigDir(), kStoredAccountFileName);
}
std::string StoredAccountLockPath() {
    return LockFilePath(TAppConfig::Instance().GetConfigDir(), "account.lock");
}

std::string EncodeStoredAccount(const TStoredAccountCredentials& credentials) {
    TJson object = TJson::object();
    // The login is kept under the member "Email"; DecodeStoredAccount reads the same three names,
    // so both must change together.
    object["Email"] = credentials.LoginName;
    object["Sifre"] = credentials.Password;
    object["Musteri"] = credentials.DisplayName;
    return ToCompactAsciiJson(object);
}

bool DecodeStoredAccount(const std::string& plain, TStoredAccountCredentials& credentials) {
    credentials = {};
    auto parsed = TryParseJson(plain);
    if (!parsed || !parsed->is_object())
        return false;
    credentials.LoginName = JsonTextMember(*parsed, "Email");
    credentials.Password = JsonTextMember(*parsed, "Sifre");
    credentials.DisplayName = JsonTextMember(*parsed, "Musteri");
    return !credentials.LoginName.empty() && !credentials.Password.empty();
}

bool ReadStoredAccount(TStoredAccountCredentials& credentials, std::string* errorText) {
    credentials = {};
    if (errorText)
        errorText->clear();
    try {
        const std::string target = CacheTarget();
        // A hit skips both the lock and the file.
        if (auto cached = CredentialCache().Get(target)) {
            credentials = *cached;
            return true;
        }
        // found is false both for a missing file and for incomplete content.
        const bool found = WithAccountLock([&] { return ReadStoredFile(credentials); });
        if (!found) {
            // Clears any fields DecodeStoredAccount filled before it failed.
            credentials = {};
            return false;
        }
        // Only complete credentials are cached. A missing account is not cached, so the next call
        // checks the file again.
        CredentialCache().Put(target, credentials);
        return true;
    } catch (const std::exception& e) {
        credentials = {};
        LogException("Kayitli hesap okunamadi", e);
        if (errorText)
            *errorText = e.what();
        return false;
    }
}

bool SaveStoredAccount(const TStoredAccountCredentials& credentials, std::string* errorText) {
    if (errorText)
        errorText->clear();
    try {
        std::string blob;
        try {
            // Protection runs before the lock is taken, so the lock is held only while the file is
            // written.
            blob = MachineProtect(EncodeStoredAccount(credentials), kStoredAccountFileName, "");
        } catch (const std::exception& e) {
            throw EVaultrixError(std::string("Hesap bilgisi korunamadi: ") + e.what());
        }
        const std::string path = StoredAccountFilePath();
        WithAccountLock([&] {
            // The retries run inside the lock, so all ten attempts hold it.
            WithRetries([&] { WriteFileAtomic(path, blob, TFileSecrecy::Secret); });
            return true;
        });
        CredentialCache().Put(CacheTarget(), credentials);
        return true;
    } catch (const std::exception& e) {
        LogException("Kayitli hesap yazilamadi", e);
        if (errorText)
            *errorText = e.what();
        return false;
    }
}

bool ClearStoredAccount(std::string* errorText) {
    if (errorText)
        errorText->clear();
    // Dropped before anything else, so even when the deletion fails the next read goes to the
    // file.
    CredentialCache().Drop();
    try {
        const std::string path = StoredAccountFilePath();
        if (!FileExists(path))
            return true;
        WithAccountLock([&] {
            WithRetries([&] {
                // A file that is already gone counts as removed, so the retries stop.
                if (std::remove(path.c_str()) != 0 && errno != ENOENT)
                    throw EVaultrixError(std::string("Kayitli hesap dosyasi silinemedi: ") +
                                         std::strerror(errno));
            });
            return true;
        });
        return true;
    } catch (const std::exception& e) {
        LogException("Kayitli hesap silinemedi", e);
        if (errorText)
            *errorText = e.what();
        return false;
    }
}

void ForgetStoredAccountCache() {
    CredentialCache().Drop();
}

bool ReadStoredAccount(TStoredAccountCredentials& credentials, std::string& errorText,
                       const char* missingText) {
    errorText.clear();
    if (ReadStoredAccount(credentials, &errorText))
        return true;
    // An empty error after a failed read means nothing usable is stored, which gets the caller's
    // wording.
    if (errorText.empty())
        errorText = missingText;
    return false;
}

TLookupResult LookupActiveAccountRecord(TFirebaseManagedAccount& account, std::string& errorText) {
    account = {};
    errorText.clear();
    TStoredAccountCredentials stored;
    if (!ReadStoredAccount(stored, &errorText)) {
        // A non-empty error means the file exists but could not be read, which is Failed. No
        // stored sign-in becomes NotFound with kNoStoredAccountMessage.
        if (!errorText.empty())
            return TLookupResult::Failed;
        errorText = kNoStoredAccountMessage;
        return TLookupResult::NotFound;
    }
    return LookupManagedAccount(stored.LoginName, account, errorText);
}

bool GetActiveAccountRecord(TFirebaseManagedAccount& account, std::string& errorText) {
    return LookupActiveAccountRecord(account, errorText) == TLookupResult::Found;
}

bool GetStoredLoginName(std::string& login, std::string& errorText) {
    login.clear();
    errorText.clear();
    TStoredAccountCredentials stored;
    if (!ReadStoredAccount(stored, errorText, kNoStoredServiceAccountMessage))
        return false;
    // A login made only of spaces passes DecodeStoredAccount but is empty here, and so is
    // rejected.
    login = Trim(stored.LoginName);
    if (login.empty()) {
        errorText = "Kayitli servis kullanici adi bulunamadi.";
        return false;
    }
    return true;
}

} // namespace vaultrix
