// SipHash-1-3 with zero keys against CPython's own implementation: with
// PYTHONHASHSEED=0, hash(bytes) of CPython 3.11+ is exactly this function (the
// vectors below were produced that way), so the two are independent.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "datasource/siphash.hpp"
#include "support/case_name.hpp"

namespace {

using qv::ds::siphash13;
using qv::ds::SipHasher13;

std::string iota_bytes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

struct Vector {
  std::string input;
  std::uint64_t expected;
};

class SipHashVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(SipHashVectors, MatchesCPythonBytesHash) { EXPECT_EQ(siphash13(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(ZeroKey, SipHashVectors,
                         ::testing::Values(Vector{"a", 4644417185603328019ULL},
                                           Vector{"abcdefg", 7904145750247929094ULL},   // one short of a word
                                           Vector{"abcdefgh", 4574395652268504554ULL},  // exactly one word
                                           Vector{"abcdefghi", 17913969820989044453ULL},
                                           Vector{iota_bytes(64), 8493894268803903686ULL},
                                           Vector{"bybit\xff"
                                                  "candle?interval=1m&symbol=BTCUSDT\xff",
                                                  17475859633251814780ULL},
                                           Vector{"\xff\xff", 2147057924765956750ULL}),
                         qv::test::named([](const Vector& c) { return qv::test::case_name(c.input); }));

// Feeding the same bytes in any chunks must give the one-shot result: the
// topic hash streams provider, separator and rendered endpoint separately.
TEST(SipHasher13, StreamingMatchesOneShotAtEverySplit) {
  const std::string data = iota_bytes(41);
  const std::uint64_t whole = siphash13(data);
  for (std::size_t a = 0; a <= data.size(); ++a) {
    for (std::size_t b = a; b <= data.size(); b += 3) {
      SipHasher13 h;
      h.write(std::string_view(data).substr(0, a));
      h.write(std::string_view(data).substr(a, b - a));
      for (std::size_t i = b; i < data.size(); ++i) h.write_u8(static_cast<std::uint8_t>(data[i]));
      ASSERT_EQ(h.finish(), whole) << "split at " << a << "," << b;
    }
  }
}

TEST(SipHasher13, KeysChangeTheResult) {
  EXPECT_NE(siphash13("abc", 1, 0), siphash13("abc"));
  EXPECT_NE(siphash13("abc", 0, 1), siphash13("abc"));
}

}  // namespace
