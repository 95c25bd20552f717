#pragma once
// The retry policy (exponential backoff with full jitter inside a total window) and
// the classification of an attempt's outcome. Both are pure functions so that the
// schedule can be checked without waiting; the clock, the sleep and the random
// source are supplied by the caller.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "http/error.hpp"

namespace qv::http {

using WallClock = std::chrono::system_clock;

struct RetryPolicy {
  std::chrono::nanoseconds base = std::chrono::seconds(1);  // delay of the first retry
  std::chrono::nanoseconds cap = std::chrono::seconds(10);  // largest delay
  std::chrono::nanoseconds window = std::chrono::seconds(300);
  std::uint32_t max_retries = 32;
};

// base * 2^retries (the factor saturates at the largest 32-bit value), capped.
std::chrono::nanoseconds unjittered_delay(const RetryPolicy& policy, std::uint32_t retries) noexcept;

// When the next attempt is due, or nothing when the window is spent or the retries
// are used up. `random` is uniform in [0, 1). A clock that went backwards counts as
// no time elapsed.
std::optional<WallClock::time_point> next_attempt(const RetryPolicy& policy, WallClock::time_point start,
                                                  WallClock::time_point now, std::uint32_t retries,
                                                  double random) noexcept;

// Uniform in [0, 1) from a generator private to the calling thread.
double thread_random() noexcept;

enum class Retryable { Transient, Final };

// 408, 429 and 5xx are worth another attempt; any other status is an answer.
Retryable classify_status(unsigned status) noexcept;
Retryable classify_failure(const TransportError& error) noexcept;

// The wait as the retry warning shows it: "523.114ms", "2.004s".
std::string format_delay(std::chrono::nanoseconds d);

}  // namespace qv::http
