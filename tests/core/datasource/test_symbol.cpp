#include <gtest/gtest.h>

#include "datasource/pickle_string.hpp"
#include "datasource/symbol.hpp"
#include "support/case_name.hpp"

using qv::ds::Symbol;

struct SplitCase {
  const char* text;
  bool splits;
  const char* base;
  const char* quote;
};

class SymbolSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SymbolSplit, SplitsAsDocumented) {
  const SplitCase& c = GetParam();
  const Symbol sym(c.text);  // split() returns views into it
  auto parts = sym.split();
  ASSERT_EQ(parts.has_value(), c.splits) << c.text;
  if (c.splits) {
    EXPECT_EQ(parts->first, c.base);
    EXPECT_EQ(parts->second, c.quote);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SymbolSplit,
    ::testing::Values(SplitCase{"BTC/USDT", true, "BTC", "USDT"}, SplitCase{"BTC:USDT", true, "BTC", "USDT"},
                      SplitCase{"BTC_USDT", true, "BTC", "USDT"}, SplitCase{"BTC-USDT", true, "BTC", "USDT"},
                      SplitCase{"BTC_USDT-PERP", true, "BTC", "USDT-PERP"}, SplitCase{"A-B-C", true, "A", "B-C"},
                      SplitCase{"-USDT", true, "", "USDT"}, SplitCase{"BTC-", true, "BTC", ""},
                      SplitCase{"USD", true, "", "USD"}, SplitCase{"XUSD", true, "X", "USD"},
                      SplitCase{"BTCUSDT", true, "BTC", "USDT"}, SplitCase{"ethusdc", true, "eth", "usdc"},
                      SplitCase{"BTCUSDTM", true, "BTC", "USDTM"}, SplitCase{"BTCFDUSD", true, "BTC", "FDUSD"},
                      SplitCase{"FDUSD", true, "", "FDUSD"}, SplitCase{"ethusdcm", true, "eth", "usdcm"},
                      SplitCase{"BTCUSD", true, "BTC", "USD"}, SplitCase{"US", false, "", ""},
                      SplitCase{"EUR", false, "", ""}, SplitCase{"BTCEUR", false, "", ""},
                      SplitCase{"BTCUsdt", false, "", ""}, SplitCase{"BTCusdT", false, "", ""},
                      SplitCase{"", false, "", ""}, SplitCase{"BTC\xc3\xa9", false, "", ""}),
    qv::test::named([](const SplitCase& c) { return qv::test::case_name(c.text); }));

TEST(Symbol, CutsAt23BytesWithoutSplittingACharacter) {
  EXPECT_EQ(Symbol(std::string(30, 'a')).text(), std::string(23, 'a'));
  // 22 ASCII bytes then a 2-byte character: the character would straddle the cut.
  std::string s(22, 'a');
  s += "\xc3\xa9";
  EXPECT_EQ(Symbol(s).text(), std::string(22, 'a'));
  // A 4-byte character starting at byte 20 fits exactly.
  std::string t(19, 'b');
  t += "\xf0\x9f\x98\x80";
  t += "zz";
  EXPECT_EQ(Symbol(t).text().size(), 23u);
}

TEST(Symbol, HashIsTheSumOfCodePoints) {
  EXPECT_EQ(Symbol("").hash(), 0u);
  EXPECT_EQ(Symbol("AB").hash(), 131u);
  EXPECT_EQ(Symbol("BA").hash(), 131u);
  EXPECT_EQ(Symbol("\xc3\xa9").hash(), 0xE9u);             // é
  EXPECT_EQ(Symbol("\xf0\x9f\x98\x80").hash(), 0x1F600u);  // 😀
}

TEST(Symbol, EqualityIsByteWise) {
  EXPECT_EQ(Symbol("BTCUSDT"), Symbol("BTCUSDT"));
  EXPECT_NE(Symbol("BTCUSDT"), Symbol("btcusdt"));
  EXPECT_NE(Symbol("BTCUSDT"), Symbol("USDTBTC"));
}

TEST(PickleString, WritesProtocol3Binunicode) {
  const std::string state = qv::ds::pickle_string("BTCUSDT");
  EXPECT_EQ(state, std::string("\x80\x03X\x07\x00\x00\x00"
                               "BTCUSDT.",
                               15));
}

struct PickleCase {
  std::string bytes;
  std::optional<std::string> text;
};

class UnpickleString : public ::testing::TestWithParam<PickleCase> {};

TEST_P(UnpickleString, ReadsOnlyPicklesOfOneString) {
  EXPECT_EQ(qv::ds::unpickle_string(GetParam().bytes), GetParam().text);
}

using namespace std::string_literals;
INSTANTIATE_TEST_SUITE_P(Table, UnpickleString,
                         ::testing::Values(
                             // What CPython's pickle.dumps("abc", protocol=N) writes for N = 0..5.
                             PickleCase{"Vabc\np0\n."s, "abc"},
                             PickleCase{"X\x03\x00\x00\x00"
                                        "abcq\x00."s,
                                        "abc"},
                             PickleCase{"\x80\x02X\x03\x00\x00\x00"
                                        "abcq\x00."s,
                                        "abc"},
                             PickleCase{"\x80\x03X\x03\x00\x00\x00"
                                        "abcq\x00."s,
                                        "abc"},
                             PickleCase{"\x80\x04\x95\x07\x00\x00\x00\x00\x00\x00\x00\x8c\x03"
                                        "abc\x94."s,
                                        "abc"},
                             PickleCase{"\x80\x05\x95\x07\x00\x00\x00\x00\x00\x00\x00\x8c\x03"
                                        "abc\x94."s,
                                        "abc"},
                             // Protocol 0 escapes: \u20ac is the euro sign, Latin-1 bytes stand for themselves.
                             PickleCase{"V\\u20ac\xe9\np0\n."s, "\xe2\x82\xac\xc3\xa9"},
                             PickleCase{"\x80\x03X\x00\x00\x00\x00."s, ""},
                             // Not a pickle of one string.
                             PickleCase{""s, std::nullopt}, PickleCase{"junk"s, std::nullopt},
                             PickleCase{"\x80\x03K\x01."s, std::nullopt},  // an int
                             PickleCase{"\x80\x03X\x05\x00\x00\x00"
                                        "abc."s,
                                        std::nullopt},  // length past the end
                             PickleCase{"\x80\x03X\x03\x00\x00\x00"
                                        "abc"s,
                                        std::nullopt},  // no STOP
                             PickleCase{"\x80\x03X\x03\x00\x00\x00"
                                        "abc.."s,
                                        std::nullopt},                                      // bytes after STOP
                             PickleCase{"\x80\x03X\x02\x00\x00\x00\xc3(."s, std::nullopt},  // invalid UTF-8
                             PickleCase{"\x80\x03X\x01\x00\x00\x00"
                                        "aX\x01\x00\x00\x00"
                                        "b."s,
                                        std::nullopt},  // two strings
                             PickleCase{"\x80\x09X\x01\x00\x00\x00"
                                        "a."s,
                                        std::nullopt}),  // unknown protocol
                         qv::test::named([](const PickleCase& c) { return qv::test::case_name(c.bytes); }));
