#pragma once
// A process-wide copy of something read from the cloud, with its age. Shared by every thread of
// the process, so each access takes the lock. The copy belongs to one target (database address,
// configuration folder): a copy made for another target is never handed out.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace vaultrix {

template <typename T> class TTimedCache {
public:
    explicit TTimedCache(std::chrono::seconds lifetime) : FLifetime(lifetime) {}

    std::optional<T> Get(const std::string& target) const {
        std::lock_guard<std::mutex> guard(FLock);
        if (!FValue || FTarget != target || std::chrono::steady_clock::now() - FStoredAt >= FLifetime)
            return std::nullopt;
        return FValue;
    }
    void Put(const std::string& target, T value) {
        std::lock_guard<std::mutex> guard(FLock);
        FValue = std::move(value);
        FTarget = target;
        FStoredAt = std::chrono::steady_clock::now();
    }
    void Drop() {
        std::lock_guard<std::mutex> guard(FLock);
        FValue.reset();
    }

private:
    mutable std::mutex FLock;
    std::chrono::seconds FLifetime;
    std::optional<T> FValue;
    std::string FTarget;
    std::chrono::steady_clock::time_point FStoredAt;
};

} // namespace vaultrix
