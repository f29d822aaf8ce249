// The retry helper: which answers are tried again, after how long, and when it gives up.
#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "foundation/uHttpRetry.h"

using namespace vaultrix;

namespace {

// Adds a Retry-After header only when one is given, so the other cases fall back to the plain
// backoff.
THttpResponse Answer(int status, const std::string& body = {}, const std::string& retryAfter = {}) {
    THttpResponse r;
    r.Status = status;
    r.Body = body;
    if (!retryAfter.empty())
        r.Headers.emplace_back("Retry-After", retryAfter);
    return r;
}

// Two 403 bodies: the usageLimits rate-limit reason is retried, and the permission reason is not.
const char* const kRateLimit =
    R"({"error":{"code":403,"errors":[{"domain":"usageLimits","reason":"userRateLimitExceeded"}]}})";
const char* const kForbidden =
    R"({"error":{"code":403,"errors":[{"domain":"global","reason":"insufficientFilePermissions"}]}})";

using TStep = std::variant<THttpResponse, EHttpError>;

// What a run saw: the number of calls, each requested wait in milliseconds, the final status (0
// when an error escaped) and that error's text.
struct TRun {
    int Calls = 0;
    std::vector<long long> Waits;
    int FinalStatus = 0;
    std::string Raised;
};

// Replays the steps in order and repeats the last one once only it is left, so a single step
// answers every further attempt; Random is fixed at 0.5 so the waits are exact, and a true return
// from Sleep stops the retries.
TRun RunSteps(std::deque<TStep> steps, bool stopOnFirstWait = false) {
    TRun run;
    TRetryPolicy policy;
    policy.Random = [] { return 0.5; };
    policy.Sleep = [&run, stopOnFirstWait](long long ms) {
        run.Waits.push_back(ms);
        return stopOnFirstWait;
    };
    try {
        run.FinalStatus = ExecuteWithRetry(
                              [&]() -> THttpResponse {
                                  ++run.Calls;
                                  TStep step = steps.front();
                                  if (steps.size() > 1)
                                      steps.pop_front();
                                  if (auto* error = std::get_if<EHttpError>(&step))
                                      throw *error;
                                  return std::get<THttpResponse>(step);
                              },
                              policy, "test")
                              .Status;
    } catch (const EHttpError& e) {
        run.Raised = e.what();
    }
    return run;
}

EHttpError Dropped() {
    return EHttpError("baglanti koptu", THttpFailureKind::Temporary);
}

} // namespace

// With Random at 0.5 the waits are 1500, 2500, 4500, 8500 and 16500, which is 1000 * 2^(n-1) plus
// 500 for attempt n; a run makes six calls at most, and a Retry-After of 7 gives 7000 while 0
// keeps 1500.
TEST(HttpRetry, TemporaryAnswersAreRetriedWithGrowingWaitsPermanentOnesAreNot) {
    const struct {
        const char* Title;
        std::deque<TStep> Steps;
        int Calls;
        std::vector<long long> Waits;
        int Status;
        std::string Raised;
    } cases[] = {
        {"success at once", {Answer(200)}, 1, {}, 200, ""},
        {"two 503 then success", {Answer(503), Answer(502), Answer(200)}, 3, {1500, 2500}, 200, ""},
        {"not found is an answer", {Answer(404)}, 1, {}, 404, ""},
        {"a plain 403 is permanent", {Answer(403, kForbidden)}, 1, {}, 403, ""},
        // Only new tokens change these: a retry would only hammer the token endpoint.
        {"401 is permanent", {Answer(401), Answer(200)}, 1, {}, 401, ""},
        {"a revoked refresh token (invalid_grant) is permanent",
         {Answer(400,
                 R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})"),
          Answer(200)},
         1,
         {},
         400,
         ""},
        {"an unknown client (invalid_client) is permanent",
         {Answer(401, R"({"error":"invalid_client","error_description":"The OAuth client was not found."})"),
          Answer(200)},
         1,
         {},
         401,
         ""},
        {"a rate-limit 403 is temporary", {Answer(403, kRateLimit), Answer(200)}, 2, {1500}, 200, ""},
        {"408 and 429 are temporary", {Answer(408), Answer(429), Answer(201)}, 3, {1500, 2500}, 201, ""},
        {"Retry-After asks for longer", {Answer(429, "", "7"), Answer(200)}, 2, {7000}, 200, ""},
        {"a shorter Retry-After does not cut the backoff",
         {Answer(503, "", "0"), Answer(200)},
         2,
         {1500},
         200,
         ""},
        {"a dropped connection is retried", {Dropped(), Answer(200)}, 2, {1500}, 200, ""},
        {"a refused address is not",
         {EHttpError("adres reddedildi", THttpFailureKind::Permanent)},
         1,
         {},
         0,
         "adres reddedildi"},
        {"attempts used up: the last answer", {Answer(503)}, 6, {1500, 2500, 4500, 8500, 16500}, 503, ""},
        {"attempts used up on errors: the last error",
         {Dropped()},
         6,
         {1500, 2500, 4500, 8500, 16500},
         0,
         "baglanti koptu"},
    };
    for (const auto& c : cases) {
        const TRun run = RunSteps(c.Steps);
        EXPECT_EQ(run.Calls, c.Calls) << c.Title;
        EXPECT_EQ(run.Waits, c.Waits) << c.Title;
        EXPECT_EQ(run.FinalStatus, c.Status) << c.Title;
        EXPECT_EQ(run.Raised, c.Raised) << c.Title;
    }
}

TEST(HttpRetry, WaitsAreCappedAndAStopEndsThem) {
    TRetryPolicy policy;
    policy.Random = [] { return 0.0; };
    // With Random at 0 attempt 6 waits 32000, attempt 30 is capped at the same, and a Retry-After
    // of 86400 seconds is capped at five minutes.
    EXPECT_EQ(RetryDelayMs(policy, 6, nullptr), 32000);
    EXPECT_EQ(RetryDelayMs(policy, 30, nullptr), 32000);
    const THttpResponse greedy = Answer(429, "", "86400");
    EXPECT_EQ(RetryDelayMs(policy, 1, &greedy), 5 * 60 * 1000);
    // An unreadable Retry-After gives -1, and an HTTP date already in the past gives 0.
    EXPECT_EQ(RetryAfterMs(Answer(503, "", "soon")), -1);
    EXPECT_EQ(RetryAfterMs(Answer(503, "", "Wed, 21 Oct 2015 07:28:00 GMT")), 0);

    // A service stop during the wait: no further attempt, the caller gets what there is.
    const TRun stopped = RunSteps({Answer(503), Answer(200)}, true);
    EXPECT_EQ(stopped.Calls, 1);
    EXPECT_EQ(stopped.FinalStatus, 503);
    const TRun stoppedOnError = RunSteps({Dropped(), Answer(200)}, true);
    EXPECT_EQ(stoppedOnError.Calls, 1);
    EXPECT_EQ(stoppedOnError.Raised, "baglanti koptu");
}
