#pragma once
// Where the report mail goes through: the built-in SMTP defaults, overridden by settings kept in
// the cloud database for the active account's dealer or for the whole system. What the cloud
// said is cached for 120 seconds, failures included.
#include <functional>
#include <mutex>
#include <string>

#include "execution/uCloudNodeReader.h"
#include "platform/uDateTime.h"
#include "platform/uJson.h"

namespace vaultrix {

struct TRemoteMailSettings {
    bool Enabled = false;
    std::string Host;
    int Port = 587;
    bool UseSsl = false;
    std::string UserName;
    std::string Password;
    std::string FromAddress;
    std::string FromName;
    std::string DefaultToAddresses;
    bool PopBeforeSmtp = false;
    std::string Pop3Host;
    int Pop3Port = 110;
};

// What the mail script gets.
struct TSMTPReportConfig {
    bool Enabled = false;
    std::string Host;
    int Port = 0;
    bool UseSSL = false;
    std::string UserName;
    std::string Password;
    std::string FromAddress;
    std::string FromName;
    std::string ToAddresses;  // ";"-separated
    std::string BccAddresses; // ";"-separated
    bool PopBeforeSmtp = false;
    std::string Pop3Host;
    int Pop3Port = 0;
};

inline constexpr int kMailSettingsCacheSeconds = 120;
inline constexpr const char* kAdminMailSettingsPath = "MailSettings/Admin";
inline constexpr const char* kDealerMailSettingsPrefix = "MailSettings/Bayiler/";

// The built-in defaults. The maker's host, mailbox, password and failure-report copy address
// are filled by a deployment at build time; without them no report is configured.
TSMTPReportConfig BuiltInReportMailConfig();
std::string BuiltInFailureReportCopyAddress();

// The record from one settings node; raises EVaultrixError when a member has the wrong type.
TRemoteMailSettings RemoteMailSettingsFromJSON(const TJson& object);
bool IsUsableRemoteMailSettings(const TRemoteMailSettings& settings);
std::string SanitizeMailSettingsKey(const std::string& text);
// The defaults with the cloud settings laid over them.
TSMTPReportConfig ApplyRemoteMailSettings(TSMTPReportConfig config, const TRemoteMailSettings& remote);
bool IsReportMailConfigured(const TSMTPReportConfig& config);

class TMailSettingsStore {
public:
    struct TOptions {
        TCloudNodeReader ReadNode;
        TActiveDealerReader ReadDealer;
        std::function<TDateTime()> Clock;
        TSMTPReportConfig Defaults;
        std::string FailureCopyAddress;
    };
    // Production: the service identity's reads, the machine clock and the built-in defaults.
    static TOptions DefaultOptions();
    explicit TMailSettingsStore(TOptions options);

    // Dealer node, then the admin node; the source is "bayi:<login>" or "admin".
    bool GetEffectiveRemoteMailSettings(TRemoteMailSettings& settings, std::string& source);
    bool ReadRemoteMailSettings(const std::string& path, TRemoteMailSettings& settings);
    TSMTPReportConfig GetReportMailConfig();
    bool IsReportMailConfigured();
    const std::string& FailureCopyAddress() const { return FOptions.FailureCopyAddress; }
    void ClearCache();

private:
    bool ReadEffectiveFromCloud(TRemoteMailSettings& settings, std::string& source);

    TOptions FOptions;
    // Reports of different threads may each refresh the cache; the lock only keeps the copy whole.
    std::mutex FCacheLock;
    bool FCached = false;
    TDateTime FCachedAt = 0;
    bool FCachedSuccess = false;
    TRemoteMailSettings FCachedSettings;
    std::string FCachedSource;
};

// The store every report of this process uses.
TMailSettingsStore& ProcessMailSettingsStore();

// The same operations on the process-wide store.
bool GetEffectiveRemoteMailSettings(TRemoteMailSettings& settings, std::string& source);
TSMTPReportConfig GetReportMailConfig();
bool IsReportMailConfigured();

} // namespace vaultrix
