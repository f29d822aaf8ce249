#pragma once
// Faults queued by the tests through the admin API. Chunk faults hit the next data PUTs to an
// upload session; status faults hit the next requests matching a method and a path prefix;
// dropAnswer faults let such a request take effect and then drop its connection unanswered;
// delay faults hold such a request for a while before it is handled as usual.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/uJson.h"

namespace vaultrix::emu {

struct TFault {
    std::string Kind;          // chunkStatus, dropConnection, shortRange, status, dropAnswer, delay
    int Status = 0;            // chunkStatus / status: the answer's status
    std::string Reason;        // Google error reason of the answer (defaults by status)
    int Count = 1;             // how many requests it hits
    std::string Method;        // status: only this method (any when empty)
    std::string PathPrefix;    // status: only paths starting with this (any when empty)
    long long AfterBytes = -1; // dropConnection: bytes read before the drop (-1: half the chunk)
    int RetryAfter = -1;       // chunkStatus / status: Retry-After seconds of the answer (-1: none)
    long long DelayMs = 0;     // delay: how long the request waits before it is handled
};

inline constexpr long long kMaxFaultDelayMs = 60000;
inline constexpr long long kMaxLatencyMs = 10000;

class TFaults {
public:
    // Parses and queues a fault; false with a reason when the description is not understood.
    bool Add(const TJson& description, std::string& error);
    std::optional<TFault> TakeChunkFault();
    std::optional<TFault> TakeStatusFault(const std::string& method, const std::string& path);
    std::optional<TFault> TakeDropAnswerFault(const std::string& method, const std::string& path);
    // Waits out the first queued delay fault matching the request, if there is one. Emptying
    // the queue or stopping ends the waits early, so neither a test nor a stop waits them out.
    void WaitForDelayFault(const std::string& method, const std::string& path);
    TJson List() const;
    void Clear();
    // A fixed wait before every request (0: none), as a network round trip would add. Not a
    // queued fault: emptying the queue leaves it.
    bool SetLatency(long long ms, std::string& error);
    long long Latency() const;
    void WaitLatency();
    // Ends every wait and lets no new one begin.
    void Stop();

private:
    mutable std::mutex FMutex;
    std::condition_variable FWake;
    unsigned long long FClearCount = 0;
    bool FStopped = false;
    long long FLatencyMs = 0;
    std::vector<TFault> FQueue;
    // The first queued fault of that kind ("" : any chunk fault) matching the request.
    std::optional<TFault> Take(const std::string& kind, const std::string& method, const std::string& path);
    std::optional<TFault> TakeLocked(const std::string& kind, const std::string& method,
                                     const std::string& path);
};

} // namespace vaultrix::emu
