/*
 * Tests text decoding against the WHATWG Encoding Standard's data files. Every label must resolve
 * to its encoding, and each single- and multi-byte index must match the decoder's tables pointer
 * by pointer. Tables of byte strings fix what decode, decode_body and charset_from_content_type
 * return. Expected output is UTF-8, with U+FFFD wherever the tables put it. Parameterised rows get
 * their names from qv::test::named and case_name, built from each row's label and bytes.
 */
#include "text/encoding.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/ascii.hpp"
#include "testdata.hpp"
#include "text/encoding_index.hpp"
#include "support/case_name.hpp"

namespace qv::text {
namespace {

using test::load_testdata;

// Copies with the explicit size, so a JSON string holding a NUL byte stays whole.
std::string str(const boost::json::value& v) { return std::string(v.as_string().c_str(), v.as_string().size()); }

// Encodes a code point as UTF-8 for building expected strings. For example, 0xE9 takes the
// two-byte branch: 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80 | (0xE9 & 0x3F) = 0xA9.
std::string utf8(std::uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s.push_back(char(cp));
  } else if (cp < 0x800) {
    s += char(0xC0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += char(0xE0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  } else {
    s += char(0xF0 | (cp >> 18));
    s += char(0x80 | ((cp >> 12) & 0x3F));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  }
  return s;
}

// U+FFFD in UTF-8, which the decoders emit for each byte or sequence they cannot map.
const std::string kFffd = "\xEF\xBF\xBD";

// Every label of every encoding, in any case and with white space around it.
TEST(EncodingLabels, EveryLabelOfTheStandard) {
  // Each label is tried three ways: as given, wrapped in ASCII white space on both sides, and
  // upper-cased. All three must find the encoding of that name.
  auto data = load_testdata("whatwg-encoding/encodings.json");
  int labels = 0;
  for (const auto& group : data.as_array()) {
    for (const auto& e : group.at("encodings").as_array()) {
      const std::string name = str(e.at("name"));
      for (const auto& l : e.at("labels").as_array()) {
        const std::string label = str(l);
        ++labels;
        for (const std::string& variant : {label, " \t" + label + "\r\n\f", [&] {
                                             std::string up = label;
                                             for (char& c : up) c = qv::ascii::to_upper(c);
                                             return up;
                                           }()}) {
          const Encoding* enc = encoding_for_label(variant);
          ASSERT_NE(enc, nullptr) << "label <" << variant << ">";
          EXPECT_EQ(enc->name, name) << "label <" << variant << ">";
        }
      }
    }
  }
  // Guards against a data file that loads but yields few labels, which would let the loops pass
  // while checking little.
  EXPECT_GT(labels, 200);
}

TEST(EncodingLabels, UnknownLabels) {
  // Empty and blank labels, near misses, a label with non-ASCII bytes, one with text after a
  // space, and one longer than any real label must all find nothing.
  for (std::string_view label : {"", " ", "utf-9", "latin-1", "utf8 x", "u\xC5\xBF\x66-8", "\v utf-8",
                                 "unicode-1-1-utf-8-and-more-than-nineteen"})
    EXPECT_EQ(encoding_for_label(label), nullptr) << label;
  // Only ASCII white space is trimmed; a vertical tab is not white space here.
  EXPECT_EQ(encoding_for_label("\vutf-8"), nullptr);
}

// Each single-byte encoding decodes bytes 0x80..0xFF exactly as its index says; a byte
// with no entry decodes to U+FFFD, ASCII passes through.
TEST(EncodingIndexes, SingleByte) {
  auto data = load_testdata("whatwg-encoding/indexes.json");
  auto names = load_testdata("whatwg-encoding/encodings.json");
  int checked = 0;
  for (const auto& group : names.as_array()) {
    // Only encodings under this heading are single-byte. The rest are covered by the multi-byte
    // test.
    if (str(group.at("heading")) != "Legacy single-byte encodings") continue;
    for (const auto& e : group.at("encodings").as_array()) {
      const std::string name = str(e.at("name"));
      std::string index_name = name;
      for (char& c : index_name) c = qv::ascii::to_lower(c);
      // Index names are the lower-cased encoding names, except iso-8859-8-i, which has no index of
      // its own and uses iso-8859-8's.
      if (index_name == "iso-8859-8-i") index_name = "iso-8859-8";
      const auto& index = data.at(index_name).as_array();
      const Encoding* enc = encoding_for_label(name);
      ASSERT_NE(enc, nullptr) << name;
      std::string all_bytes, expected;
      // Builds all 256 bytes and the expected output together. A byte below 0x80 maps to itself,
      // byte b above uses index entry b − 0x80, and a null entry stands for U+FFFD.
      for (std::size_t b = 0; b < 256; ++b) {
        all_bytes.push_back(static_cast<char>(b));
        if (b < 0x80)
          expected.push_back(static_cast<char>(b));
        else if (index[b - 0x80].is_null())
          expected += kFffd;
        else
          expected += utf8(static_cast<std::uint32_t>(index[b - 0x80].as_int64()));
      }
      EXPECT_EQ(decode(all_bytes, *enc), expected) << name;
      ++checked;
    }
  }
  // A fixed count, so a heading that stops matching or a skipped encoding fails here instead of
  // passing quietly.
  EXPECT_EQ(checked, 28);
}

// The multi-byte indexes, pointer by pointer.
TEST(EncodingIndexes, MultiByte) {
  auto data = load_testdata("whatwg-encoding/indexes.json");
  for (const char* name : {"jis0208", "jis0212", "euc-kr", "gb18030", "big5"}) {
    const auto& index = data.at(name).as_array();
    int mismatches = 0;
    for (std::size_t p = 0; p < index.size(); ++p) {
      // A null entry is compared as 0, the value expected from index_code_point for a pointer with
      // no code point.
      const std::uint32_t want = index[p].is_null() ? 0 : static_cast<std::uint32_t>(index[p].as_int64());
      std::uint32_t got = detail::index_code_point(name, static_cast<std::uint32_t>(p));
      // The user-defined rows of jis0208 are decoded by rule, not through the index.
      if (std::string_view(name) == "jis0208" && p >= 8836 && p <= 10715) got = 0;
      // Only the first ten mismatches of each index are reported, but every one is counted.
      if (got != want && ++mismatches <= 10)
        ADD_FAILURE() << name << "[" << p << "] = " << got << ", index has " << want;
    }
    EXPECT_EQ(mismatches, 0) << name;
  }
  // The four-byte ranges of gb18030.
  const auto& ranges = data.at("gb18030-ranges").as_array();
  std::uint32_t range_index = 0;
  int mismatches = 0;
  for (std::uint32_t p = 0; p < 39420; ++p) {
    while (range_index + 1 < ranges.size() && ranges[range_index + 1].as_array()[0].as_int64() <= p) ++range_index;
    const auto& r = ranges[range_index].as_array();
    std::uint32_t want = static_cast<std::uint32_t>(r[1].as_int64() + (p - r[0].as_int64()));
    // Pointer 7457 is the one pointer the test expects outside the range formula.
    if (p == 7457) want = 0xE7C7;
    if (detail::gb18030_ranges_code_point(p) != want && ++mismatches <= 10)
      ADD_FAILURE() << "gb18030 ranges [" << p << "] = " << detail::gb18030_ranges_code_point(p);
  }
  EXPECT_EQ(mismatches, 0);
  // Beyond the loop, only the edges are checked: 189000 and 1237575 give the code points shown.
  // 39420, the loop's bound, and 1237576, one past 1237575, both give 0.
  EXPECT_EQ(detail::gb18030_ranges_code_point(189000), 0x10000u);
  EXPECT_EQ(detail::gb18030_ranges_code_point(1237575), 0x10FFFFu);
  EXPECT_EQ(detail::gb18030_ranges_code_point(39420), 0u);
  EXPECT_EQ(detail::gb18030_ranges_code_point(1237576), 0u);
}

// Decoding cases: each decoder's main path, its errors and what it re-reads.
struct DecodeCase {
  std::string label;
  std::string bytes;
  std::string expected;
};

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

// The label is looked up first, so a row with an unknown label fails at the lookup rather than
// inside decode.
TEST_P(Decoding, Decodes) {
  const auto& c = GetParam();
  const Encoding* enc = encoding_for_label(c.label);
  ASSERT_NE(enc, nullptr) << c.label;
  EXPECT_EQ(decode(c.bytes, *enc), c.expected) << c.label;
}

const std::string R = "\xEF\xBF\xBD";

// Row names come from label and bytes. For example, utf-8 with bytes F0 9F 98 becomes
// utf_8_xF0x9Fx98, since '-' turns into '_' and each non-ASCII byte into xHH. Several rows show a
// failed multi-byte sequence having its later bytes read again as new input, such as a broken
// gb18030 four-byte form giving U+FFFD and then a plain '0'.
INSTANTIATE_TEST_SUITE_P(
    Table, Decoding,
    ::testing::Values(
        // UTF-8: one U+FFFD per maximal subpart.
        DecodeCase{"utf-8", "{\"p\":\"65000.5\"}", "{\"p\":\"65000.5\"}"},
        DecodeCase{"utf-8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        DecodeCase{"utf-8",
                   "a\x80"
                   "b",
                   "a" + R + "b"},
        DecodeCase{"utf-8", "\xF0\x9F\x98", R}, DecodeCase{"utf-8", "\xF0\x9F\x98x", R + "x"},
        DecodeCase{"utf-8", "\xE0\x80\xAF", R + R + R}, DecodeCase{"utf-8", "\xED\xA0\x80", R + R + R},
        DecodeCase{"utf-8", "\xF4\x90\x80\x80", R + R + R + R}, DecodeCase{"utf-8", "\xC0\xAF\xFF", R + R + R},
        DecodeCase{"utf-8", "\xE2\x82", R},
        DecodeCase{"utf-8",
                   "\xEF\xBB\xBF"
                   "x",
                   "\xEF\xBB\xBF"
                   "x"},  // decode() itself keeps a BOM
        // UTF-16.
        DecodeCase{"utf-16le", std::string("a\0\xAC\x20", 4), "a\xE2\x82\xAC"},
        DecodeCase{"utf-16be", std::string("\0a\x20\xAC", 4), "a\xE2\x82\xAC"},
        DecodeCase{"utf-16le", std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
        DecodeCase{"utf-16le",
                   std::string("\x3D\xD8"
                               "a\0",
                               4),
                   R + "a"},
        DecodeCase{"utf-16le",
                   std::string("\x00\xDE"
                               "a\0",
                               4),
                   R + "a"},
        DecodeCase{"utf-16le", std::string("a\0b", 3), "a" + R},
        DecodeCase{"utf-16le", std::string("\x3D\xD8\x00", 3), R},
        // Single-byte.
        DecodeCase{"iso-8859-1", "caf\xE9 \x80 \x81", "caf\xC3\xA9 \xE2\x82\xAC \xC2\x81"},
        DecodeCase{"windows-1253", "\xAA", R}, DecodeCase{"koi8-u", "\xAE\xBE", "\xD1\x9E\xD0\x8E"},
        DecodeCase{"iso-8859-16", "\xAA\xBA\xDE\xFE", "\xC8\x98\xC8\x99\xC8\x9A\xC8\x9B"},
        DecodeCase{"x-user-defined", "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
        DecodeCase{"iso-2022-kr", "anything", R}, DecodeCase{"replacement", "", ""},
        // gb18030 and GBK: two- and four-byte forms, the euro byte, errors re-read.
        DecodeCase{"gbk", "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        DecodeCase{"gb18030", "\x80", "\xE2\x82\xAC"}, DecodeCase{"gb18030", "\x81\x30\x81\x30", "\xC2\x80"},
        DecodeCase{"gb18030", "\x90\x30\x81\x30", "\xF0\x90\x80\x80"},
        DecodeCase{"gb18030", "\xA6\xD9", "\xEF\xB8\x90"}, DecodeCase{"gb18030", "\x81\x30\x81 ", R + "0" + R + " "},
        DecodeCase{"gb18030",
                   "\x81\x30\x81"
                   "a",
                   R + "0\xE4\xB9\xA4"},
        DecodeCase{"gb18030", "\x81 ", R + " "}, DecodeCase{"gb18030", "\xFF", R}, DecodeCase{"gb18030", "\x81\x30", R},
        DecodeCase{"gb18030", "\x84\x31\xA5\x30", R},
        // Big5.
        DecodeCase{"big5", "\xA4\xA4\xA4\xE5", "\xE4\xB8\xAD\xE6\x96\x87"},
        DecodeCase{"big5", "\x88\x62\x88\x64", "\xC3\x8A\xCC\x84\xC3\x8A\xCC\x8C"},
        DecodeCase{"big5", "\x87\xA4", "\xE9\xBE\x97"}, DecodeCase{"big5", "\xA4 ", R + " "},
        DecodeCase{"big5", "\x80", R},
        // EUC-JP, Shift_JIS, ISO-2022-JP.
        DecodeCase{"euc-jp", "\xC6\xFC\xCB\xDC", "\xE6\x97\xA5\xE6\x9C\xAC"},
        DecodeCase{"euc-jp", "\x8E\xB1", "\xEF\xBD\xB1"}, DecodeCase{"euc-jp", "\x8F\xB0\xA1", "\xE4\xB8\x82"},
        DecodeCase{"euc-jp", "\x8F\xF3\xF3", R},
        DecodeCase{"euc-jp",
                   "\xC6"
                   "a",
                   R + "a"},
        DecodeCase{"shift_jis", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
        DecodeCase{"shift_jis", "\xB1\x80\\~", "\xEF\xBD\xB1\xC2\x80\\~"},
        DecodeCase{"shift_jis", "\xF0\x40", "\xEE\x80\x80"}, DecodeCase{"shift_jis", "\x93 ", R + " "},
        DecodeCase{"iso-2022-jp", "a\x1B$B\x46\x7C\x4B\x5C\x1B(Bb",
                   "a\xE6\x97\xA5\xE6\x9C\xAC"
                   "b"},
        DecodeCase{"iso-2022-jp", "\x1B(J\\~", "\xC2\xA5\xE2\x80\xBE"},
        DecodeCase{"iso-2022-jp", "\x1B(I\x31", "\xEF\xBD\xB1"}, DecodeCase{"iso-2022-jp", "\x1B(B\x1B(Ba", R + "a"},
        DecodeCase{"iso-2022-jp", "\x1B(Xa", R + "(Xa"}, DecodeCase{"iso-2022-jp", "\x1B$B\x46", R},
        DecodeCase{"iso-2022-jp", "\x0E", R},
        // EUC-KR.
        DecodeCase{"euc-kr", "\xC7\xD1\xB1\xB9", "\xED\x95\x9C\xEA\xB5\xAD"}, DecodeCase{"euc-kr", "\xC9\xA1", R},
        DecodeCase{"euc-kr",
                   "\xC7"
                   "a",
                   R + "a"}),
    qv::test::named([](const DecodeCase& c) { return qv::test::case_name(c.label, c.bytes); }));

// The body rule: a byte-order mark wins over the label and is dropped.
struct BodyCase {
  std::string body;
  std::string label;
  std::string expected;
};

class BodyDecoding : public ::testing::TestWithParam<BodyCase> {};

// Unlike decode, decode_body checks the start of the body first. A byte-order mark there overrides
// the label and is dropped, and the double-mark row shows that only one is dropped.
TEST_P(BodyDecoding, Decodes) {
  const auto& c = GetParam();
  EXPECT_EQ(decode_body(c.body, c.label), c.expected) << c.label;
}

// An unknown label is read as UTF-8, so valid UTF-8 passes through and the lone byte 0xE9 becomes
// U+FFFD. Under iso-2022-kr an empty body stays empty and any other body becomes a single U+FFFD.
INSTANTIATE_TEST_SUITE_P(Table, BodyDecoding,
                         ::testing::Values(BodyCase{"\xE9", "ISO-8859-1", "\xC3\xA9"},
                                           BodyCase{"\xE9", "no-such-charset", R},
                                           BodyCase{"caf\xC3\xA9", "no-such-charset", "caf\xC3\xA9"},
                                           BodyCase{"\xE9", " Windows-1252 ", "\xC3\xA9"},
                                           BodyCase{std::string("\xFF\xFE"
                                                                "a\0",
                                                                4),
                                                    "iso-8859-1", "a"},
                                           BodyCase{std::string("\xFE\xFF\0a", 4), "utf-8", "a"},
                                           BodyCase{"\xEF\xBB\xBF\xC3\xA9", "windows-1252", "\xC3\xA9"},
                                           BodyCase{"\xEF\xBB\xBF\xEF\xBB\xBF", "utf-8", "\xEF\xBB\xBF"},
                                           BodyCase{std::string("a\0", 2), "utf-16le", "a"},
                                           BodyCase{"\xFF\xFE", "utf-8", ""}, BodyCase{"\xFF", "utf-16le", R},
                                           BodyCase{"", "iso-2022-kr", ""}, BodyCase{"<p>", "iso-2022-kr", R},
                                           BodyCase{"\xA4\xA4", "big5-hkscs", "\xE4\xB8\xAD"}),
                         qv::test::named([](const BodyCase& c) { return qv::test::case_name(c.label, c.body); }));

struct ContentTypeCase {
  std::string value;
  std::string charset;
};

class ContentType : public ::testing::TestWithParam<ContentTypeCase> {};

TEST_P(ContentType, Charset) {
  EXPECT_EQ(charset_from_content_type(GetParam().value), GetParam().charset) << GetParam().value;
}

// The table expects utf-8 when there is no charset or the value fails to parse: an empty type or
// subtype, a parameter without '=', an unclosed quote, a missing ';', or a control or non-ASCII
// byte. The first charset wins, its name matches in any case, and a quoted value loses its quotes
// and backslash escapes. An empty quoted value gives an empty string, not the default.
INSTANTIATE_TEST_SUITE_P(Table, ContentType,
                         ::testing::Values(ContentTypeCase{"application/json", "utf-8"}, ContentTypeCase{"", "utf-8"},
                                           ContentTypeCase{"text/plain; charset=ISO-8859-1", "ISO-8859-1"},
                                           ContentTypeCase{"text/plain;charset=\"Shift_JIS\"", "Shift_JIS"},
                                           ContentTypeCase{"text/plain; format=flowed; CharSet=koi8-r", "koi8-r"},
                                           ContentTypeCase{"text/plain; charset=big5; charset=gbk", "big5"},
                                           ContentTypeCase{"text/plain; charset=\"a\\\"b\"", "a\"b"},
                                           ContentTypeCase{"text/plain ; charset=euc-kr ", "euc-kr"},
                                           ContentTypeCase{"text/plain;; charset=euc-kr;", "euc-kr"},
                                           ContentTypeCase{"text/plain; charset=\xE9", "utf-8"},
                                           ContentTypeCase{"text/plain; charset=latin1\x01", "utf-8"},
                                           ContentTypeCase{"text; charset=latin1", "utf-8"},
                                           ContentTypeCase{"text/; charset=latin1", "utf-8"},
                                           ContentTypeCase{"/plain; charset=latin1", "utf-8"},
                                           ContentTypeCase{"text/plain; charset", "utf-8"},
                                           ContentTypeCase{"text/plain; charset=", "utf-8"},
                                           ContentTypeCase{"text/plain; charset=\"latin1", "utf-8"},
                                           ContentTypeCase{"text/plain charset=latin1", "utf-8"},
                                           ContentTypeCase{"text/plain; charset=\"\"", ""}),
                         qv::test::named([](const ContentTypeCase& c) { return qv::test::case_name(c.value); }));

// A content type and a body together, as the response capture uses them.
TEST(BodyDecoding, CharsetFromContentTypeDrivesTheDecoder) {
  // The parsed charset goes straight to decode_body, so an unknown name falls back to UTF-8 and
  // the byte 0xE9 becomes U+FFFD.
  EXPECT_EQ(decode_body("\xE9", charset_from_content_type("text/plain; charset=ISO-8859-1")), "\xC3\xA9");
  EXPECT_EQ(decode_body("\xE9", charset_from_content_type("text/plain; charset=nonsense")), R);
  EXPECT_EQ(decode_body("\x82\xA0", charset_from_content_type("text/html; charset=\"Shift_JIS\"")), "\xE3\x81\x82");
  // An unparsable value falls back to UTF-8 even when it names a charset.
  EXPECT_EQ(decode_body("\xE9", charset_from_content_type("text/plain charset=latin1")), R);
}

// Every length, across the short-string buffer and its first growths: a valid
// body comes back byte for byte.
TEST(BodyDecoding, ValidUtf8OfEveryLengthIsCopiedExactly) {
  for (std::size_t n = 0; n <= 80; ++n) {
    const std::string body(n, 'a');
    EXPECT_EQ(decode_body(body, "utf-8"), body) << n;
    const std::string bad = body + "\xFF";
    // At every length, the stray byte must add exactly one U+FFFD after the copied prefix.
    EXPECT_EQ(decode_body(bad, "utf-8"), body + R) << n;
  }
}

}  // namespace
}  // namespace qv::text
