#pragma once
// A topic's bar interval, the opening time of its last closed bar, the delay
// that belongs to its feed and whether it counts blocks. Each provider names
// its intervals in its own words (interval=1h, i=24h, window=block,
// timeInterval=hour), so every answer comes from fixed per-provider tables.
// All arithmetic is UTC and epoch-aligned: no calendars, no time zones.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "datasource/topic.hpp"

namespace qv::ds {

// An instant on the UTC time line: whole seconds since the Unix epoch and a
// sub-second part in [0, 1e9) nanoseconds. Wider than the nanosecond range
// that the flooring works in, so that range can be checked rather than wrapped.
struct UtcInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  static UtcInstant from(std::chrono::sys_time<std::chrono::nanoseconds> t) noexcept;
};

using UtcMillis = std::chrono::sys_time<std::chrono::milliseconds>;

enum class ClosedTimeError {
  // The timestamp lies outside signed 64-bit nanoseconds since the epoch
  // (1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z).
  TimestampExceedsLimit,
};
std::string_view display(ClosedTimeError e) noexcept;

// The bar length of the topic's feed, or nothing when the provider's parameter
// is missing or holds a word its table does not list.
std::optional<std::chrono::seconds> interval(const Topic& topic) noexcept;

// The opening time of the most recent bar that has fully closed at `timestamp`
// (a bar closing exactly at `timestamp` counts). Nothing when the topic has no
// interval, checked before the timestamp's range. `is_collect` only matters
// for Glassnode hourly feeds, whose data is collected one bar later.
std::expected<std::optional<UtcMillis>, ClosedTimeError> last_closed_time_relative(const Topic& topic,
                                                                                   UtcInstant timestamp,
                                                                                   bool is_collect) noexcept;

// `last_closed_time_relative` at the real-time clock's current instant.
std::expected<std::optional<UtcMillis>, ClosedTimeError> last_closed_time(const Topic& topic, bool is_collect) noexcept;

// How long to wait after a bar closes before its data is expected, by provider
// and the raw interval word (never absent; 1000 ms for unlisted providers).
std::uint64_t delay_ms(const Topic& topic) noexcept;

// A CryptoQuant feed counted in blocks (window=block).
bool is_block(const Topic& topic) noexcept;

}  // namespace qv::ds
