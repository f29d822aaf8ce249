#pragma once
// The settings file config.ini in the configuration folder. Every non-empty value is stored
// protected; getters read the file again on every call.
#include <memory>
#include <string>

#include "platform/uIniFile.h"

namespace vaultrix {

struct TMSSQLBackupConfig {
    bool Enabled = false;
    std::string Server;
    std::string UserName;
    std::string Password; // clear inside the process
    std::string BackupOutputDir;
    // sqlcmd's connection: encrypted and with a verified server certificate unless turned off.
    bool EncryptConnection = true;
    bool TrustServerCertificate = false;
    // A remote server's backup folder as the server sees it (D:\Yedek, /var/opt/mssql/backup)
    // and the same folder as this machine sees it (a mounted share); both empty: no mapping.
    std::string PathMapServer;
    std::string PathMapLocal;
};

struct TFirebirdBackupConfig {
    bool Enabled = false;
    std::string Server;
    int Port = 0;
    std::string UserName;
    std::string Password; // clear inside the process
    std::string GBackPath;
    std::string BackupOutputDir;
};

class TAppConfig {
public:
    // The process-wide object, created on the first call from the configuration-folder rules.
    // Raises EVaultrixError with the message for the user (CheckConfigDirAccess) when this user
    // may not use the folder the rules give; the next call tries again.
    static TAppConfig& Instance();
    // Test seam: forget the process-wide object so the next Instance() resolves the folder again.
    static void ResetInstance();

    // Opens config.ini in `configDir`, copies the files of `legacyDir` that are missing (none
    // when it is empty), and protects the values still stored in clear in one atomic write.
    TAppConfig(const std::string& configDir, const std::string& legacyDir);

    std::string GetConfigDir() const { return FConfigDir; }
    std::string GetSettingsPath() const { return FIni.Path(); }
    std::string GetDatabasePath() const;
    std::string GetGoogleTokenCachePath() const;

    std::string GetClientID() const;
    std::string GetClientSecret() const;
    std::string GetRootFolderID() const;
    int GetAuthPort() const;
    // Starts of Drive requests per second, for the whole process (1..100, default 10).
    int GetDriveRequestsPerSecond() const;
    // Files a folder run uploads at once (1..16, default 4; 1: one after the other).
    int GetFolderUploadConcurrency() const;
    void SetFolderUploadConcurrency(int value);
    TMSSQLBackupConfig GetMSSQLBackupConfig() const;
    TFirebirdBackupConfig GetFirebirdBackupConfig() const;

    void SetClientID(const std::string& value);
    void SetClientSecret(const std::string& value);
    void SetRootFolderID(const std::string& value);
    void SetAuthPort(int value);
    void SetMSSQLBackupConfig(const TMSSQLBackupConfig& config);
    void SetFirebirdBackupConfig(const TFirebirdBackupConfig& config);
    void Save();
    // Why clear values found at the start were left unprotected (no machine identity), or empty.
    const std::string& StartupProblem() const { return FStartupProblem; }

    // The stored text exactly as found (values may be wrapped over several lines), or empty.
    std::string ReadRawValue(const std::string& section, const std::string& key) const;

private:
    std::string ReadValue(const std::string& section, const std::string& key, const std::string& def) const;
    int ReadIntValue(const std::string& section, const std::string& key, int def) const;
    bool ReadBoolValue(const std::string& section, const std::string& key, bool def) const;
    TIniValue StoredValue(const std::string& section, const std::string& key, const std::string& value) const;
    // One atomic replacement of config.ini under the settings lock.
    void WriteValues(const std::vector<TIniValue>& values);
    void WriteValue(const std::string& section, const std::string& key, const std::string& value);
    void MigrateLegacyFiles(const std::string& legacyDir);
    void ProtectStoredValues();

    std::string FConfigDir;
    TIniFile FIni;
    std::string FStartupProblem;
};

inline constexpr const char* kSettingsLockName = "config.lock";
// The lock every writer of config.ini holds (the programs at their start, the settings window,
// vaultrixctl).
std::string SettingsLockPath(const std::string& configDir);

inline constexpr int kDefaultDriveRequestsPerSecond = 10;
inline constexpr int kMaxDriveRequestsPerSecond = 100;
inline constexpr int kDefaultFolderUploadConcurrency = 4;
inline constexpr int kMaxFolderUploadConcurrency = 16;

// Built-in Google OAuth desktop client, used when config.ini names none.
extern const char* const kBuiltInGoogleClientID;
extern const char* const kBuiltInGoogleClientSecret;

} // namespace vaultrix
