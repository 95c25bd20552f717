/*
 * Table-driven tests of the ASCII helpers: token and tchar classes, field values, case folding and
 * case-insensitive comparison. Each is checked against named rows or all 256 byte values, plus a
 * test that the results ignore the C locale. Every parameterised suite names its instances after
 * the row's name, and PrintTo shows that name in failure output.
 */
#include "core/ascii.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <ostream>
#include <string>
#include <string_view>

namespace qv {
namespace {

// ---- tokens -----------------------------------------------------------------------------

struct TokenCase {
  const char* name;
  std::string_view text;
  bool token;
};

// Without this, gtest would print the raw bytes of the row, which are unreadable for control and
// high bytes.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class Token : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Token, IsTokenExactlyWhenEveryByteIsTchar) { EXPECT_EQ(ascii::is_token(GetParam().text), GetParam().token); }

using namespace std::string_view_literals;

// The `sv` suffix keeps an embedded NUL. A plain literal would be cut off at it when converted to
// string_view.
const TokenCase kTokens[] = {
    {"method", "GET", true},
    {"field_name", "X-Custom_Field.v2", true},
    {"every_symbol", "!#$%&'*+-.^_`|~", true},
    {"digits_only", "0123456789", true},
    {"single_char", "a", true},
    {"empty", "", false},
    {"space", "a b", false},
    {"tab", "a\tb", false},
    {"colon", "name:", false},
    {"nul_inside", "a\0b"sv, false},
    {"del", "a\x7f", false},
    {"utf8_letter", "caf\xc3\xa9", false},
    {"latin1_letter", "\xe9", false},
    {"quote", "a\"b", false},
    {"parentheses", "(a)", false},
    {"comma", "a,b", false},
    {"slash", "text/plain", false},
    {"semicolon", "a;b", false},
    {"angle_brackets", "<a>", false},
    {"equals", "a=b", false},
    {"question_mark", "a?", false},
    {"at", "a@b", false},
    {"square_brackets", "[a]", false},
    {"backslash", "a\\b", false},
    {"braces", "{a}", false},
};

// gtest requires these names to be unique, valid identifiers, which every name in the table is.
INSTANTIATE_TEST_SUITE_P(Table, Token, ::testing::ValuesIn(kTokens),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- field values -----------------------------------------------------------------------

TEST(FieldValue, RefusesExactlyTheControlsOtherThanTabAndDel) {
  // Each byte is tested alone and between other characters, so a check that looked only at the
  // ends of the text would fail.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // A tab, or any byte from 0x20 up except DEL, is allowed. High bytes are therefore accepted,
    // which lets UTF-8 pass.
    const bool allowed = b == '\t' || (b >= 0x20 && b != 0x7F);
    EXPECT_EQ(ascii::is_field_value(std::string_view(&c, 1)), allowed) << "byte " << b;
    const std::string inside = std::string("ab") + c + "cd";
    EXPECT_EQ(ascii::is_field_value(inside), allowed) << "byte " << b << " inside";
  }
  // An empty field value is valid, whereas an empty token is not.
  EXPECT_TRUE(ascii::is_field_value(""));
  EXPECT_TRUE(ascii::is_field_value("Bearer abc.def, q=0.5 \xc3\xa9"));
}

TEST(Tchar, OnlyLettersDigitsAndFifteenSymbolsOfAllBytes) {
  const std::string_view symbols = "!#$%&'*+-.^_`|~";
  int count = 0;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool expected = ascii::is_alnum(c) || symbols.find(c) != std::string_view::npos;
    EXPECT_EQ(ascii::is_tchar(c), expected) << "byte " << b;
    if (ascii::is_tchar(c)) ++count;
  }
  // 77 bytes in total: two alphabets of 26, ten digits and fifteen symbols.
  EXPECT_EQ(count, 26 + 26 + 10 + 15);
}

TEST(Ascii, ClassesHoldNoByteAboveAscii) {
  // With signed char these bytes become negative, and every class must still reject them.
  for (int b = 0x80; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_FALSE(ascii::is_alpha(c) || ascii::is_digit(c) || ascii::is_alnum(c) || ascii::is_tchar(c)) << "byte " << b;
  }
}

// ---- case folding --------------------------------------------------------------------------

struct FoldCase {
  const char* name;
  std::string_view text;
  std::string_view lower;
};

void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

class Fold : public ::testing::TestWithParam<FoldCase> {};

TEST_P(Fold, LowerFoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii::lower(GetParam().text), GetParam().lower);
  std::string in_place(GetParam().text);
  ascii::lower_in_place(in_place);
  EXPECT_EQ(in_place, GetParam().lower);
  // For every row the original text must also compare equal to its folded form.
  EXPECT_TRUE(ascii::iequals(GetParam().text, GetParam().lower));
}

