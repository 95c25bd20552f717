#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datasource/siphash.hpp"
#include "datasource/topic.hpp"
#include "support/case_name.hpp"

namespace {

using qv::ds::Topic;
using qv::ds::TopicError;
using qv::ds::TopicParams;

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairs_of(const TopicParams& p) { return Pairs(p.begin(), p.end()); }

// ---- parsing ----------------------------------------------------------------------

struct ParseOk {
  std::string input;
  std::string provider;
  std::string endpoint;
  Pairs params;  // in the expected key order
  std::string text;
};

void PrintTo(const ParseOk& c, std::ostream* os) { *os << c.input; }

class TopicParses : public ::testing::TestWithParam<ParseOk> {};

TEST_P(TopicParses, FieldsAndTextForm) {
  const ParseOk& c = GetParam();
  auto t = Topic::from_str(c.input);
  ASSERT_TRUE(t.has_value()) << display(t.error());
  EXPECT_EQ(t->provider, c.provider);
  EXPECT_EQ(t->endpoint, c.endpoint);
  EXPECT_EQ(pairs_of(t->params), c.params);
  EXPECT_EQ(t->to_string(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TopicParses,
    ::testing::Values(
        ParseOk{"bybit|candle?symbol=BTC/USDT&interval=1m",
                "bybit",
                "candle",
                {{"interval", "1m"}, {"symbol", "BTCUSDT"}},
                "bybit|candle?interval=1m&symbol=BTCUSDT"},
        ParseOk{"|", "", "", {}, "|"}, ParseOk{"bybit|candle?", "bybit", "candle", {}, "bybit|candle"},
        ParseOk{"x|e?b=2&a=1", "x", "e", {{"a", "1"}, {"b", "2"}}, "x|e?a=1&b=2"},
        ParseOk{"x|e?a=1&a=2", "x", "e", {{"a", "2"}}, "x|e?a=2"},
        ParseOk{"x|e?a=b=c", "x", "e", {{"a", "b"}}, "x|e?a=b"},
        ParseOk{"x|e?flag&a=1&", "x", "e", {{"a", "1"}}, "x|e?a=1"},
        ParseOk{"x|e?&&a=1&&", "x", "e", {{"a", "1"}}, "x|e?a=1"},
        ParseOk{"x|e?a=&=v", "x", "e", {{"", "v"}, {"a", ""}}, "x|e?=v&a="},
        ParseOk{"x|e?a=1?b=2", "x", "e", {{"a", "1?b"}}, "x|e?a=1?b"},
        ParseOk{"x|e?q=%20+y", "x", "e", {{"q", "%20+y"}}, "x|e?q=%20+y"},
        ParseOk{" x | e ?k = v ", " x ", " e ", {{"k ", " v "}}, " x | e ?k = v "},
        // Keys sort by unsigned bytes: "a" before "ab", uppercase before lowercase,
        // non-ASCII after ASCII.
        ParseOk{"x|e?\xc3\xa9=1&b=1&ab=1&a=1&B=1",
                "x",
                "e",
                {{"B", "1"}, {"a", "1"}, {"ab", "1"}, {"b", "1"}, {"\xc3\xa9", "1"}},
                "x|e?B=1&a=1&ab=1&b=1&\xc3\xa9=1"},
        ParseOk{"cryptoquant|btc/exchange-flow/inflow?window=day",
                "cryptoquant",
                "btc/exchange-flows/inflow",
                {{"window", "day"}},
                "cryptoquant|btc/exchange-flows/inflow?window=day"},
        ParseOk{"cryptoquant|flow/a/flow/b", "cryptoquant", "flows/a/flow/b", {}, "cryptoquant|flows/a/flow/b"},
        ParseOk{"cryptoquant|btc/exchange-flows/inflow",
                "cryptoquant",
                "btc/exchange-flows/inflow",
                {},
                "cryptoquant|btc/exchange-flows/inflow"},
        ParseOk{"CryptoQuant|btc/exchange-flow/inflow",
                "CryptoQuant",
                "btc/exchange-flow/inflow",
                {},
                "CryptoQuant|btc/exchange-flow/inflow"},
        ParseOk{"glassnode|flow/x", "glassnode", "flow/x", {}, "glassnode|flow/x"},
        ParseOk{"binance|candle?symbol=btc_usdt",
                "binance",
                "candle",
                {{"symbol", "btcusdt"}},
                "binance|candle?symbol=btcusdt"},
        ParseOk{"bybit-linear|candle?symbol=BTC-USDT",
                "bybit-linear",
                "candle",
                {{"symbol", "BTCUSDT"}},
                "bybit-linear|candle?symbol=BTCUSDT"},
        ParseOk{"coinbase|candle?symbol=BTCUSD",
                "coinbase",
                "candle",
                {{"symbol", "BTC-USD"}},
                "coinbase|candle?symbol=BTC-USD"},
        ParseOk{"coinbase|candle?symbol=BTC/USD",
                "coinbase",
                "candle",
                {{"symbol", "BTC-USD"}},
                "coinbase|candle?symbol=BTC-USD"},
        // Both rewrites apply; the coinbase form comes last and wins.
        ParseOk{"binance-coinbase|candle?symbol=ETH:USDC",
                "binance-coinbase",
                "candle",
                {{"symbol", "ETH-USDC"}},
                "binance-coinbase|candle?symbol=ETH-USDC"},
        ParseOk{
            "other|candle?symbol=BTC/EUR", "other", "candle", {{"symbol", "BTC/EUR"}}, "other|candle?symbol=BTC/EUR"},
        ParseOk{"binance|candle?symbol=ETH-BTC",
                "binance",
                "candle",
                {{"symbol", "ETHBTC"}},
                "binance|candle?symbol=ETHBTC"},
        ParseOk{"bybit|candle?symbol=BTC_USDT-PERP",
                "bybit",
                "candle",
                {{"symbol", "BTCUSDT-PERP"}},
                "bybit|candle?symbol=BTCUSDT-PERP"},
        ParseOk{"bybit|candles?symbol=anything",
                "bybit",
                "candles",
                {{"symbol", "anything"}},
                "bybit|candles?symbol=anything"},
        ParseOk{"bybit|candle?interval=1m", "bybit", "candle", {{"interval", "1m"}}, "bybit|candle?interval=1m"},
        ParseOk{"bybit|candle?symbol", "bybit", "candle", {}, "bybit|candle"},
        // Only the first 23 bytes are split; the rewrite is built from those.
        ParseOk{"bybit|candle?symbol=AAAAAAAAAAAAAAAAAAA-USDTXYZ",
                "bybit",
                "candle",
                {{"symbol", "AAAAAAAAAAAAAAAAAAAUSD"}},
                "bybit|candle?symbol=AAAAAAAAAAAAAAAAAAAUSD"},
        // Another provider keeps the whole value once its first 23 bytes split.
        ParseOk{"other|candle?symbol=AAAAAAAAAAAAAAAAAAA-USDTXYZ",
                "other",
                "candle",
                {{"symbol", "AAAAAAAAAAAAAAAAAAA-USDTXYZ"}},
                "other|candle?symbol=AAAAAAAAAAAAAAAAAAA-USDTXYZ"}),
    qv::test::named([](const ParseOk& c) { return qv::test::case_name(c.input); }));

struct ParseErr {
  std::string input;
  TopicError error;
};

void PrintTo(const ParseErr& c, std::ostream* os) { *os << c.input; }

class TopicRejects : public ::testing::TestWithParam<ParseErr> {};

TEST_P(TopicRejects, WithItsError) {
  auto t = Topic::from_str(GetParam().input);
  ASSERT_FALSE(t.has_value()) << t->to_string();
  EXPECT_EQ(t.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TopicRejects,
    ::testing::Values(ParseErr{"bybit", TopicError::MissingEndpoint}, ParseErr{"", TopicError::MissingEndpoint},
                      ParseErr{"a|b|c", TopicError::BadFormat}, ParseErr{"a|b|", TopicError::BadFormat},
                      ParseErr{"||", TopicError::BadFormat},
                      ParseErr{"other|candle?symbol=BTCEUR", TopicError::InvalidSymbol},
                      ParseErr{"bybit|candle?symbol=", TopicError::InvalidSymbol},
                      ParseErr{"bybit|candle?symbol=BTCUsdt", TopicError::InvalidSymbol},
                      ParseErr{"binance|candle?symbol=ETHBTC", TopicError::InvalidSymbol},
                      // The last of a repeated key is the one checked.
                      ParseErr{"bybit|candle?symbol=BTCUSDT&symbol=BTCEUR", TopicError::InvalidSymbol}),
    qv::test::named([](const ParseErr& c) { return qv::test::case_name(c.input); }));

TEST(TopicError, Messages) {
  EXPECT_EQ(display(TopicError::MissingEndpoint), "cannot find endpoint in the topic");
  EXPECT_EQ(display(TopicError::BadFormat), "topic must be in the '{provider}|{endpoint}' format");
  EXPECT_EQ(display(TopicError::InvalidSymbol), "invalid symbol '{symbol}'");
}

// The rewrites are not idempotent in every case; these pin down what a second
// parse of the text form does.
TEST(TopicParse, ReparsingTheTextForm) {
  auto flows = Topic::from_str("cryptoquant|flow/a/flow/b");
  auto again = Topic::from_str(flows->to_string());
  EXPECT_EQ(again->endpoint, "flows/a/flows/b");

  auto perp = Topic::from_str("bybit|candle?symbol=BTC_USDT-PERP");
  EXPECT_EQ(*Topic::from_str(perp->to_string())->param("symbol"), "BTCUSDTPERP");

  auto ethbtc = Topic::from_str("binance|candle?symbol=ETH-BTC");
  EXPECT_EQ(Topic::from_str(ethbtc->to_string()).error(), TopicError::InvalidSymbol);

  Topic piped{"a|b", "c", {}};
  EXPECT_EQ(Topic::from_str(piped.to_string()).error(), TopicError::BadFormat);
}

// ---- rendering ------------------------------------------------------------------------

TEST(TopicRender, QueryAndEndpoint) {
  Topic t{"x", "e?z=9", {}};
  EXPECT_EQ(t.query_params_str(), "");
  EXPECT_EQ(t.endpoint_with_query_params(), "e?z=9");  // a "?" in the endpoint stays as is

  Topic u{"x", "e", {{"b", "2&&"}, {"a", "1"}}};
  EXPECT_EQ(u.query_params_str(), "a=1&b=2");  // every trailing "&" goes, the value's too
  EXPECT_EQ(u.endpoint_with_query_params(), "e?a=1&b=2");
  EXPECT_EQ(u.to_string(), "x|e?a=1&b=2");

  Topic amp{"x", "e", {{"&", "&"}}};
  EXPECT_EQ(amp.query_params_str(), "&=");

  Topic built{"bybit", "candle", {{"symbol", "BTC/USDT"}}};  // construction normalises nothing
  EXPECT_EQ(built.to_string(), "bybit|candle?symbol=BTC/USDT");
}

struct DebugCase {
  Topic topic;
  std::string expected;
};

class TopicDebug : public ::testing::TestWithParam<DebugCase> {};

TEST_P(TopicDebug, Form) { EXPECT_EQ(GetParam().topic.debug_string(), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, TopicDebug,
    ::testing::Values(
        DebugCase{
            *Topic::from_str("bybit|candle?symbol=BTC/USDT&interval=1m"),
            R"(Topic { provider: "bybit", endpoint: "candle", params: {"interval": "1m", "symbol": "BTCUSDT"} })"},
        DebugCase{Topic{"a", "b", {}}, R"(Topic { provider: "a", endpoint: "b", params: {} })"},
        DebugCase{Topic{"q\"b\\s'", "t\tr\rn\n", {{std::string("z\0", 2), "\x7f\x01"}}},
                  R"(Topic { provider: "q\"b\\s'", endpoint: "t\tr\rn\n", params: {"z\0": "\u{7f}\u{1}"} })"},
        // Letters outside ASCII stay; a combining acute (U+0301), a zero-width
        // joiner (format, U+200D), a no-break space (U+00A0), a line separator
        // (U+2028), a private-use character (U+E000) and an unassigned one
        // (U+0378) are escaped.
        DebugCase{Topic{"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80",
                        "e\xcc\x81",
                        {{"\xe2\x80\x8d", "\xc2\xa0\xe2\x80\xa8"}, {"\xee\x80\x80", "\xcd\xb8"}}},
                  "Topic { provider: \"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\", endpoint: \"e\\u{301}\", "
                  "params: {\"\\u{200d}\": \"\\u{a0}\\u{2028}\", \"\\u{e000}\": \"\\u{378}\"} }"}),
    qv::test::named([](const DebugCase& c) { return qv::test::case_name(c.topic.to_string()); }));

// ---- equality and hash ------------------------------------------------------------------

std::int64_t oracle_hash(std::string_view provider, std::string_view ewqp) {
  std::string bytes(provider);
  bytes.push_back('\xff');
  bytes.append(ewqp);
  bytes.push_back('\xff');
  const auto v = static_cast<std::int64_t>(qv::ds::siphash13(bytes));
  return v == -1 ? -2 : v;
}

TEST(TopicEquality, DecidedOnTheRenderedForm) {
  const auto a = *Topic::from_str("x|e?a=1&b=2");
  const auto b = *Topic::from_str("x|e?b=2&a=1");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());

  EXPECT_NE(*Topic::from_str("bybit|candle"), *Topic::from_str("Bybit|candle"));
  EXPECT_NE(*Topic::from_str("x|e?a=1"), *Topic::from_str("x|e?a=2"));

  const Topic inline_query{"x", "a?b=1", {}};
  const Topic real_query{"x", "a", {{"b", "1"}}};
  EXPECT_EQ(inline_query, real_query);
  EXPECT_EQ(inline_query.hash(), real_query.hash());

  const Topic trailing{"x", "e", {{"a", "1&"}}};
  EXPECT_EQ(trailing, *Topic::from_str("x|e?a=1"));

  // The separator byte keeps the provider/endpoint boundary in the hash.
  EXPECT_NE((Topic{"ab", "c", {}}).hash(), (Topic{"a", "bc", {}}).hash());
  EXPECT_EQ(*Topic::from_str("x|e"), (Topic{"x", "e", {}}));
}

TEST(TopicHash, SipHashOfProviderAndRenderedEndpoint) {
  for (const char* text : {"|", "bybit|candle?symbol=BTCUSDT&interval=1m", "x|e?a=1&b=2",
                           "glassnode|market/price_usd_close?a=BTC&i=24h"}) {
    const auto t = *Topic::from_str(text);
    EXPECT_EQ(t.hash(), oracle_hash(t.provider, t.endpoint_with_query_params())) << text;
  }
  // Values and keys made of "&": the streamed hash must cut exactly what the
  // rendering cuts.
  for (const Topic& t : {Topic{"x", "e", {{"a", "1&"}, {"b", "&&"}}}, Topic{"x", "e", {{"a", "&"}, {"b", "2&"}}},
                         Topic{"x", "e", {{"&", "&"}}}, Topic{"x", "e?", {{"", ""}}}, Topic{"", "", {{"", "&"}}}}) {
    EXPECT_EQ(t.hash(), oracle_hash(t.provider, t.endpoint_with_query_params())) << t.to_string();
  }
  // Pinned so that a change of algorithm or feed order cannot pass unnoticed:
  // CPython's hash(b"bybit\xffcandle?interval=1m&symbol=BTCUSDT\xff") under
  // PYTHONHASHSEED=0.
  EXPECT_EQ(Topic::from_str("bybit|candle?symbol=BTCUSDT&interval=1m")->hash(), -970884440457736836LL);
}

}  // namespace
