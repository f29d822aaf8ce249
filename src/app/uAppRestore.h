#pragma once
// The restore core on the active account: the backup engine with its Drive session, the Drive
// view over it and the core, made together and kept together for as long as a program restores.
#include <memory>

#include "engine/uRestoreCore.h"

namespace vaultrix {

class TCloudBackupService;

class TAppRestore {
public:
    // On the settings of config.ini as they stand now (Firebird tools, SQL Server connection).
    TAppRestore();
    ~TAppRestore();
    TAppRestore(const TAppRestore&) = delete;
    TAppRestore& operator=(const TAppRestore&) = delete;

    TRestoreCore& Core() { return *FCore; }

private:
    std::unique_ptr<TCloudBackupService> FEngine;
    std::unique_ptr<IRestoreDrive> FDrive;
    std::unique_ptr<TRestoreCore> FCore;
};

} // namespace vaultrix
