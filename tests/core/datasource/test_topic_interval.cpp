#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "datasource/topic.hpp"
#include "datasource/topic_interval.hpp"
#include "support/case_name.hpp"

namespace {

using namespace std::chrono;
using qv::ds::ClosedTimeError;
using qv::ds::Topic;
using qv::ds::UtcInstant;
using qv::ds::UtcMillis;

Topic parse(const std::string& text) {
  auto t = Topic::from_str(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Topic{});
}

// ---- intervals --------------------------------------------------------------------------

struct IntervalCase {
  std::string topic;
  std::optional<std::int64_t> seconds;
};

void PrintTo(const IntervalCase& c, std::ostream* os) { *os << c.topic; }

class TopicInterval : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(TopicInterval, FromTheProviderTable) {
  const auto iv = qv::ds::interval(parse(GetParam().topic));
  if (GetParam().seconds) {
    ASSERT_TRUE(iv.has_value());
    EXPECT_EQ(iv->count(), *GetParam().seconds);
  } else {
    EXPECT_FALSE(iv.has_value()) << iv->count();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TopicInterval,
    ::testing::Values(
        IntervalCase{"bybit|candle?interval=1m", 60}, IntervalCase{"bybit|candle?interval=3m", 180},
        IntervalCase{"bybit|candle?interval=5m", 300}, IntervalCase{"bybit|candle?interval=10m", 600},
        IntervalCase{"bybit|candle?interval=15m", 900}, IntervalCase{"bybit|candle?interval=30m", 1800},
        IntervalCase{"bybit|candle?interval=1h", 3600}, IntervalCase{"bybit|candle?interval=2h", 7200},
        IntervalCase{"bybit|candle?interval=4h", 14400}, IntervalCase{"bybit|candle?interval=6h", 21600},
        IntervalCase{"bybit|candle?interval=12h", 43200}, IntervalCase{"bybit|candle?interval=1d", 86400},
        IntervalCase{"bybit|candle?interval=3d", 259200}, IntervalCase{"bybit|candle?interval=1w", 604800},
        IntervalCase{"bybit|candle?interval=1M", 2592000}, IntervalCase{"bybit|candle?interval=1H", std::nullopt},
        IntervalCase{"bybit|candle?interval=60", std::nullopt}, IntervalCase{"bybit|candle", std::nullopt},
        IntervalCase{"bybit|candle?i=1h", std::nullopt}, IntervalCase{"coinglass|x?interval=4h", 14400},
        IntervalCase{"Glassnode|x?interval=1h", 3600},  // capitalised: the general table
        IntervalCase{"glassnode|market/price?i=10m", 600}, IntervalCase{"glassnode|market/price?i=1h", 3600},
        IntervalCase{"glassnode|market/price?i=24h", 86400}, IntervalCase{"glassnode|market/price?i=1w", 604800},
        IntervalCase{"glassnode|market/price?i=1month", 2592000},
        IntervalCase{"glassnode|market/price?i=1d", std::nullopt},
        IntervalCase{"glassnode|market/price?interval=1h", std::nullopt},
        IntervalCase{"coinalyze|funding?interval=1min", 60}, IntervalCase{"coinalyze|funding?interval=12hour", 43200},
        IntervalCase{"coinalyze|funding?interval=daily", 86400},
        IntervalCase{"coinalyze|funding?interval=1h", std::nullopt},
        IntervalCase{"cryptoquant|btc/exchange-flows/inflow?window=block", 600},
        IntervalCase{"cryptoquant|btc/exchange-flows/inflow?window=min", 60},
        IntervalCase{"cryptoquant|btc/exchange-flows/inflow?window=10min", 600},
        IntervalCase{"cryptoquant|btc/exchange-flows/inflow?window=hour", 3600},
        IntervalCase{"cryptoquant|btc/exchange-flows/inflow?window=day", 86400},
        IntervalCase{"cryptoquant|btc/exchange-flows/inflow?interval=1h", std::nullopt},
        IntervalCase{"amberdata|derivatives/analytics/futures-perpetuals/funding-rates?timeInterval=minute", 28800},
        IntervalCase{"amberdata|derivatives/analytics/futures-perpetuals/realized-funding-rates-cumulated", 28800},
        IntervalCase{"amberdata|derivatives/analytics/futures-perpetuals/apr-basis/constant-maturities", 900},
        IntervalCase{"amberdata|derivatives/analytics/trades-flow/gamma-exposures-snapshots", 3600},
        IntervalCase{"amberdata|derivatives/analytics/volatility/svi-minutely", 60},
        IntervalCase{"amberdata|derivatives/analytics/options-scanner/top-trades", 60},
        IntervalCase{"amberdata|derivatives/analytics/volatility/svi-minutely/x", std::nullopt},
        IntervalCase{"amberdata|spot/ohlcv?timeInterval=hour", 3600},
        IntervalCase{"amberdata|spot/ohlcv?timeInterval=minute", 60},
        IntervalCase{"amberdata|spot/ohlcv?timeInterval=day", 86400},
        IntervalCase{"amberdata|spot/ohlcv?interval=1h", std::nullopt}),
    qv::test::named([](const IntervalCase& c) { return qv::test::case_name(c.topic); }));

// ---- closing times ----------------------------------------------------------------------

UtcInstant at(sys_days day, hours h = hours(0), minutes m = minutes(0), seconds s = seconds(0),
              microseconds us = microseconds(0)) {
  // Built from seconds so that instants outside the nanosecond range stay exact.
  const sys_seconds secs = day + h + m + s;
  return UtcInstant{secs.time_since_epoch().count(), static_cast<std::uint32_t>(us.count() * 1000)};
}

UtcMillis ms(sys_days day, hours h = hours(0), minutes m = minutes(0)) { return UtcMillis(day + h + m); }

struct ClosingCase {
  std::string topic;
  UtcInstant timestamp;
  bool is_collect;
  UtcMillis expected;
  const char* what;
};

void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.what; }

class LastClosedTime : public ::testing::TestWithParam<ClosingCase> {};

TEST_P(LastClosedTime, OpeningOfTheLastClosedBar) {
  const ClosingCase& c = GetParam();
  auto r = qv::ds::last_closed_time_relative(parse(c.topic), c.timestamp, c.is_collect);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, c.expected) << (**r - c.expected).count() << " ms off";
}

