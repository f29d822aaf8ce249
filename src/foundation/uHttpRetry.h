#pragma once
// The one retry-with-backoff helper of the cloud clients. A temporary failure (no answer, 408, 429,
// 5xx, Google's rate-limit 403) is tried again after 1, 2, 4, 8, 16 s (at most 32 s) plus a random
// jitter, or after the server's Retry-After; a permanent answer returns at once. A stop request
// ends the waiting: the last answer (or error) is what the caller gets.
#include <functional>
#include <string>

#include "platform/uHttpClient.h"

namespace vaultrix {

// 408, 429, 500-599, and 403 whose Google error reason is rateLimitExceeded or
// userRateLimitExceeded.
bool IsTemporaryHttpAnswer(const THttpResponse& response);
// 429, and 403 whose Google error reason is rateLimitExceeded or userRateLimitExceeded: the
// service asks for fewer requests.
bool IsRateLimitAnswer(const THttpResponse& response);
// Retry-After of the answer in milliseconds (seconds or an HTTP date); -1 when absent or unusable.
long long RetryAfterMs(const THttpResponse& response);

struct TRetryPolicy {
    int MaxAttempts = 6; // the first try and five retries
    long long BaseDelayMs = 1000;
    long long MaxDelayMs = 32000;
    long long MaxJitterMs = 1000;
    // Waits; true when the wait was cut short by a stop request. Default: the process's stop signal.
    std::function<bool(long long ms)> Sleep;
    // A value in [0, 1) for the jitter. Default: random.
    std::function<double()> Random;
};

// The wait before retry `retry` (1 for the first retry): exponential with jitter, or the
// answer's Retry-After when it asks for more (never beyond a few minutes).
long long RetryDelayMs(const TRetryPolicy& policy, int retry, const THttpResponse* answer);

// Runs `attempt` until it gives an answer that is not temporary, or the attempts are used up
// (then the last answer is returned, or its temporary error raised again). A permanent EHttpError
// leaves at once. `what` names the request in the WARN line of each retry.
THttpResponse ExecuteWithRetry(const std::function<THttpResponse()>& attempt, const TRetryPolicy& policy,
                               const std::string& what);

// The wait of a policy without a Sleep of its own: the test seam below when one lives, else the
// process's stop-aware wait; true when a stop request cut it short.
bool RetrySleep(long long ms);

// Test seam: while it lives, every policy without a Sleep of its own waits through `sleep`
// instead of the stop signal, in every thread of the process. The previous wait comes back when
// it goes away.
class TScopedRetrySleep {
public:
    explicit TScopedRetrySleep(std::function<bool(long long ms)> sleep);
    ~TScopedRetrySleep();
    TScopedRetrySleep(const TScopedRetrySleep&) = delete;
    TScopedRetrySleep& operator=(const TScopedRetrySleep&) = delete;

private:
    std::function<bool(long long ms)> FPrevious;
};

} // namespace vaultrix
