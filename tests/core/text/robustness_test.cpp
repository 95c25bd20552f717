// Random input, fixed seed: the parser and decoders must never fault, must keep their
// invariants, and the UTF-8 and UTF-16 decoders must agree with ICU's converters,
// which replace ill-formed input the same way (one U+FFFD per maximal subpart).
#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <random>
#include <string>

#include "text/encoding.hpp"
#include "core/utf8.hpp"
#include "text/url.hpp"

namespace qv::text {
namespace {

// Bytes drawn mostly from the characters URLs and their parsers care about.
std::string random_url_text(std::mt19937& rng) {
  static const std::string alphabet = "htps:/\\.?#@%[]:1234567890abcxyzABC-_~ \t\n|^'\"<>{}`";
  static const std::string prefixes[] = {"http://", "https://", "file:///", "sc://", "ws://", "", "data:", "a:/"};
  std::string s = prefixes[rng() % std::size(prefixes)];
  const std::size_t len = rng() % 40;
  for (std::size_t i = 0; i < len; ++i) {
    const auto r = rng() % 100;
    if (r < 85)
      s.push_back(alphabet[rng() % alphabet.size()]);
    else
      s.push_back(static_cast<char>(rng() % 256));
  }
  return s;
}

std::string random_bytes(std::mt19937& rng, std::size_t max_len) {
  std::string s(rng() % max_len, '\0');
  for (char& c : s) {
    // Lean toward the bytes that start and continue multi-byte sequences.
    const auto r = rng() % 4;
    c = static_cast<char>(r == 0 ? rng() % 128 : 0x80 + rng() % 128);
  }
  return s;
}

std::string icu_decode(const char* converter, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(converter, &status);
  EXPECT_TRUE(U_SUCCESS(status));
  std::u16string units(bytes.size() * 2 + 4, u'\0');
  status = U_ZERO_ERROR;
  const int32_t n = ucnv_toUChars(conv, units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                                  static_cast<int32_t>(bytes.size()), &status);
  ucnv_close(conv);
  EXPECT_TRUE(U_SUCCESS(status));
  std::string out;
  const std::u16string_view decoded(units.data(), static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < decoded.size();) qv::utf8::append_code_point(out, qv::utf8::next_utf16(decoded, i));
  return out;
}

TEST(Robustness, RandomUrlsParseToFixedPoints) {
  std::mt19937 rng(20241212);
  const auto base = parse_url("https://user:pw@example.com:8080/a/b/c?q#f");
  const auto file_base = parse_url("file:///C:/dir/file");
  ASSERT_TRUE(base && file_base);
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string input = random_url_text(rng);
    for (const Url* b : {static_cast<const Url*>(nullptr), &*base, &*file_base}) {
      const auto u = parse_url(input, b);
      if (!u) continue;
      ++parsed;
      ASSERT_TRUE(qv::utf8::is_valid_utf8(u->href)) << input;
      const auto again = parse_url(u->href);
      ASSERT_TRUE(again.has_value()) << input << " -> " << u->href;
      EXPECT_EQ(again->href, u->href) << input;
      EXPECT_EQ(u->scheme().size() + 1, u->protocol().size());
      EXPECT_EQ(u->href.substr(u->path_start, u->path_end - u->path_start), u->pathname());
    }
  }
  EXPECT_GT(parsed, 10000);
}

TEST(Robustness, Utf8AndUtf16AgreeWithIcu) {
  std::mt19937 rng(7);
  const Encoding* le = encoding_for_label("utf-16le");
  const Encoding* be = encoding_for_label("utf-16be");
  for (int i = 0; i < 5000; ++i) {
    const std::string bytes = random_bytes(rng, 24);
    EXPECT_EQ(decode(bytes, utf8_encoding()), icu_decode("UTF-8", bytes));
    EXPECT_EQ(decode(bytes, *le), icu_decode("UTF-16LE", bytes));
    EXPECT_EQ(decode(bytes, *be), icu_decode("UTF-16BE", bytes));
  }
}

TEST(Robustness, EveryDecoderGivesWellFormedUtf8) {
  std::mt19937 rng(11);
  for (std::string_view label :
       {"utf-8", "utf-16le", "utf-16be", "windows-1252", "iso-8859-16", "koi8-u", "x-user-defined", "gbk", "gb18030",
        "big5", "euc-jp", "iso-2022-jp", "shift_jis", "euc-kr", "replacement"}) {
    const Encoding* enc = encoding_for_label(label);
    ASSERT_NE(enc, nullptr) << label;
    for (int i = 0; i < 3000; ++i) {
      std::string bytes = random_bytes(rng, 32);
      if (label == "iso-2022-jp" && !bytes.empty()) bytes[0] = '\x1B';
      const std::string out = decode(bytes, *enc);
      ASSERT_TRUE(qv::utf8::is_valid_utf8(out)) << label;
      // Every input byte yields at most one character (UTF-16: every two).
      EXPECT_LE(out.size(), bytes.size() * 4 + 3) << label;
    }
  }
}

}  // namespace
}  // namespace qv::text
