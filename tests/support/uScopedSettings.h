#pragma once
// Scoped replacements of process-wide settings. Each puts back what it found, so a test that fails
// half way leaves the next test (in the same process) the settings it would have had anyway.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "engine/uBackupPolicyStore.h"
#include "engine/uFileHasher.h"
#include "platform/uMachineProtect.h"
#include "platform/uSharedGroup.h"

namespace vaultrix::test {

// Sets an environment variable for the scope and restores the previous state afterwards.
class TScopedEnv {
public:
    TScopedEnv(const char* name, const std::string& value) : FName(name) {
        if (const char* old = std::getenv(name))
            FOld = old;
        setenv(name, value.c_str(), 1);
    }
    // Unset for the scope.
    explicit TScopedEnv(const char* name) : FName(name) {
        if (const char* old = std::getenv(name))
            FOld = old;
        unsetenv(name);
    }
    ~TScopedEnv() {
        if (FOld)
            setenv(FName.c_str(), FOld->c_str(), 1);
        else
            unsetenv(FName.c_str());
    }
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;

private:
    std::string FName;
    std::optional<std::string> FOld;
};

class TScopedMachineIdentity {
public:
    explicit TScopedMachineIdentity(std::string identity)
        : FOld(SetMachineIdentityOverride(std::move(identity))) {}
    ~TScopedMachineIdentity() { SetMachineIdentityOverride(std::move(FOld)); }
    TScopedMachineIdentity(const TScopedMachineIdentity&) = delete;
    TScopedMachineIdentity& operator=(const TScopedMachineIdentity&) = delete;

private:
    std::optional<std::string> FOld;
};

// Acts as if the shared group had the id `gid` (nullopt: as if the machine had none), so that a
// test neither needs nor changes the machine's group database.
class TScopedSharedGroup {
public:
    explicit TScopedSharedGroup(std::optional<gid_t> gid)
        : FOld(SetSharedGroupOverride(TSharedGroupOverride{gid})) {}
    ~TScopedSharedGroup() { SetSharedGroupOverride(std::move(FOld)); }
    TScopedSharedGroup(const TScopedSharedGroup&) = delete;
    TScopedSharedGroup& operator=(const TScopedSharedGroup&) = delete;

private:
    std::optional<TSharedGroupOverride> FOld;
};

class TScopedFileHeldProbe {
public:
    explicit TScopedFileHeldProbe(TFileHeldProbe probe) : FOld(SetFileHeldProbe(std::move(probe))) {}
    ~TScopedFileHeldProbe() { SetFileHeldProbe(std::move(FOld)); }
    TScopedFileHeldProbe(const TScopedFileHeldProbe&) = delete;
    TScopedFileHeldProbe& operator=(const TScopedFileHeldProbe&) = delete;

private:
    TFileHeldProbe FOld;
};

// Replaces the backup-policy source; the one found (normally the cloud database) comes back.
class TScopedBackupPolicySource {
public:
    explicit TScopedBackupPolicySource(TBackupPolicySource source)
        : FOld(SetBackupPolicySource(std::move(source))) {}
    ~TScopedBackupPolicySource() { SetBackupPolicySource(std::move(FOld)); }
    TScopedBackupPolicySource(const TScopedBackupPolicySource&) = delete;
    TScopedBackupPolicySource& operator=(const TScopedBackupPolicySource&) = delete;

private:
    TBackupPolicySource FOld;
};

} // namespace vaultrix::test