constexpr auto d2024_01_01 = sys_days(2024y / 1 / 1);
constexpr auto d2023_12_31 = sys_days(2023y / 12 / 31);

INSTANTIATE_TEST_SUITE_P(
    Table, LastClosedTime,
    ::testing::Values(
        ClosingCase{"bybit|c?interval=1h", at(d2024_01_01, 12h, 34min, 56s), false, ms(d2024_01_01, 11h), "1h"},
        ClosingCase{"bybit|c?interval=1h", at(d2024_01_01, 12h), false, ms(d2024_01_01, 11h), "1h exact"},
        ClosingCase{"bybit|c?interval=1h", at(d2024_01_01, 11h, 59min, 59s, 999999us), false, ms(d2024_01_01, 10h),
                    "1h just before"},
        ClosingCase{"glassnode|x?i=1h", at(d2024_01_01, 12h, 34min, 56s), true, ms(d2024_01_01, 10h),
                    "glassnode 1h collect"},
        ClosingCase{"glassnode|x?i=1h", at(d2024_01_01, 12h, 34min, 56s), false, ms(d2024_01_01, 11h), "glassnode 1h"},
        ClosingCase{"glassnode|x?i=24h", at(d2024_01_01, 12h, 34min, 56s), true, ms(d2023_12_31),
                    "glassnode 24h collect"},
        ClosingCase{"bybit|c?interval=1h", at(d2024_01_01, 12h, 34min, 56s), true, ms(d2024_01_01, 11h),
                    "collect on another provider"},
        ClosingCase{"cryptoquant|x?window=hour", at(d2024_01_01, 12h, 34min, 56s), true, ms(d2024_01_01, 11h),
                    "collect on cryptoquant hour"},
        ClosingCase{"bybit|c?interval=1d", at(d2024_01_01, 12h, 34min, 56s), false, ms(d2023_12_31), "1d"},
        ClosingCase{"bybit|c?interval=3d", at(d2024_01_01, 12h, 34min, 56s), false, ms(sys_days(2023y / 12 / 28)),
                    "3d"},
        ClosingCase{"bybit|c?interval=10m", at(d2024_01_01, 12h, 34min, 56s), false, ms(d2024_01_01, 12h, 20min),
                    "10m"},
        ClosingCase{"bybit|c?interval=1w", at(sys_days(2024y / 1 / 3), 10h), false, ms(sys_days(2023y / 12 / 21)),
                    "1w from a Wednesday"},
        ClosingCase{"bybit|c?interval=1M", at(sys_days(2024y / 1 / 15)), false, ms(sys_days(2023y / 11 / 19)), "1M"},
        ClosingCase{"bybit|c?interval=1h", at(sys_days(1969y / 12 / 31), 23h, 30min), false,
                    ms(sys_days(1969y / 12 / 31), 22h), "before 1970"},
        ClosingCase{"bybit|c?interval=1h", at(sys_days(1970y / 1 / 1), 0h, 30min), false,
                    ms(sys_days(1969y / 12 / 31), 23h), "within the first bar"},
        ClosingCase{"bybit|c?interval=1h", at(sys_days(1969y / 12 / 31), 23h), false,
                    ms(sys_days(1969y / 12 / 31), 22h), "exact, before 1970"},
        ClosingCase{"bybit|c?interval=1d", UtcInstant{-1, 999'999'999}, false, ms(sys_days(1969y / 12 / 30)),
                    "one nanosecond before the epoch"},
        ClosingCase{"amberdata|derivatives/analytics/futures-perpetuals/funding-rates",
                    at(d2024_01_01, 12h, 34min, 56s), false, ms(d2024_01_01, 0h), "8h"}),
    qv::test::named([](const ClosingCase& c) { return qv::test::case_name(c.what); }));

