/*
 * Paces request starts with a token bucket under one mutex. Acquire refills tokens for the clock
 * time that has passed, then either takes a token or sleeps outside the lock for as long as the
 * missing fraction needs, and tries again. OnRateLimited halves a factor that scales the refill
 * rate, and RefillLocked doubles it back after each kRecoveryMs of calm. The clock and the wait
 * are replaceable functions. The process-wide Drive pacer can be pinned by a scoped holder that
 * puts back the rate and burst it had.
 */
#include "foundation/uRequestPacer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "foundation/uLogger.h"
#include "platform/uStopSignal.h"

namespace vaultrix {

namespace {

int64_t SteadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// The rate is held to at least 0.1 a second and the burst to at least 1, so the wait formula in
// Acquire never divides by zero and a whole token can always build up; the bucket starts full.
TRequestPacer::TRequestPacer(double ratePerSecond, double burst)
    : FRate(std::max(0.1, ratePerSecond)), FBurst(std::max(1.0, burst)), FTokens(FBurst), FNowMs(SteadyNowMs),
      FSleep([](int64_t ms) { return WaitForStopOrTimeout(ms); }) {}

void TRequestPacer::SetClock(std::function<int64_t()> nowMs, std::function<bool(int64_t ms)> sleep) {
    std::lock_guard lock(FLock);
    FNowMs = std::move(nowMs);
    FSleep = std::move(sleep);
    // -1 makes the next refill restart both timestamps on the new clock, so times from the old
    // clock are never mixed with times from the new one.
    FLastRefillMs = -1;
    FCalmSinceMs = 0;
}

void TRequestPacer::SetRate(double ratePerSecond, double burst) {
    std::lock_guard lock(FLock);
    if (FPinned)
        return;
    FRate = std::max(0.1, ratePerSecond);
    FBurst = std::max(1.0, burst);
    // Tokens already earned stay, capped at the new burst; any slow-down factor is kept.
    FTokens = std::min(FTokens, FBurst);
}

// Unlike SetRate, this ignores the pin.
void TRequestPacer::Reset(double ratePerSecond, double burst) {
    std::lock_guard lock(FLock);
    FRate = std::max(0.1, ratePerSecond);
    FBurst = std::max(1.0, burst);
    FTokens = FBurst;
    FFactor = 1;
    FLastRefillMs = -1;
}

bool TRequestPacer::Pin(bool pinned) {
    std::lock_guard lock(FLock);
    return std::exchange(FPinned, pinned);
}

double TRequestPacer::Rate() const {
    std::lock_guard lock(FLock);
    return FRate;
}

double TRequestPacer::Burst() const {
    std::lock_guard lock(FLock);
    return FBurst;
}

double TRequestPacer::CurrentRate() const {
    std::lock_guard lock(FLock);
    return FRate * FFactor;
}

void TRequestPacer::RefillLocked(int64_t now) {
    // The first refill after construction, SetClock or Reset only sets the timestamps and adds no
    // tokens.
    if (FLastRefillMs < 0) {
        FLastRefillMs = now;
        FCalmSinceMs = now;
    }
    // Each quiet spell after a slow-down doubles the rate back, one step at a time.
    while (FFactor < 1 && now - FCalmSinceMs >= kRecoveryMs) {
        FFactor = std::min(1.0, FFactor * 2);
        FCalmSinceMs += kRecoveryMs;
    }
    // Recovery runs first, so this interval refills at the raised factor; the result is capped at
    // the burst.
    const double elapsed = static_cast<double>(now - FLastRefillMs) / 1000.0;
    FTokens = std::min(FBurst, FTokens + elapsed * FRate * FFactor);
    FLastRefillMs = now;
}

void TRequestPacer::Acquire() {
    for (;;) {
        std::function<bool(int64_t)> sleep;
        int64_t waitMs = 0;
        {
            std::lock_guard lock(FLock);
            RefillLocked(FNowMs());
            if (FTokens >= 1) {
                FTokens -= 1;
                return;
            }
            // The time the missing part of a token needs at the current rate: 0.3 tokens at 10 a
            // second with factor 1 gives ceil(0.7 * 1000 / 10) = 70 ms.
            waitMs = static_cast<int64_t>(std::ceil((1 - FTokens) * 1000.0 / (FRate * FFactor)));
            // The wait function is copied so the sleep runs without the lock, and other threads
            // can refill or report limits meanwhile.
            sleep = FSleep;
        }
        // At least 1 ms, so the loop cannot spin; a wait cut short returns without taking a token.
        if (sleep(std::max<int64_t>(1, waitMs)))
            return;
    }
}

void TRequestPacer::OnRateLimited() {
    std::lock_guard lock(FLock);
    const int64_t now = FNowMs();
    RefillLocked(now);
    // Halving goes 10, 5, 2.5 a second and so on, down to 10/16 = 0.625; tokens drop to zero, so
    // the next start waits a full token at the lower rate.
    FFactor = std::max(kMinFactor, FFactor / 2);
    FTokens = std::min(FTokens, 0.0);
    FCalmSinceMs = now;
    LogWarnFmt("Drive istek siniri asildi, istek hizi dusuruldu: saniyede %.2f", FRate * FFactor);
}

TRequestPacer& DriveRequestPacer() {
    // Built on the first call, with a burst equal to the default rate.
    static TRequestPacer pacer(TRequestPacer::kDefaultRate, TRequestPacer::kDefaultRate);
    return pacer;
}

TScopedDrivePacerRate::TScopedDrivePacerRate(double ratePerSecond, double burst)
    : FRate(DriveRequestPacer().Rate()), FBurst(DriveRequestPacer().Burst()) {
    DriveRequestPacer().Reset(ratePerSecond, burst);
    FWasPinned = DriveRequestPacer().Pin(true);
}

TScopedDrivePacerRate::~TScopedDrivePacerRate() {
    // Reset brings back the old rate with a full bucket and factor 1, not any slow-down that was
    // in force; the old pin state is then restored.
    DriveRequestPacer().Reset(FRate, FBurst);
    DriveRequestPacer().Pin(FWasPinned);
}

} // namespace vaultrix
