/*
 * Turns a topic's provider and interval parameter into a bar length through fixed word tables, and
 * from that the opening time of the last closed bar, the data delay and the block flag. `interval`
 * picks one table and one parameter key per provider; `last_closed_time_relative` builds on it,
 * checking the timestamp's nanosecond range, flooring to the bar grid and stepping back one bar.
 * `last_closed_time` feeds it the system clock. `delay_ms` and `is_block` read the raw parameter
 * words directly and do not go through the tables.
 */
#include "datasource/topic_interval.hpp"

#include <limits>
#include <span>

namespace qv::ds {
namespace {

using std::chrono::seconds;

// One table row: the exact provider word and its bar length in seconds. Rows are matched by byte
// equality, so "1m" and "1M" are different rows.
struct Word {
  std::string_view word;
  std::int64_t secs;
};

constexpr std::int64_t kMinute = 60, kHour = 3600, kDay = 86400;

// The table for every provider that `interval` does not name, keyed by "interval". "1M" is a fixed
// 30 days, not a calendar month.
constexpr Word kGeneral[] = {
    {"1m", kMinute},       {"3m", 3 * kMinute}, {"5m", 5 * kMinute}, {"10m", 10 * kMinute}, {"15m", 15 * kMinute},
    {"30m", 30 * kMinute}, {"1h", kHour},       {"2h", 2 * kHour},   {"4h", 4 * kHour},     {"6h", 6 * kHour},
    {"12h", 12 * kHour},   {"1d", kDay},        {"3d", 3 * kDay},    {"1w", 7 * kDay},      {"1M", 30 * kDay},
};

// Glassnode's day is spelled "24h"; "1d" is not listed and yields no interval.
constexpr Word kGlassnode[] = {
    {"10m", 10 * kMinute}, {"1h", kHour}, {"24h", kDay}, {"1w", 7 * kDay}, {"1month", 30 * kDay},
};

constexpr Word kCoinalyze[] = {
    {"1min", kMinute},    {"5min", 5 * kMinute}, {"15min", 15 * kMinute}, {"30min", 30 * kMinute}, {"1hour", kHour},
    {"2hour", 2 * kHour}, {"4hour", 4 * kHour},  {"6hour", 6 * kHour},    {"12hour", 12 * kHour},  {"daily", kDay},
};

// "block" is given a flat 10 minutes, the same as "10min".
constexpr Word kCryptoQuant[] = {
    {"min", kMinute}, {"block", 10 * kMinute}, {"10min", 10 * kMinute}, {"hour", kHour}, {"day", kDay},
};

constexpr Word kAmberdata[] = {{"minute", kMinute}, {"hour", kHour}, {"day", kDay}};

// These endpoints have one interval whatever their parameters say.
constexpr Word kAmberdataEndpoints[] = {
    {"derivatives/analytics/volatility/svi-minutely", kMinute},
    {"derivatives/analytics/realized-volatility/cones", kMinute},
    {"derivatives/analytics/realized-volatility/cones/tradfi", kMinute},
    {"derivatives/analytics/realized-volatility/implied-vs-realized/tradfi", kMinute},
    {"derivatives/analytics/trades-flow/block-volumes", kMinute},
    {"derivatives/analytics/trades-flow/decorated-trades", kMinute},
    {"derivatives/analytics/trades-flow/options-yields/tradfi", kMinute},
    {"derivatives/analytics/trades-flow/option-volumes/tradfi", kMinute},
    {"derivatives/analytics/trades-flow/gamma-exposures/normalized-usd", kMinute},
    {"derivatives/analytics/options-scanner/top-trades", kMinute},
    {"derivatives/analytics/trades-flow/gamma-exposures-snapshots", kHour},
    {"derivatives/analytics/futures-perpetuals/apr-basis/constant-maturities", 15 * kMinute},
    {"derivatives/analytics/futures-perpetuals/funding-rates", 8 * kHour},
    {"derivatives/analytics/futures-perpetuals/realized-funding-rates-cumulated", 8 * kHour},
};

// Linear scan; the first row whose word equals `word` wins, and an unlisted word gives nothing.
std::optional<seconds> lookup(std::span<const Word> table, std::string_view word) noexcept {
  for (const Word& w : table)
    if (w.word == word) return seconds(w.secs);
  return std::nullopt;
}

// An absent parameter and an unlisted word both give nothing.
std::optional<seconds> from_param(const Topic& t, std::string_view key, std::span<const Word> table) noexcept {
  const std::string* v = t.param(key);
  return v ? lookup(table, *v) : std::nullopt;
}

// An absent parameter (null) matches no word, so callers fall through to their default.
bool is_one_of(const std::string* v, std::initializer_list<std::string_view> words) noexcept {
  if (v == nullptr) return false;
  for (std::string_view w : words)
    if (*v == w) return true;
  return false;
}

// Floor division toward negative infinity.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  // C++ division truncates toward zero, so a non-exact quotient with signs that differ is one too
  // high. Example: floor_div(-7, 2): q = -3, remainder -1, so the result is -4.
  return (a % b != 0 && (a % b < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

// Flooring to seconds keeps nanos in [0, 1e9) before the epoch too. Example: -1.5 s becomes
// seconds -2 and nanos 500000000.
UtcInstant UtcInstant::from(std::chrono::sys_time<std::chrono::nanoseconds> t) noexcept {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return {secs.time_since_epoch().count(), static_cast<std::uint32_t>((t - secs).count())};
}

// The fallback text is returned only for a value outside the enumerators.
std::string_view display(ClosedTimeError e) noexcept {
  switch (e) {
    case ClosedTimeError::TimestampExceedsLimit: return "TimestampExceedsLimit";
  }
  return "ClosedTimeError";
}

// Provider names are compared exactly. Any other provider, coinbase included, is read through
// kGeneral. For Amberdata a fixed endpoint overrides whatever timeInterval says.
std::optional<seconds> interval(const Topic& t) noexcept {
  const std::string& p = t.provider;
  if (p == "glassnode") return from_param(t, "i", kGlassnode);
  if (p == "amberdata") {
    if (auto fixed = lookup(kAmberdataEndpoints, t.endpoint)) return fixed;
    return from_param(t, "timeInterval", kAmberdata);
  }
  if (p == "coinalyze") return from_param(t, "interval", kCoinalyze);
  if (p == "cryptoquant") return from_param(t, "window", kCryptoQuant);
  return from_param(t, "interval", kGeneral);
}

std::expected<std::optional<UtcMillis>, ClosedTimeError> last_closed_time_relative(const Topic& topic,
                                                                                   UtcInstant timestamp,
                                                                                   bool is_collect) noexcept {
  const auto iv = interval(topic);
  // No interval is a success holding nothing, returned before any range check.
  if (!iv) return std::optional<UtcMillis>{};

  // The alignment works in signed 64-bit nanoseconds; refuse what does not fit
  // rather than wrap. Before the epoch, borrow a second first: the earliest
  // instant has whole seconds whose product alone would not fit.
  std::int64_t secs = timestamp.seconds;
  std::int64_t subsec = timestamp.nanos;
  // Example: seconds -2 and nanos 500000000 become secs -1 and subsec -500000000, the same
  // instant. For the earliest instant, seconds -9223372037 times 1e9 would not fit, but
  // -9223372036 times 1e9 plus -854775808 lands exactly on INT64_MIN.
  if (secs < 0 && subsec > 0) {
    ++secs;
    subsec -= 1'000'000'000;
  }
  std::int64_t ts_ns;
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &ts_ns) ||
      __builtin_add_overflow(ts_ns, subsec, &ts_ns))
    return std::unexpected(ClosedTimeError::TimestampExceedsLimit);

  const std::int64_t iv_secs = iv->count();
  // One interval back from the floored instant is the opening of the last closed bar. Example: 1h
  // at 10:30 floors to 10:00 and gives 09:00. At exactly 10:00 it also gives 09:00, because the
  // 09:00 bar closes at that instant.
  std::int64_t step_ms = iv_secs * 1000;
  // Glassnode publishes an hourly bar only after the following hour has been
  // collected, so a collector steps back two hours.
  if (is_collect && topic.provider == "glassnode" && step_ms == 3'600'000) step_ms = 7'200'000;

  // Floor toward the past by the real interval (not the widened step), also for
  // instants before 1970. Done as a quotient so no intermediate can overflow.
  const std::int64_t bars = floor_div(ts_ns, iv_secs * 1'000'000'000);
  // The product returns to a multiple of the interval. Example: a 15-minute interval and 3 bars
  // give 2700000 ms.
  const std::int64_t floored_ms = bars * iv_secs * 1000;
  return std::optional<UtcMillis>(UtcMillis(std::chrono::milliseconds(floored_ms - step_ms)));
}

std::expected<std::optional<UtcMillis>, ClosedTimeError> last_closed_time(const Topic& topic,
                                                                          bool is_collect) noexcept {
  // The clock value is cast to nanoseconds before conversion, so `UtcInstant::from` sees a
  // sub-second part.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return last_closed_time_relative(topic, UtcInstant::from(now), is_collect);
}

// Delays key off the raw words, not `interval`. Among the general providers only coinbase and
// coinglass get interval-based delays. A listed provider with an absent or unlisted word gets
// 60000 ms; for example coinbase "1h" gives 60000.
std::uint64_t delay_ms(const Topic& t) noexcept {
  const std::string& p = t.provider;
  if (p == "coinbase" || p == "coinglass") {
    const std::string* v = t.param("interval");
    if (is_one_of(v, {"1m", "3m", "5m"})) return 10'000;
    if (is_one_of(v, {"10m", "15m", "30m"})) return 30'000;
    if (is_one_of(v, {"1d", "3d", "1w", "1M"})) return 3'600'000;
    return 60'000;
  }
  if (p == "glassnode") {
    const std::string* v = t.param("i");
    if (is_one_of(v, {"10m"})) return 30'000;
    if (is_one_of(v, {"1w", "1month"})) return 3'600'000;
    return 60'000;
  }
  if (p == "amberdata") {
    const std::string* v = t.param("timeInterval");
    if (is_one_of(v, {"minute"})) return 10'000;
    if (is_one_of(v, {"day"})) return 3'600'000;
    return 60'000;
  }
  if (p == "coinalyze") {
    const std::string* v = t.param("interval");
    if (is_one_of(v, {"1min", "5min", "15min", "30min"})) return 10'000;
    if (is_one_of(v, {"daily"})) return 3'600'000;
    return 60'000;
  }
  if (p == "cryptoquant") {
    // Ethereum exchange flows settle slower than anything else CryptoQuant serves.
    if (t.endpoint.starts_with("eth/exchange-flows")) return 180'000;
    const std::string* v = t.param("window");
    if (is_one_of(v, {"min"})) return 10'000;
    if (is_one_of(v, {"block", "10min"})) return 30'000;
    return 60'000;
  }
  return 1'000;
}

// Only an exact "block" counts; "10min", the same length, does not.
bool is_block(const Topic& t) noexcept {
  if (t.provider != "cryptoquant") return false;
  const std::string* v = t.param("window");
  return v != nullptr && *v == "block";
}

}  // namespace qv::ds
