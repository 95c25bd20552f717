/*
 * Checks the retry helpers: the capped doubling delay, the limits on retry count and elapsed
 * window, jittered next-attempt times, the random source, which statuses and transport failures
 * count as transient, and the text of delays and errors. Each test builds a default RetryPolicy,
 * so the expected numbers pin its defaults: a one-second delay that doubles up to a ten-second
 * cap, and the count and window limits checked below.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "http/retry.hpp"

namespace qv::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(RetryPolicy, UnjitteredDelaysDoubleFromOneSecondUpToTen) {
  const RetryPolicy p;
  // Retry 4 would double to 16s and is cut to the 10s cap. Retries 31, 32 and 1000 still give 10s,
  // so large counts must not overflow the doubling.
  const std::pair<std::uint32_t, nanoseconds> table[] = {{0, 1s},  {1, 2s},   {2, 4s},   {3, 8s},    {4, 10s},
                                                         {5, 10s}, {31, 10s}, {32, 10s}, {1000, 10s}};
  for (auto [n, want] : table) EXPECT_EQ(unjittered_delay(p, n), want) << "retry " << n;
}

TEST(RetryPolicy, MostRetriesFollowFromTheWindow) {
  // The first retry at which the un-jittered delays add up to the window.
  const RetryPolicy p;
  // Summing 1+2+4+8 = 15s, then 10s per retry, reaches 305s at n = 32. At n = 31 the sum is 295s,
  // so the window lies above 295s and at most 305s, and max_retries must be 32.
  nanoseconds sum{0};
  std::uint32_t n = 0;
  for (;; ++n) {
    sum += unjittered_delay(p, n);
    if (sum >= p.window) break;
  }
  EXPECT_EQ(n, p.max_retries);
  EXPECT_EQ(sum, 305s);
}

// One row holds the time since the first attempt, the retries already made, a random draw in [0,
// 1), and the expected wait from now.
struct NextCase {
  const char* name;
  nanoseconds elapsed;
  std::uint32_t retries;
  double random;
  std::optional<nanoseconds> delay;  // nothing: no retry
};

class NextAttempt : public ::testing::TestWithParam<NextCase> {};

TEST_P(NextAttempt, Table) {
  const auto& c = GetParam();
  const RetryPolicy p;
  // The start lies 1000 hours after the clock's epoch, so the negative-elapsed row still gives a
  // now after the epoch.
  const auto start = WallClock::time_point(std::chrono::hours(1000));
  const auto now = start + std::chrono::duration_cast<WallClock::duration>(c.elapsed);
  const auto due = next_attempt(p, start, now, c.retries, c.random);
  if (!c.delay) {
    EXPECT_FALSE(due.has_value());
  } else {
    ASSERT_TRUE(due.has_value());
    // The wait is the unjittered delay times the draw. Retry 3 gives 8s × 0.25 = 2s, retry 4 gives
    // the 10s cap × 0.5 = 5s, and a draw of 0 gives no wait.
    EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(*due - now), *c.delay);
  }
}

// last_allowed expects a wait even though 299s + 5s passes the window, so this table holds only
// the time already spent against it. Retry 32 is refused because max_retries is 32, and a negative
// elapsed time still gets a normal delay.
INSTANTIATE_TEST_SUITE_P(Table, NextAttempt,
                         ::testing::Values(NextCase{"first_half", 0s, 0, 0.5, 500ms},
                                           NextCase{"first_zero", 0s, 0, 0.0, 0s}, NextCase{"fourth", 10s, 3, 0.25, 2s},
                                           NextCase{"capped", 20s, 4, 0.5, 5s},
                                           NextCase{"saturated_factor", 100s, 31, 0.75, 7500ms},
                                           NextCase{"last_allowed", 299s, 31, 0.5, 5s},
                                           NextCase{"retries_used_up", 1s, 32, 0.5, std::nullopt},
                                           NextCase{"window_spent", 300s, 1, 0.5, std::nullopt},
                                           NextCase{"clock_went_back", -50s, 0, 0.5, 500ms}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(RetryPolicy, ThreadRandomStaysInUnitInterval) {
  double lo = 1, hi = 0;
  // All draws must lie in [0, 1) and must reach below 0.01 and above 0.99. A uniform source misses
  // either end with odds near 0.99^10000.
  for (int i = 0; i < 10000; ++i) {
    double r = thread_random();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  }
  EXPECT_LT(lo, 0.01);
  EXPECT_GT(hi, 0.99);
}

TEST(RetryClassification, Statuses) {
  // Every status from 500 to 599, plus 408 and 429, is transient. 499 and 600 sit just outside and
  // are final.
  for (unsigned s : {500u, 502u, 503u, 504u, 599u, 408u, 429u})
    EXPECT_EQ(classify_status(s), Retryable::Transient) << s;
  for (unsigned s : {100u, 200u, 204u, 301u, 304u, 400u, 401u, 404u, 409u, 499u, 600u})
    EXPECT_EQ(classify_status(s), Retryable::Final) << s;
}

TEST(RetryClassification, Failures) {
  struct Case {
    TransportErrorKind kind;
    TransportCause cause;
    Retryable want;
  };
  // Only the Request kind with a timeout, connect, incomplete-message or reset cause is transient.
  // The same timeout under Body is final, so both kind and cause decide.
  const Case table[] = {
      {TransportErrorKind::Request, TransportCause::Timeout, Retryable::Transient},
      {TransportErrorKind::Request, TransportCause::Connect, Retryable::Transient},
      {TransportErrorKind::Request, TransportCause::IncompleteMessage, Retryable::Transient},
      {TransportErrorKind::Request, TransportCause::ConnectionReset, Retryable::Transient},
      {TransportErrorKind::Request, TransportCause::Other, Retryable::Final},
      {TransportErrorKind::Request, TransportCause::None, Retryable::Final},
      {TransportErrorKind::Request, TransportCause::Cancelled, Retryable::Final},
      {TransportErrorKind::Request, TransportCause::Verification, Retryable::Final},
      {TransportErrorKind::Builder, TransportCause::Other, Retryable::Final},
      {TransportErrorKind::Redirect, TransportCause::Other, Retryable::Final},
      {TransportErrorKind::Body, TransportCause::Timeout, Retryable::Final},
      {TransportErrorKind::Decode, TransportCause::Other, Retryable::Final},
  };
  for (const auto& c : table) {
    TransportError e;
    e.kind = c.kind;
    e.cause = c.cause;
    EXPECT_EQ(classify_failure(e), c.want) << int(c.kind) << "/" << int(c.cause);
  }
}

TEST(RetryWarning, DelayText) {
  // Below one second the delay is written in milliseconds, and from one second up in seconds,
  // always with three decimals.
  EXPECT_EQ(format_delay(523114us), "523.114ms");
  EXPECT_EQ(format_delay(2004ms), "2.004s");
  EXPECT_EQ(format_delay(0ns), "0.000ms");
}

TEST(HttpErrors, Messages) {
  TransportError e;
  e.kind = TransportErrorKind::Request;
  e.url = "http://127.0.0.1:9/";
  // With no retries made, the transport error's own text and URL are kept. After retries, the
  // message gives only their count.
  EXPECT_EQ(HttpError::retry(e, 0).message, "error sending request for url (http://127.0.0.1:9/)");
  EXPECT_EQ(HttpError::retry(e, 3).message, "Request failed after 3 retries");
  e.url.reset();
  e.kind = TransportErrorKind::Decode;
  EXPECT_EQ(HttpError::transport(e).message, "error decoding response body");
  EXPECT_EQ(HttpError::bad_header_name().message, "invalid HTTP header name");
  EXPECT_EQ(HttpError::bad_header_value().message, "failed to parse header value");
  const std::pair<TransportErrorKind, const char*> texts[] = {
      {TransportErrorKind::Builder, "builder error"},
      {TransportErrorKind::Request, "error sending request"},
      {TransportErrorKind::Redirect, "error following redirect"},
      {TransportErrorKind::Body, "request or response body error"},
      {TransportErrorKind::Decode, "error decoding response body"},
      {TransportErrorKind::Upgrade, "error upgrading connection"}};
  for (auto [k, t] : texts) EXPECT_EQ(display(k), t);
}

}  // namespace
}  // namespace qv::http