// The UTF-8 rows show that only the ASCII letter is lowered and multi-byte sequences pass through
// unchanged.
const FoldCase kFolds[] = {
    {"header_name", "Sec-WebSocket-Key", "sec-websocket-key"},
    {"scheme", "WSS", "wss"},
    {"already_lower", "content-length", "content-length"},
    {"digits_and_symbols", "A1-_.~!Z", "a1-_.~!z"},
    {"bracket_neighbours", "@[`{", "@[`{"},
    {"dotted_capital_i_utf8", "\xc4\xb0I", "\xc4\xb0i"},
    {"latin1_capital_e_acute", "\xc9", "\xc9"},
    {"nul_inside", "A\0B"sv, "a\0b"sv},
    {"empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, Fold, ::testing::ValuesIn(kFolds),
                         [](const auto& row) { return std::string(row.param.name); });

struct EqualsCase {
  const char* name;
  std::string_view a;
  std::string_view b;
  bool equal;
};

void PrintTo(const EqualsCase& c, std::ostream* os) { *os << c.name; }

class Equals : public ::testing::TestWithParam<EqualsCase> {};

TEST_P(Equals, ComparesWithoutAsciiCase) {
  EXPECT_EQ(ascii::iequals(GetParam().a, GetParam().b), GetParam().equal);
  // Both argument orders are checked to confirm the comparison is symmetric.
  EXPECT_EQ(ascii::iequals(GetParam().b, GetParam().a), GetParam().equal);
}

const EqualsCase kEquals[] = {
    {"mixed_case", "Content-Type", "content-TYPE", true},
    {"both_empty", "", "", true},
    {"prefix", "charset", "charset2", false},
    {"different_letter", "utf-8", "utf-9", false},
    // Only A-Z fold: these pairs are case variants in Latin-1 or next to A-Z in ASCII.
    {"latin1_e_acute", "\xc9", "\xe9", false},
    {"at_and_backtick", "@", "`", false},
    {"bracket_and_brace", "[", "{", false},
};

INSTANTIATE_TEST_SUITE_P(Table, Equals, ::testing::ValuesIn(kEquals),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Ascii, FoldingIgnoresTheProcessLocale) {
  // A host application may switch the C locale; the protocol helpers must not follow.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  bool switched = false;
  // These locales have case mappings beyond ASCII; the first one installed is used.
  for (const char* name : {"tr_TR.ISO-8859-9", "tr_TR.UTF-8", "de_DE.ISO-8859-1", "C.UTF-8"})
    if (std::setlocale(LC_ALL, name) != nullptr) {
      switched = true;
      break;
    }
  // A skip happens before any switch, so no restore is needed on that path.
  if (!switched) GTEST_SKIP() << "no other locale on this machine";
  EXPECT_EQ(ascii::lower("TITLE"), "title");
  // These are Latin-1 capitals that a locale-aware lowering would change.
  EXPECT_EQ(ascii::lower("\xc9\xdd"), "\xc9\xdd");
  EXPECT_FALSE(ascii::iequals("\xc9", "\xe9"));
  EXPECT_FALSE(ascii::is_token("\xe9"));
  // EXPECT failures do not return, so this restore runs even when a check fails.
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace qv
