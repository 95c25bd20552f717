/*
 * Computes the backoff schedule and decides which outcomes deserve another attempt. next_attempt
 * checks the window and the retry count first. It then scales unjittered_delay by the caller's
 * random value, so the wait falls between zero and that delay. The two classify functions sort
 * outcomes into Transient or Final, and format_delay renders a wait for the warning text.
 */
#include "http/retry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "core/strcat.hpp"

namespace qv::http {

std::chrono::nanoseconds unjittered_delay(const RetryPolicy& policy, std::uint32_t retries) noexcept {
  const double factor =
      retries >= 32 ? double(std::numeric_limits<std::uint32_t>::max()) : double(std::uint64_t{1} << retries);
  const double ns = double(policy.base.count()) * factor;
  const double cap = double(policy.cap.count());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(ns, cap)));
}

std::optional<WallClock::time_point> next_attempt(const RetryPolicy& policy, WallClock::time_point start,
                                                  WallClock::time_point now, std::uint32_t retries,
                                                  double random) noexcept {
  const auto elapsed = now > start ? now - start : WallClock::duration::zero();
  if (elapsed >= policy.window) return std::nullopt;
  if (retries >= policy.max_retries) return std::nullopt;
  // With base 1s, retries 2 and random 0.5, the wait is 4s × 0.5, so the attempt falls 2s after
  // now.
  const double jittered = double(unjittered_delay(policy, retries).count()) * random;
  const auto delay =
      std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(jittered, double(policy.cap.count()))));
  return now + std::chrono::duration_cast<WallClock::duration>(delay);
}

double thread_random() noexcept {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // 53 random bits: exactly representable, never reaches 1.
  return double(gen() >> 11) * 0x1.0p-53;
}

Retryable classify_status(unsigned status) noexcept {
  if ((status >= 500 && status <= 599) || status == 408 || status == 429) return Retryable::Transient;
  return Retryable::Final;
}

Retryable classify_failure(const TransportError& error) noexcept {
  // Only failures while sending the request can be transient. Any other kind is final whatever its
  // cause.
  if (error.kind != TransportErrorKind::Request) return Retryable::Final;
  switch (error.cause) {
    case TransportCause::Timeout:
    case TransportCause::Connect:
    case TransportCause::IncompleteMessage:
    case TransportCause::ConnectionReset: return Retryable::Transient;
    case TransportCause::Verification:  // the same certificate fails the same way next time
    case TransportCause::Cancelled:
    case TransportCause::None:
    case TransportCause::Other: return Retryable::Final;
  }
  return Retryable::Final;
}

std::string format_delay(std::chrono::nanoseconds d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  auto fixed3 = [](std::int64_t whole, std::int64_t frac) {
    std::string f = str_cat(frac);
    // The fraction is zero-padded to three digits, so 2004ms becomes fixed3(2, 4), which reads
    // "2.004s".
    return str_cat(whole, ".", std::string(3 - std::min<std::size_t>(3, f.size()), '0'), f);
  };
  if (us < 1'000'000) return str_cat(fixed3(us / 1000, us % 1000), "ms");
  const auto ms = us / 1000;
  return str_cat(fixed3(ms / 1000, ms % 1000), "s");
}

}  // namespace qv::http