TEST(LastClosedTime, NoIntervalIsNothing) {
  auto r = qv::ds::last_closed_time_relative(parse("bybit|candle"), at(d2024_01_01), false);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(LastClosedTime, RangeOfSigned64BitNanoseconds) {
  const Topic hourly = parse("bybit|c?interval=1h");
  // 2262-04-11T23:47:16.854775807Z is the last instant, 1677-09-21T00:12:43.145224192Z the first.
  const UtcInstant last{9'223'372'036, 854'775'807};
  const UtcInstant first{-9'223'372'037, 145'224'192};
  EXPECT_TRUE(qv::ds::last_closed_time_relative(hourly, last, false).has_value());
  EXPECT_TRUE(qv::ds::last_closed_time_relative(hourly, first, false).has_value());

  for (UtcInstant out : {UtcInstant{9'223'372'036, 854'775'808}, UtcInstant{-9'223'372'037, 145'224'191},
                         at(sys_days(2300y / 1 / 1)), at(sys_days(1600y / 1 / 1))}) {
    auto r = qv::ds::last_closed_time_relative(hourly, out, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ClosedTimeError::TimestampExceedsLimit);
    EXPECT_EQ(display(r.error()), "TimestampExceedsLimit");
    // Without an interval the range does not matter.
    auto none = qv::ds::last_closed_time_relative(parse("bybit|c"), out, false);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }

  // The very first instant floors to a bar opening before it: still representable in ms.
  auto r = qv::ds::last_closed_time_relative(hourly, first, false);
  EXPECT_EQ(r->value(), UtcMillis(floor<hours>(sys_time<nanoseconds>(nanoseconds(INT64_MIN))) - 1h));
}

TEST(LastClosedTime, NowIsBetweenTwoReadingsOfTheClock) {
  const Topic minutely = parse("bybit|c?interval=1m");
  const auto before = qv::ds::last_closed_time_relative(
      minutely, UtcInstant::from(time_point_cast<nanoseconds>(system_clock::now())), false);
  const auto now = qv::ds::last_closed_time(minutely, false);
  const auto after = qv::ds::last_closed_time_relative(
      minutely, UtcInstant::from(time_point_cast<nanoseconds>(system_clock::now())), false);
  ASSERT_TRUE(now.has_value() && now->has_value());
  EXPECT_LE(before->value(), now->value());
  EXPECT_LE(now->value(), after->value());
  EXPECT_FALSE(qv::ds::last_closed_time(parse("bybit|c"), false)->has_value());
}

// ---- delays and block topics ------------------------------------------------------------

struct DelayCase {
  Topic topic;
  std::uint64_t delay;
};

void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.topic.to_string(); }

class TopicDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(TopicDelay, ByProviderAndRawWord) { EXPECT_EQ(qv::ds::delay_ms(GetParam().topic), GetParam().delay); }

INSTANTIATE_TEST_SUITE_P(
    Table, TopicDelay,
    ::testing::Values(
        DelayCase{parse("coinbase|candle?interval=5m"), 10000}, DelayCase{parse("coinbase|candle?interval=1m"), 10000},
        DelayCase{parse("coinglass|x?interval=3m"), 10000}, DelayCase{parse("coinglass|x?interval=15m"), 30000},
        DelayCase{parse("coinbase|candle?interval=30m"), 30000},
        DelayCase{parse("coinbase|candle?interval=1d"), 3600000}, DelayCase{parse("coinglass|x?interval=1M"), 3600000},
        DelayCase{parse("coinbase|candle?interval=1w"), 3600000},
        DelayCase{parse("coinbase|candle?interval=1h"), 60000}, DelayCase{parse("coinbase|candle?interval=12h"), 60000},
        DelayCase{parse("coinbase|candle?interval=bogus"), 60000}, DelayCase{parse("coinbase|candle"), 60000},
        DelayCase{parse("bybit|candle?interval=5m"), 1000}, DelayCase{parse("Coinbase|candle?interval=5m"), 1000},
        DelayCase{parse("coinbase-pro|candle?interval=5m"), 1000}, DelayCase{parse("glassnode|x?i=10m"), 30000},
        DelayCase{parse("glassnode|x?i=1w"), 3600000}, DelayCase{parse("glassnode|x?i=1month"), 3600000},
        DelayCase{parse("glassnode|x?i=1h"), 60000}, DelayCase{parse("glassnode|x?i=24h"), 60000},
        DelayCase{parse("glassnode|x?interval=10m"), 60000}, DelayCase{parse("amberdata|x?timeInterval=minute"), 10000},
        DelayCase{parse("amberdata|x?timeInterval=day"), 3600000},
        DelayCase{parse("amberdata|x?timeInterval=hour"), 60000}, DelayCase{parse("amberdata|x"), 60000},
        DelayCase{parse("amberdata|derivatives/analytics/futures-perpetuals/funding-rates"), 60000},
        DelayCase{parse("coinalyze|f?interval=1min"), 10000}, DelayCase{parse("coinalyze|f?interval=30min"), 10000},
        DelayCase{parse("coinalyze|f?interval=daily"), 3600000}, DelayCase{parse("coinalyze|f?interval=4hour"), 60000},
        DelayCase{parse("cryptoquant|eth/exchange-flows/inflow?window=min"), 180000},
        DelayCase{parse("cryptoquant|eth/exchange-flow/inflow?window=block"), 180000},  // rewritten on parse
        DelayCase{Topic{"cryptoquant", "eth/exchange-flow/inflow", {{"window", "block"}}}, 30000},
        DelayCase{parse("cryptoquant|btc/exchange-flows/inflow?window=min"), 10000},
        DelayCase{parse("cryptoquant|btc/exchange-flows/inflow?window=block"), 30000},
        DelayCase{parse("cryptoquant|btc/exchange-flows/inflow?window=10min"), 30000},
        DelayCase{parse("cryptoquant|btc/exchange-flows/inflow?window=day"), 60000},
        DelayCase{parse("cryptoquant|btc/exchange-flows/inflow"), 60000},
        DelayCase{parse("other|x?interval=1m&i=10m&window=min"), 1000}),
    qv::test::named([](const DelayCase& c) { return qv::test::case_name(c.topic.to_string()); }));

TEST(TopicIsBlock, OnlyCryptoQuantBlockWindows) {
  EXPECT_TRUE(qv::ds::is_block(parse("cryptoquant|btc/exchange-flows/inflow?window=block")));
  EXPECT_FALSE(qv::ds::is_block(parse("cryptoquant|btc/exchange-flows/inflow?window=day")));
  EXPECT_FALSE(qv::ds::is_block(parse("cryptoquant|btc/exchange-flows/inflow")));
  EXPECT_FALSE(qv::ds::is_block(parse("CryptoQuant|x?window=block")));
  EXPECT_FALSE(qv::ds::is_block(parse("glassnode|x?window=block")));
}

}  // namespace
