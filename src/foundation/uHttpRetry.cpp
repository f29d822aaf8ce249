/*
 * Decides whether an HTTP answer or error is worth another try, how long to wait first, and runs
 * the attempt loop. ExecuteWithRetry classifies each answer with IsTemporaryHttpAnswer, takes its
 * delay from RetryDelayMs (which prefers a larger Retry-After from RetryAfterMs) and then waits
 * through the policy's Sleep or RetrySleep. RetrySleep reads a process-wide override that
 * TScopedRetrySleep installs and restores under one mutex, so overrides stack and must end in
 * reverse order of creation.
 */
#include "foundation/uHttpRetry.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>

#include "foundation/uLogger.h"
#include "platform/uJson.h"
#include "platform/uStopSignal.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// Five minutes; it caps only a Retry-After that already exceeds the computed backoff.
constexpr long long kMaxRetryAfterMs = 5 * 60 * 1000;

// Expects a body shaped {"error":{"errors":[{"reason":...}]}}; a body that does not parse or has
// another shape gives false, which leaves such a 403 permanent.
bool IsRateLimitReason(const THttpResponse& response) {
    const auto json = TryParseJson(response.Body);
    if (!json || !json->is_object() || !json->contains("error") || !(*json)["error"].is_object())
        return false;
    const TJson& error = (*json)["error"];
    if (!error.contains("errors") || !error["errors"].is_array())
        return false;
    for (const auto& item : error["errors"]) {
        const std::string reason = JsonTextMember(item, "reason");
        if (reason == "rateLimitExceeded" || reason == "userRateLimitExceeded")
            return true;
    }
    return false;
}

double DefaultRandom() {
    // One engine per thread, seeded once, so no lock is needed between threads.
    thread_local std::mt19937 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// "Wed, 21 Oct 2015 07:28:00 GMT"
std::optional<long long> HttpDateFromNowMs(const std::string& text) {
    std::tm tm{};
    // timegm reads the parsed fields as UTC; a date already past gives a negative result, which
    // RetryAfterMs clamps to zero. A date 30 s ahead gives 30000.
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end)
        return std::nullopt;
    const time_t when = timegm(&tm);
    return (static_cast<long long>(when) - static_cast<long long>(std::time(nullptr))) * 1000;
}

std::mutex& SleepOverrideLock() {
    static std::mutex lock;
    return lock;
}

std::function<bool(long long)>& SleepOverride() {
    static std::function<bool(long long)> sleep;
    return sleep;
}

} // namespace

bool RetrySleep(long long ms) {
    // The function is copied under the lock and called outside it, so a long wait never holds the
    // lock.
    std::function<bool(long long)> sleep;
    {
        std::lock_guard<std::mutex> guard(SleepOverrideLock());
        sleep = SleepOverride();
    }
    return sleep ? sleep(ms) : WaitForStopOrTimeout(ms);
}

TScopedRetrySleep::TScopedRetrySleep(std::function<bool(long long ms)> sleep) {
    std::lock_guard<std::mutex> guard(SleepOverrideLock());
    // The saved wait is put back by the destructor.
    FPrevious = std::move(SleepOverride());
    SleepOverride() = std::move(sleep);
}

TScopedRetrySleep::~TScopedRetrySleep() {
    std::lock_guard<std::mutex> guard(SleepOverrideLock());
    SleepOverride() = std::move(FPrevious);
}

bool IsTemporaryHttpAnswer(const THttpResponse& response) {
    if (IsTemporaryHttpStatus(response.Status))
        return true;
    return response.Status == 403 && IsRateLimitReason(response);
}

bool IsRateLimitAnswer(const THttpResponse& response) {
    return response.Status == 429 || (response.Status == 403 && IsRateLimitReason(response));
}

long long RetryAfterMs(const THttpResponse& response) {
    const std::string text = Trim(response.Header("Retry-After"));
    if (text.empty())
        return -1;
    long long seconds = 0;
    // Plain seconds come first: "120" gives 120000; a negative count gives -1 rather than being
    // read as a date.
    if (TryStrToInt64(text, seconds))
        return seconds >= 0 ? seconds * 1000 : -1;
    const auto ms = HttpDateFromNowMs(text);
    return ms ? std::max(0LL, *ms) : -1;
}

long long RetryDelayMs(const TRetryPolicy& policy, int retry, const THttpResponse* answer) {
    long long delay = policy.BaseDelayMs;
    // Doubling stops once MaxDelayMs is reached, so a large retry count cannot overflow. Defaults:
    // retry 1 waits 1000, retry 3 waits 4000, retry 7 is held at 32000; a random 0.25 then adds
    // 250 of jitter.
    for (int i = 1; i < retry && delay < policy.MaxDelayMs; ++i)
        delay *= 2;
    delay = std::min(delay, policy.MaxDelayMs);
    const double random = policy.Random ? policy.Random() : DefaultRandom();
    delay += static_cast<long long>(random * static_cast<double>(policy.MaxJitterMs));
    if (answer) {
        const long long asked = RetryAfterMs(*answer);
        if (asked > delay)
            delay = std::min(asked, kMaxRetryAfterMs);
    }
    return delay;
}

THttpResponse ExecuteWithRetry(const std::function<THttpResponse()>& attempt, const TRetryPolicy& policy,
                               const std::string& what) {
    // A MaxAttempts of zero or less still allows one attempt.
    const int attempts = std::max(1, policy.MaxAttempts);
    for (int n = 1;; ++n) {
        std::optional<THttpResponse> answer;
        std::string failure;
        try {
            answer = attempt();
            // On the last attempt even a temporary answer is handed back as is.
            if (!IsTemporaryHttpAnswer(*answer) || n == attempts)
                return *answer;
            failure = Format("HTTP %d", answer->Status);
        } catch (const EHttpError& e) {
            if (!e.IsTemporary() || n == attempts)
                throw;
            failure = e.what();
        }
        // `answer` is empty when the attempt threw, so only a real answer's Retry-After can
        // lengthen the wait.
        const long long delay = RetryDelayMs(policy, n, answer ? &*answer : nullptr);
        LogWarnFmt("Gecici hata, istek tekrarlanacak (%s): %s; %lld ms sonra (deneme %d/%d)", what.c_str(),
                   RedactSecrets(failure).c_str(), delay, n + 1, attempts);
        const bool stopped = policy.Sleep ? policy.Sleep(delay) : RetrySleep(delay);
        // A stop hands over the last answer, or raises a new temporary EHttpError carrying only
        // the failure text.
        if (stopped) {
            if (answer)
                return *answer;
            throw EHttpError(failure, THttpFailureKind::Temporary);
        }
    }
}

} // namespace vaultrix
