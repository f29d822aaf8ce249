/*
 * Holds the faults that tests queue and hands them to request handlers one hit at a time. Add
 * checks a JSON description and appends it to the queue. The Take methods return a copy of the
 * first matching fault and use up one of its hits. A single mutex guards the queue, the latency,
 * the stop flag and the clear counter, and the condition variable lets Clear and Stop cut short
 * the waits of delay faults and latency. Once Stop has run, the stopped state stays set.
 */
#include "uEmuFaults.h"

#include <chrono>

namespace vaultrix::emu {

namespace {

// Faults that hit requests by method and path, rather than chunks of an upload session.
bool IsRequestFault(const std::string& kind) {
    // Any kind not named here counts as a chunk fault, so chunkStatus, dropConnection and
    // shortRange are matched only by kind and never by method or path.
    return kind == "status" || kind == "dropAnswer" || kind == "delay";
}

} // namespace

bool TFaults::Add(const TJson& d, std::string& error) {
    if (!d.is_object() || !d.contains("kind") || !d["kind"].is_string()) {
        error = "fault needs a kind";
        return false;
    }
    TFault f;
    f.Kind = d["kind"].get<std::string>();
    f.Status = d.value("status", 0);
    f.Reason = d.value("reason", "");
    f.Count = d.value("count", 1);
    f.Method = d.value("method", "");
    f.PathPrefix = d.value("path", "");
    f.AfterBytes = d.value("afterBytes", -1LL);
    f.RetryAfter = d.value("retryAfter", -1);
    f.DelayMs = d.value("delayMs", 0LL);
    // Only the field that a kind depends on is checked. Fields that do not apply to the kind are
    // stored and then ignored.
    if (f.Kind == "chunkStatus" || f.Kind == "status") {
        if (f.Status < 400 || f.Status > 599) {
            error = "status must be 400..599";
            return false;
        }
    } else if (f.Kind == "delay") {
        if (f.DelayMs < 1 || f.DelayMs > kMaxFaultDelayMs) {
            error = "delayMs must be 1.." + std::to_string(kMaxFaultDelayMs);
            return false;
        }
    } else if (f.Kind != "dropConnection" && f.Kind != "shortRange" && f.Kind != "dropAnswer") {
        error = "unknown fault kind: " + f.Kind;
        return false;
    }
    if (f.Count < 1) {
        error = "count must be at least 1";
        return false;
    }
    // Parsing and checking run unlocked, and the lock is held only to append.
    std::lock_guard lock(FMutex);
    FQueue.push_back(f);
    return true;
}

std::optional<TFault> TFaults::Take(const std::string& kind, const std::string& method,
                                    const std::string& path) {
    std::lock_guard lock(FMutex);
    return TakeLocked(kind, method, path);
}

std::optional<TFault> TFaults::TakeLocked(const std::string& kind, const std::string& method,
                                          const std::string& path) {
    // Faults are matched in queue order, so the oldest matching fault wins.
    for (auto it = FQueue.begin(); it != FQueue.end(); ++it) {
        const bool isChunk = !IsRequestFault(it->Kind);
        // An empty kind matches any chunk fault. For example, with a queue of [status GET /a,
        // chunkStatus], TakeChunkFault skips the first entry and returns the second.
        if (kind.empty() ? !isChunk : it->Kind != kind)
            continue;
        if (!isChunk) {
            if (!it->Method.empty() && it->Method != method)
                continue;
            // rfind(prefix, 0) == 0 is a starts-with test, so the prefix "/upload" matches both
            // "/upload/x" and "/uploads".
            if (!it->PathPrefix.empty() && path.rfind(it->PathPrefix, 0) != 0)
                continue;
        }
        // The copy is taken before the decrement, so the caller sees the count before this hit. A
        // fault with count 2 returns 2 and stays queued, then returns 1 and is erased.
        TFault f = *it;
        if (--it->Count <= 0)
            FQueue.erase(it);
        return f;
    }
    return std::nullopt;
}

std::optional<TFault> TFaults::TakeChunkFault() {
    return Take("", "", "");
}

std::optional<TFault> TFaults::TakeStatusFault(const std::string& method, const std::string& path) {
    return Take("status", method, path);
}

std::optional<TFault> TFaults::TakeDropAnswerFault(const std::string& method, const std::string& path) {
    return Take("dropAnswer", method, path);
}

void TFaults::WaitForDelayFault(const std::string& method, const std::string& path) {
    std::unique_lock lock(FMutex);
    // Checking stop before the take means a stopped instance does not use up delay faults.
    if (FStopped)
        return;
    const auto fault = TakeLocked("delay", method, path);
    if (!fault)
        return;
    // The wait ends on timeout, on Stop, or when any Clear runs after this snapshot. The fault
    // stays used up even when the wait is cut short.
    const unsigned long long clears = FClearCount;
    FWake.wait_for(lock, std::chrono::milliseconds(fault->DelayMs),
                   [&] { return FStopped || FClearCount != clears; });
}

TJson TFaults::List() const {
    std::lock_guard lock(FMutex);
    TJson list = TJson::array();
    for (const TFault& f : FQueue)
        list.push_back({{"kind", f.Kind},
                        {"status", f.Status},
                        {"reason", f.Reason},
                        {"count", f.Count},
                        {"method", f.Method},
                        {"path", f.PathPrefix},
                        {"afterBytes", f.AfterBytes},
                        {"retryAfter", f.RetryAfter},
                        {"delayMs", f.DelayMs}});
    return list;
}

void TFaults::Clear() {
    std::lock_guard lock(FMutex);
    FQueue.clear();
    // A counter is used instead of a flag so that each waiter compares against its own snapshot.
    ++FClearCount;
    FWake.notify_all();
}

bool TFaults::SetLatency(long long ms, std::string& error) {
    // Zero is accepted and turns latency off.
    if (ms < 0 || ms > kMaxLatencyMs) {
        error = "latency must be 0.." + std::to_string(kMaxLatencyMs) + " ms";
        return false;
    }
    std::lock_guard lock(FMutex);
    FLatencyMs = ms;
    return true;
}

long long TFaults::Latency() const {
    std::lock_guard lock(FMutex);
    return FLatencyMs;
}

void TFaults::WaitLatency() {
    std::unique_lock lock(FMutex);
    if (FStopped || FLatencyMs <= 0)
        return;
    // The latency is read once, so a later SetLatency does not change a wait already running.
    // Clear wakes this wait, but the predicate keeps it waiting.
    FWake.wait_for(lock, std::chrono::milliseconds(FLatencyMs), [&] { return FStopped; });
}

void TFaults::Stop() {
    std::lock_guard lock(FMutex);
    FStopped = true;
    FWake.notify_all();
}

} // namespace vaultrix::emu
