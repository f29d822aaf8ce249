#pragma once
// A token bucket for the starts of requests to one service, shared by every thread of the
// process: at most `rate` starts per second on average, bursts up to `burst`. A rate-limit answer
// halves the rate (down to a sixteenth) and empties the bucket; each quiet spell afterwards
// doubles it back.
#include <cstdint>
#include <functional>
#include <mutex>

namespace vaultrix {

class TRequestPacer {
public:
    static constexpr double kDefaultRate = 10;
    static constexpr int64_t kRecoveryMs = 30000; // quiet time before the rate doubles again
    static constexpr double kMinFactor = 1.0 / 16;

    TRequestPacer(double ratePerSecond, double burst);

    // Blocks until the request may start. A stop request ends the wait (the request then goes
    // and meets the stop itself).
    void Acquire();
    // The service answered "too many requests".
    void OnRateLimited();
    void SetRate(double ratePerSecond, double burst);
    // SetRate, with a full bucket and any slow-down forgotten.
    void Reset(double ratePerSecond, double burst);
    double Rate() const;
    // While pinned, SetRate changes nothing (a test's rate outlasts the settings the code reads).
    // Returns the previous state.
    bool Pin(bool pinned);
    double Burst() const;
    // Requests per second allowed now.
    double CurrentRate() const;

    // Test seams: a clock in milliseconds and a wait (true: cut short by a stop).
    void SetClock(std::function<int64_t()> nowMs, std::function<bool(int64_t ms)> sleep);

private:
    void RefillLocked(int64_t now);

    mutable std::mutex FLock;
    double FRate;
    double FBurst;
    double FTokens;
    double FFactor = 1;
    bool FPinned = false;
    int64_t FLastRefillMs = -1;
    int64_t FCalmSinceMs = 0;
    std::function<int64_t()> FNowMs;
    std::function<bool(int64_t)> FSleep;
};

// The pacer of every Google Drive request of the process (default 10 a second; a backup engine
// sets the rate of config.ini, `DriveRequestsPerSecond`).
TRequestPacer& DriveRequestPacer();

// Test seam: while it lives, the Drive pacer runs at that rate (fresh); then it is reset to the
// rate it had.
class TScopedDrivePacerRate {
public:
    TScopedDrivePacerRate(double ratePerSecond, double burst);
    ~TScopedDrivePacerRate();
    TScopedDrivePacerRate(const TScopedDrivePacerRate&) = delete;
    TScopedDrivePacerRate& operator=(const TScopedDrivePacerRate&) = delete;

private:
    double FRate;
    double FBurst;
    bool FWasPinned = false;
};

} // namespace vaultrix
