/*
 * Builds the code point indexes that the decoders look up, deriving each one at first use from an
 * ICU converter instead of embedding it. Each table is filled by asking ICU to decode the byte
 * sequence that reaches each pointer and keeping the single code point it yields, after which a
 * patch list brings the table in line with the Encoding Standard. Tables live in function-local
 * statics and are built once. The multi-byte decoders (gb18030, Big5, EUC-JP, ISO-2022-JP,
 * Shift_JIS, EUC-KR) append UTF-8 to the caller's string and write the replacement character for
 * each error. When bytes must be read again, they move the loop index back instead of keeping a
 * buffer.
 */
#include <unicode/ucnv.h>

#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "core/fault.hpp"
#include "text/encoding_index.hpp"

#include "core/utf8.hpp"

namespace qv::text::detail {

namespace {

// Lets Converter own a UConverter so that ucnv_close runs when it leaves scope.
struct ConverterCloser {
  void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// QV_EXPECT reports an ICU build that lacks the named converter. ICU functions do nothing when
// handed a failure status, so the status is reset before the next call. The STOP callback makes
// illegal or unmapped input end in an error status instead of a substitute character, which lets
// icu_code_point treat it as no entry.
Converter open_converter(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter c(ucnv_open(name, &status));
  QV_EXPECT(U_SUCCESS(status) && c, std::string("ICU converter missing: ") + name);
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(c.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  return c;
}

// The single code point ICU decodes bytes to, or kNoCodePoint when it reports an
// error or yields anything else.
std::uint32_t icu_code_point(UConverter* c, const char* bytes, std::size_t n) {
  UChar buf[4];
  UErrorCode status = U_ZERO_ERROR;
  // Clears any state left by the previous query, such as a partial sequence, so every pointer is
  // decoded from a fresh start.
  ucnv_reset(c);
  // ucnv_toUChars flushes at the end of its input, so a truncated sequence shows up as a failure
  // and not as an empty result.
  const int32_t len = ucnv_toUChars(c, buf, 4, bytes, static_cast<int32_t>(n), &status);
  if (U_FAILURE(status) || len < 1) return kNoCodePoint;
  const std::u16string_view units(buf, static_cast<std::size_t>(len));
  std::size_t i = 0;
  // next_utf16 reads one code point and advances i. If units remain, the bytes decoded to more
  // than one code point and count as no entry; a surrogate pair such as D83D DE00 is one code
  // point and ends with i == 2.
  const std::uint32_t cp = utf8::next_utf16(units, i);
  return i == units.size() ? cp : kNoCodePoint;
}

// The private use area of the Basic Multilingual Plane, U+E000 through U+F8FF.
constexpr bool is_private_use(std::uint32_t cp) { return cp >= 0xE000 && cp <= 0xF8FF; }

// One entry to overwrite after a table is built, given as a pointer into the table and the value
// to store there; kNoCodePoint as the value removes an entry.
struct Patch {
  std::uint32_t pointer;
  std::uint32_t code_point;
};

// ---------------------------------------------------------------------------
// Single-byte encodings.

const char* icu_single_byte_name(EncodingId id) {
  // ISO-8859-8 and ISO-8859-8-I map to the same ICU table, so their decoded text is identical.
  // ISO-8859-16 returns nullptr here because build_single_byte uses its own table for it.
  switch (id) {
    case EncodingId::Ibm866: return "ibm866";
    case EncodingId::Iso8859_2: return "iso-8859-2";
    case EncodingId::Iso8859_3: return "iso-8859-3";
    case EncodingId::Iso8859_4: return "iso-8859-4";
    case EncodingId::Iso8859_5: return "iso-8859-5";
    case EncodingId::Iso8859_6: return "iso-8859-6";
    case EncodingId::Iso8859_7: return "iso-8859-7";
    case EncodingId::Iso8859_8:
    case EncodingId::Iso8859_8I: return "iso-8859-8";
    case EncodingId::Iso8859_10: return "iso-8859-10";
    case EncodingId::Iso8859_13: return "iso-8859-13";
    case EncodingId::Iso8859_14: return "iso-8859-14";
    case EncodingId::Iso8859_15: return "iso-8859-15";
    case EncodingId::Koi8R: return "koi8-r";
    case EncodingId::Koi8U: return "koi8-u";
    case EncodingId::Macintosh: return "macintosh";
    case EncodingId::Windows874: return "windows-874";
    case EncodingId::Windows1250: return "windows-1250";
    case EncodingId::Windows1251: return "windows-1251";
    case EncodingId::Windows1252: return "windows-1252";
    case EncodingId::Windows1253: return "windows-1253";
    case EncodingId::Windows1254: return "windows-1254";
    case EncodingId::Windows1255: return "windows-1255";
    case EncodingId::Windows1256: return "windows-1256";
    case EncodingId::Windows1257: return "windows-1257";
    case EncodingId::Windows1258: return "windows-1258";
    case EncodingId::XMacCyrillic: return "x-mac-cyrillic";
    default: return nullptr;
  }
}

// ISO-8859-16 (Latin-10) is not in ICU's standard data: bytes 0xA0..0xFF. The C1
// range maps to itself as in every ISO-8859 part.
constexpr std::uint16_t kIso8859_16High[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD,
    0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7, 0x017E, 0x010D, 0x0219, 0x00BB,
    0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9,
    0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A,
    0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107,
    0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

// Entry i holds the code point of byte 0x80 + i. For ISO-8859-16, the first 32 entries map bytes
// 0x80 to 0x9F to the same values and the other 96 come from kIso8859_16High. Every other encoding
// is read from ICU one byte at a time, and a byte ICU cannot decode becomes kNoCodePoint.
std::array<std::uint32_t, 128> build_single_byte(EncodingId id) {
  std::array<std::uint32_t, 128> t{};
  if (id == EncodingId::Iso8859_16) {
    for (std::uint32_t i = 0; i < 32; ++i) t[i] = 0x80 + i;
    for (std::uint32_t i = 0; i < 96; ++i) t[32 + i] = kIso8859_16High[i];
    return t;
  }
  const char* name = icu_single_byte_name(id);
  QV_EXPECT(name != nullptr, "not a single-byte encoding");
  auto conv = open_converter(name);
  for (std::size_t i = 0; i < 128; ++i) {
    const char b = static_cast<char>(0x80 + i);
    t[i] = icu_code_point(conv.get(), &b, 1);
  }
  // Where ICU's table follows a vendor variant that the web does not.
  switch (id) {
    case EncodingId::Koi8U:
      t[0xAE - 0x80] = 0x045E;  // KOI8-RU's short u, as browsers decode KOI8-U
      t[0xBE - 0x80] = 0x040E;
      break;
    case EncodingId::Windows874:
      // These windows-874 bytes become decoding errors instead of whatever ICU mapped them to.
      for (std::size_t b : {0xDBu, 0xDCu, 0xDDu, 0xDEu, 0xFCu, 0xFDu, 0xFEu, 0xFFu}) t[b - 0x80] = kNoCodePoint;
      break;
    case EncodingId::Windows1253: t[0xAA - 0x80] = kNoCodePoint; break;
    case EncodingId::Windows1255: t[0xCA - 0x80] = 0x05BA; break;
    default: break;
  }
  return t;
}

// ---------------------------------------------------------------------------
// Multi-byte indexes.

constexpr std::uint32_t kJis0208Size = 11280;
// The sizes are rows times cells: 94 × 94 = 8836 for JIS X 0212, and 126 leads × 190 trails =
// 23940 for EUC-KR and gb18030. Big5 has 126 × 157 = 19782, and Shift_JIS has 60 leads × 188 =
// 11280 for JIS X 0208.
constexpr std::uint32_t kJis0212Size = 8836;
constexpr std::uint32_t kEucKrSize = 23940;
constexpr std::uint32_t kGb18030Size = 23940;
constexpr std::uint32_t kBig5Size = 19782;
// The four-byte gb18030 table covers pointers below this limit; the range from 189000 up is
// computed arithmetically in gb18030_ranges_code_point.
constexpr std::uint32_t kGbRangesLimit = 39420;

// What one multi-byte index is built from: an ICU converter that holds the same
// character set, the byte sequence that reaches each pointer, whether ICU's private
// use answers stand for entries the standard leaves empty, and the standard's own
// corrections. A code point that does not fit the table's type is no entry.
struct IndexSource {
  const char* converter;
  std::uint32_t size;
  std::size_t (*bytes_of)(std::uint32_t pointer, char* bytes);  // writes at most 4
  // When set, any private use answer from ICU is stored as no entry.
  bool drop_private_use;
  std::span<const Patch> patches;
};

// For each pointer, bytes_of writes the sequence, ICU decodes it, and the result is dropped if it
// is private use (when the source asks for that) or too large for CodePoint. That is why 16-bit
// tables keep nothing above U+FFFF. Patches are applied last, so they override both ICU and the
// drops.
template <class CodePoint>
std::vector<CodePoint> build_index(const IndexSource& source) {
  auto conv = open_converter(source.converter);
  std::vector<CodePoint> t(source.size);
  char bytes[4];
  for (std::uint32_t p = 0; p < source.size; ++p) {
    const std::uint32_t cp = icu_code_point(conv.get(), bytes, source.bytes_of(p, bytes));
    const bool none = (source.drop_private_use && is_private_use(cp)) || cp > std::numeric_limits<CodePoint>::max();
    t[p] = static_cast<CodePoint>(none ? kNoCodePoint : cp);
  }
  for (const auto& patch : source.patches) t[patch.pointer] = static_cast<CodePoint>(patch.code_point);
  return t;
}

// ICU adds IBM's roman numerals to row 83 of JIS X 0212; the standard does not.
constexpr auto kJis0212Patches = [] {
  std::array<Patch, 21> a{};
  // Each row holds 94 cells, so row 83 starts at pointer 82 × 94 = 7708; the patch clears 7708
  // through 7727 and 7730.
  for (std::uint32_t i = 0; i < 20; ++i) a[i] = {7708 + i, kNoCodePoint};
  a[20] = {7730, kNoCodePoint};
  return a;
}();

// ICU carries GB 18030-2005; the standard follows GB 18030-2022, which moved the
// vertical forms and eight ideographs out of private use, and maps A3A0 to the
// ideographic space.
constexpr Patch kGb18030Patches[] = {
    {6555, 0x3000},  {7182, 0xFE10},  {7183, 0xFE12},  {7184, 0xFE11},  {7185, 0xFE13},
    {7186, 0xFE14},  {7187, 0xFE15},  {7188, 0xFE16},  {7201, 0xFE17},  {7202, 0xFE18},
    {7208, 0xFE19},  {23775, 0x9FB4}, {23783, 0x9FB5}, {23788, 0x9FB6}, {23789, 0x9FB7},
    {23795, 0x9FB8}, {23812, 0x9FB9}, {23829, 0x9FBA}, {23845, 0x9FBB},
};

// A single entry of the four-byte table replaced after it is built from ICU.
constexpr Patch kGb18030RangesPatches[] = {{7457, 0xE7C7}};

// The standard's Big5 is Big5 with the HKSCS-2008 extension; ICU's HKSCS table
// lacks these entries or has them in private use.
constexpr Patch kBig5Patches[] = {
    {1008, 0x9F97},  {1016, 0x9F96},  {1099, 0x31C0},  {1100, 0x31C1},  {1101, 0x31C2},  {1102, 0x31C3},
    {1103, 0x31C4},  {1105, 0x31C5},  {1108, 0x31C6},  {1109, 0x31C7},  {1112, 0x31C8},  {1114, 0x31C9},
    {1115, 0x31CA},  {1116, 0x31CB},  {1117, 0x31CC},  {1119, 0x31CD},  {1120, 0x31CE},  {1170, 0x23DA},
    {1171, 0x23DB},  {1730, 0x9FA6},  {1772, 0x9FA7},  {1779, 0x9FA8},  {1812, 0x9FA9},  {1814, 0x9FAA},
    {1816, 0x9FAB},  {1821, 0x9FAC},  {1844, 0x9FAD},  {1845, 0x9FAE},  {1847, 0x9FAF},  {1866, 0x9FB2},
    {1892, 0x9FB3},  {2082, 0x7BB8},  {2088, 0x7C06},  {2103, 0x7CCE},  {2114, 0x7DD2},  {2123, 0x7E1D},
    {2148, 0x8005},  {2151, 0x8028},  {2221, 0x83C1},  {2239, 0x84A8},  {2244, 0x840F},  {2303, 0x89A6},
    {2304, 0x89A9},  {2354, 0x8D77},  {2400, 0x90FD},  {2413, 0x92B9},  {2477, 0x975C},  {2498, 0x97FF},
    {2605, 0x9F16},  {2673, 0x8503},  {2746, 0x5159},  {2747, 0x515B},  {2748, 0x515D},  {2749, 0x515E},
    {2771, 0x936E},  {2780, 0x7479},  {2990, 0x6D67},  {3087, 0x799B},  {3259, 0x9097},  {3301, 0x975D},
    {3436, 0x701E},  {3451, 0x5B28},  {4136, 0x7201},  {4138, 0x77D7},  {4141, 0x7E87},  {4182, 0x99D6},
    {4206, 0x91D4},  {4220, 0x60DE},  {4230, 0x6FB6},  {4241, 0x8F36},  {4258, 0x4FBB},  {4273, 0x71DF},
    {4279, 0x9104},  {4282, 0x9DF0},  {4294, 0x83CF},  {4329, 0x5C10},  {4330, 0x79E3},  {4349, 0x5A67},
    {4419, 0x8F0B},  {4422, 0x7B51},  {4494, 0x62D0},  {4624, 0x6062},  {4694, 0x75F9},  {4708, 0x6C4A},
    {4742, 0x9B2E},  {4748, 0x9F17},  {4815, 0x50ED},  {4828, 0x5F0C},  {4902, 0x880F},  {4922, 0x62CE},
    {4982, 0x7468},  {4992, 0x7162},  {4997, 0x7250},  {5432, 0x2400},  {5433, 0x2401},  {5434, 0x2402},
    {5435, 0x2403},  {5436, 0x2404},  {5437, 0x2405},  {5438, 0x2406},  {5439, 0x2407},  {5440, 0x2408},
    {5441, 0x2409},  {5442, 0x240A},  {5443, 0x240B},  {5444, 0x240C},  {5445, 0x240D},  {5446, 0x240E},
    {5447, 0x240F},  {5448, 0x2410},  {5449, 0x2411},  {5450, 0x2412},  {5451, 0x2413},  {5452, 0x2414},
    {5453, 0x2415},  {5454, 0x2416},  {5455, 0x2417},  {5456, 0x2418},  {5457, 0x2419},  {5458, 0x241A},
    {5459, 0x241B},  {5460, 0x241C},  {5461, 0x241D},  {5462, 0x241E},  {5463, 0x241F},  {5464, 0x2421},
    {10942, 0x5EF4}, {10946, 0x65E0}, {10948, 0x7676}, {10950, 0x96B6}, {10957, 0x3003}, {10958, 0x4EDD},
    {11204, 0x31CF}, {11210, 0x9FB0}, {11212, 0x9FB1}, {19028, 0x5029}, {19035, 0x507D}, {19088, 0x5305},
    {19096, 0x5344}, {19112, 0x537F}, {19162, 0x5605}, {19240, 0x5A77}, {19299, 0x5E75}, {19305, 0x5ED0},
    {19326, 0x5F58}, {19355, 0x60A4}, {19398, 0x6490}, {19439, 0x6674}, {19454, 0x675E}, {19553, 0x6C9C},
    {19554, 0x6E1D}, {19557, 0x6E2F}, {19611, 0x716E}, {19643, 0x732A}, {19672, 0x745C}, {19697, 0x74E9},
    {19748, 0x7809},
};

// The two bytes of a pointer in a table of lead bytes from 0x81, `per_lead` trail
// bytes each: trails start at 0x40, and those past the first 0x3F resume at
// `resume` (0x41 skips DEL; Big5 leaves a wider gap).
std::size_t lead_trail(std::uint32_t p, std::uint32_t per_lead, std::uint32_t resume, char* b) {
  // Worked example with gb18030's 190 trails and resume 0x41: pointer 0 gives 81 40, and pointer
  // 63 gives trail 0x3F + 0x41 = 0x80, so 0x7F is skipped. With Big5's 157 trails and resume 0x62,
  // pointer 63 gives 0xA1, skipping 0x7F through 0xA0.
  const std::uint32_t trail = p % per_lead;
  b[0] = static_cast<char>(0x81 + p / per_lead);
  b[1] = static_cast<char>(trail + (trail < 0x3F ? 0x40 : resume));
  return 2;
}

// Shift_JIS byte pairs reach every pointer; the user-defined rows come out as
// private use and are produced by the decoder itself.
constexpr IndexSource kJis0208{"ibm-943_P15A-2003",
                               kJis0208Size,
                               [](std::uint32_t p, char* b) -> std::size_t {
                                 // There are 188 trails per lead. Leads 0 to 30 give bytes 0x81 to
                                 // 0x9F, and later leads jump to 0xE0 onward, skipping the
                                 // single-byte katakana range. For example, pointer 31 × 188 =
                                 // 5828 gives E0 40.
                                 const std::uint32_t lead = p / 188, trail = p % 188;
                                 b[0] = static_cast<char>(lead + (lead < 0x1F ? 0x81 : 0xC1));
                                 b[1] = static_cast<char>(trail + (trail < 0x3F ? 0x40 : 0x41));
                                 return 2;
                               },
                               true,
                               {}};

constexpr IndexSource kJis0212{"euc-jp", kJis0212Size,
                               [](std::uint32_t p, char* b) -> std::size_t {
                                 // JIS X 0212 is reached through EUC-JP's 0x8F prefix followed by
                                 // row and cell, each from 0xA1. For example, pointer 7708 is row
                                 // 82, cell 0, which gives 8F F3 A1.
                                 b[0] = static_cast<char>(0x8F);
                                 b[1] = static_cast<char>(0xA1 + p / 94);
                                 b[2] = static_cast<char>(0xA1 + p % 94);
                                 return 3;
                               },
                               false, kJis0212Patches};

// windows-949 is the standard's EUC-KR; ICU also fills the user-defined rows with
// private use, which the standard leaves empty.
constexpr IndexSource kEucKr{"windows-949-2000",
                             kEucKrSize,
                             [](std::uint32_t p, char* b) -> std::size_t {
                               // Trails run without a gap from 0x41 to 0xFE, which is 190 values.
                               // decode_euc_kr uses the same formula, so pointers agree between
                               // building and decoding.
                               b[0] = static_cast<char>(0x81 + p / 190);
                               b[1] = static_cast<char>(0x41 + p % 190);
                               return 2;
                             },
                             true,
                             {}};

constexpr IndexSource kGb18030{"gb18030", kGb18030Size,
                               [](std::uint32_t p, char* b) { return lead_trail(p, 190, 0x41, b); }, false,
                               kGb18030Patches};

constexpr IndexSource kGb18030Ranges{"gb18030", kGbRangesLimit,
                                     [](std::uint32_t p, char* b) -> std::size_t {
                                       // This is the inverse of the pointer formula in
                                       // decode_gb18030, using mixed radix 10, 126 and 10. Pointer
                                       // 0 gives 81 30 81 30. The last pointer, 39419, gives 84 31
                                       // A4 39: the digits work out to 9, then 3941 % 126 = 35,
                                       // then 31 % 10 = 1, then 31 / 10 = 3.
                                       b[3] = static_cast<char>(0x30 + p % 10);
                                       p /= 10;
                                       b[2] = static_cast<char>(0x81 + p % 126);
                                       p /= 126;
                                       b[1] = static_cast<char>(0x30 + p % 10);
                                       b[0] = static_cast<char>(0x81 + p / 10);
                                       return 4;
                                     },
                                     false, kGb18030RangesPatches};

// The 32-bit table keeps code points above U+FFFF, which a 16-bit table would turn into no entry.
constexpr IndexSource kBig5{"ibm-1375_P100-2008", kBig5Size,
                            [](std::uint32_t p, char* b) { return lead_trail(p, 157, 0x62, b); }, true, kBig5Patches};

// Each table is built on first use and kept.
template <class CodePoint, const IndexSource& source>
const std::vector<CodePoint>& built() {
  // There is one static per template instantiation, so each source's table is built on its first
  // lookup; C++ runs that initialiser once even under concurrent first calls.
  static const auto table = build_index<CodePoint>(source);
  return table;
}
// These are aliases for the instantiated functions, so calling jis0208() returns the built table.
constexpr auto& jis0208 = built<std::uint16_t, kJis0208>;
constexpr auto& jis0212 = built<std::uint16_t, kJis0212>;
constexpr auto& euc_kr = built<std::uint16_t, kEucKr>;
constexpr auto& gb18030 = built<std::uint16_t, kGb18030>;
constexpr auto& gb18030_ranges = built<std::uint16_t, kGb18030Ranges>;
constexpr auto& big5 = built<std::uint32_t, kBig5>;

template <class Table>
std::uint32_t lookup(const Table& t, std::uint32_t pointer) {
  // A pointer past the end of the table gives kNoCodePoint instead of reading out of bounds.
  return pointer < t.size() ? t[pointer] : kNoCodePoint;
}

// ---------------------------------------------------------------------------
// Decoder plumbing. "Prepending" bytes to the stream, as the decoders of the
// standard do, only ever gives back the bytes just read, so it is a rewind.

using qv::utf8::append_code_point;

// Appends the three-byte UTF-8 replacement character for one decoding error.
void error(std::string& out) { out.append(qv::utf8::kReplacement, 3); }

// Both bounds are inclusive.
constexpr bool in(unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

}  // namespace

// The first call builds the tables for every id from Ibm866 to XMacCyrillic, opening one ICU
// converter per encoding, so the first use of any of them pays for all. Unlike the lookup in
// encoding.cpp, this one checks the range and reports any other id through QV_EXPECT.
const std::array<std::uint32_t, 128>& single_byte_index(EncodingId id) {
  constexpr std::size_t first = static_cast<std::size_t>(EncodingId::Ibm866);
  constexpr std::size_t count = static_cast<std::size_t>(EncodingId::XMacCyrillic) - first + 1;
  static const auto tables = [] {
    std::array<std::array<std::uint32_t, 128>, count> all{};
    for (std::size_t i = 0; i < count; ++i) all[i] = build_single_byte(static_cast<EncodingId>(first + i));
    return all;
  }();
  const auto k = static_cast<std::size_t>(id);
  QV_EXPECT(k >= first && k < first + count, "not a single-byte encoding");
  return tables[k - first];
}

// Indexes are selected by name, and an unknown name gives kNoCodePoint. The first lookup in a
// named index builds that table.
std::uint32_t index_code_point(std::string_view index, std::uint32_t pointer) {
  if (index == "jis0208") return lookup(jis0208(), pointer);
  if (index == "jis0212") return lookup(jis0212(), pointer);
  if (index == "euc-kr") return lookup(euc_kr(), pointer);
  if (index == "gb18030") return lookup(gb18030(), pointer);
  if (index == "big5") return lookup(big5(), pointer);
  return kNoCodePoint;
}

std::uint32_t gb18030_ranges_code_point(std::uint32_t pointer) {
  // The range is linear: pointer 189000 gives U+10000, and 1237575 gives 0x10000 + 0xFFFFF =
  // U+10FFFF. Pointers between kGbRangesLimit and 189000, and those above 1237575, have no entry.
  if (pointer >= 189000 && pointer <= 1237575) return 0x10000 + pointer - 189000;
  if (pointer >= kGbRangesLimit) return kNoCodePoint;
  return gb18030_ranges()[pointer];
}

// first, second and third hold the bytes of a sequence still in progress, and zero means none.
// Byte 0x80 decodes to U+20AC and byte 0xFF is an error. A four-byte sequence runs lead 81–FE,
// digit 30–39, byte 81–FE, digit 30–39.
void decode_gb18030(std::string& out, std::string_view input) {
  const auto& index = gb18030();
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  const std::size_t n = input.size();
  out.reserve(out.size() + n + n / 2);
  unsigned first = 0, second = 0, third = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned b = p[i];
    if (third != 0) {
      if (!in(b, 0x30, 0x39)) {
        // second, third and this byte are read again.
        first = second = third = 0;
        // Three earlier bytes have been read, so i is at least 3. After the loop's ++i, decoding
        // resumes at the second byte: only the first byte is consumed by the error.
        i -= 3;
        error(out);
        continue;
      }
      // Worked example: 81 30 81 30 gives pointer 0, and 90 30 81 30 gives ((15 × 10) × 126) × 10
      // = 189000, which is U+10000.
      const std::uint32_t pointer = (((first - 0x81) * 10 + second - 0x30) * 126 + third - 0x81) * 10 + b - 0x30;
      first = second = third = 0;
      const std::uint32_t cp = gb18030_ranges_code_point(pointer);
      if (cp == kNoCodePoint)
        error(out);
      else
        append_code_point(out, cp);
      continue;
    }
    if (second != 0) {
      if (in(b, 0x81, 0xFE)) {
        third = b;
        continue;
      }
      first = second = 0;
      // After ++i, decoding resumes at the digit byte, so only the lead byte is consumed by the
      // error.
      i -= 2;
      error(out);
      continue;
    }
    if (first != 0) {
      if (in(b, 0x30, 0x39)) {
        second = b;
        continue;
      }
      const unsigned lead = first;
      first = 0;
      std::uint32_t cp = kNoCodePoint;
      if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFE)) {
        // Trails skip 0x7F, so 0x80 continues at offset 0x3F, matching lead_trail's layout for the
        // index.
        const unsigned offset = b < 0x7F ? 0x40 : 0x41;
        cp = lookup(index, (lead - 0x81) * 190 + (b - offset));
      }
      if (cp != kNoCodePoint) {
        append_code_point(out, cp);
        continue;
      }
      // An ASCII trail byte is read again as its own character, while a non-ASCII trail is
      // consumed together with the lead.
      if (b < 0x80) --i;
      error(out);
      continue;
    }
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if (b == 0x80) {
      append_code_point(out, 0x20AC);
    } else if (b != 0xFF) {
      first = b;
    } else {
      error(out);
    }
  }
  // A sequence cut off by the end of input counts as one error, however many bytes it had.
  if (first != 0 || second != 0 || third != 0) error(out);
}

// Big5 and EUC-KR share their byte structure: a lead byte 0x81..0xFE and one trail
// byte. `pair(lead, trail)` appends the pair's text and returns true, or returns
// false for an error; an ASCII trail byte of a failed pair is read again.
template <class Pair>
void decode_lead_trail(std::string& out, std::string_view input, Pair pair) {
  // lead holds a pending lead byte, and zero means none. A lead byte left at the end of input is
  // one error.
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  const std::size_t n = input.size();
  out.reserve(out.size() + n + n / 2);
  unsigned lead = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned b = p[i];
    if (lead != 0) {
      const unsigned l = lead;
      lead = 0;
      if (pair(l, b)) continue;
      // After ++i, the ASCII byte is decoded again on its own.
      if (b < 0x80) --i;
      error(out);
      continue;
    }
    if (b < 0x80)
      out.push_back(static_cast<char>(b));
    else if (in(b, 0x81, 0xFE))
      lead = b;
    else
      error(out);
  }
  if (lead != 0) error(out);
}

void decode_big5(std::string& out, std::string_view input) {
  const auto& index = big5();
  decode_lead_trail(out, input, [&](unsigned l, unsigned b) {
    if (!in(b, 0x40, 0x7E) && !in(b, 0xA1, 0xFE)) return false;
    // Worked example: 88 62 gives (0x88 - 0x81) × 157 + (0x62 - 0x40) = 1099 + 34 = 1133, the
    // first entry of kPairs. Trail 0xA1 gives offset 0xA1 - 0x62 = 63, following on from 0x7E's
    // 62.
    const std::uint32_t pointer = (l - 0x81) * 157 + (b - (b < 0x7F ? 0x40 : 0x62));
    // Four positions stand for a letter with a combining mark.
    struct Pair {
      std::uint32_t pointer, base, mark;
    };
    static constexpr Pair kPairs[] = {
        {1133, 0x00CA, 0x0304}, {1135, 0x00CA, 0x030C}, {1164, 0x00EA, 0x0304}, {1166, 0x00EA, 0x030C}};
    for (const Pair& p : kPairs)
      if (p.pointer == pointer) {
        append_code_point(out, p.base);
        append_code_point(out, p.mark);
        return true;
      }
    // The four pairs are checked before the index because they decode to two code points, which
    // the index cannot hold.
    const std::uint32_t cp = lookup(index, pointer);
    if (cp == kNoCodePoint) return false;
    append_code_point(out, cp);
    return true;
  });
}

// The 0x8E prefix takes a single byte A1–DF for halfwidth katakana, so 8E A1 gives U+FF61. The
// 0x8F prefix makes the next byte the lead of a JIS X 0212 pair. Any other lead from A1 to FE
// starts a JIS X 0208 pair, with 94 cells per row.
void decode_euc_jp(std::string& out, std::string_view input) {
  const auto& j208 = jis0208();
  const auto& j212 = jis0212();
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  const std::size_t n = input.size();
  out.reserve(out.size() + n + n / 2);
  unsigned lead = 0;
  bool use_jis0212 = false;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned b = p[i];
    // These prefix checks come before the general pair handling. A 0x8E or 0x8F prefix followed by
    // a byte outside its range falls through to that handling, where the range test fails and the
    // byte becomes an error.
    if (lead == 0x8E && in(b, 0xA1, 0xDF)) {
      lead = 0;
      append_code_point(out, 0xFF61 - 0xA1 + b);
      continue;
    }
    if (lead == 0x8F && in(b, 0xA1, 0xFE)) {
      use_jis0212 = true;
      lead = b;
      continue;
    }
    if (lead != 0) {
      const unsigned l = lead;
      lead = 0;
      std::uint32_t cp = kNoCodePoint;
      if (in(l, 0xA1, 0xFE) && in(b, 0xA1, 0xFE)) {
        const std::uint32_t pointer = (l - 0xA1) * 94 + b - 0xA1;
        cp = use_jis0212 ? lookup(j212, pointer) : lookup(j208, pointer);
      }
      // The flag is cleared after every pair, so the 0x8F prefix applies to one character only.
      use_jis0212 = false;
      if (cp != kNoCodePoint) {
        append_code_point(out, cp);
        continue;
      }
      if (b < 0x80) --i;
      error(out);
      continue;
    }
    if (b < 0x80)
      out.push_back(static_cast<char>(b));
    else if (b == 0x8E || b == 0x8F || in(b, 0xA1, 0xFE))
      lead = b;
    else
      error(out);
  }
  if (lead != 0) error(out);
}

void decode_iso_2022_jp(std::string& out, std::string_view input) {
  enum class St { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
  const auto& j208 = jis0208();
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  const std::size_t n = input.size();
  St state = St::Ascii, output_state = St::Ascii;
  unsigned lead = 0;
  bool output_flag = false;
  // i == n stands for end of input, which some states still have to see.
  for (std::size_t i = 0; i <= n; ++i) {
    const bool eof = i == n;
    const unsigned b = eof ? 0 : p[i];
    switch (state) {
      case St::Ascii:
      case St::Roman:
      case St::Katakana:
      case St::LeadByte:
        if (eof) return;
        if (b == 0x1B) {
          state = St::EscapeStart;
          continue;
        }
        // Any byte other than ESC clears the flag, errors included, so only back-to-back escapes
        // are reported.
        output_flag = false;
        if (state == St::Ascii) {
          if (b <= 0x7F && b != 0x0E && b != 0x0F)
            out.push_back(static_cast<char>(b));
          else
            error(out);
        } else if (state == St::Roman) {
          if (b == 0x5C)
            append_code_point(out, 0x00A5);
          else if (b == 0x7E)
            append_code_point(out, 0x203E);
          else if (b <= 0x7F && b != 0x0E && b != 0x0F)
            out.push_back(static_cast<char>(b));
          else
            error(out);
        } else if (state == St::Katakana) {
          if (in(b, 0x21, 0x5F))
            append_code_point(out, 0xFF61 - 0x21 + b);
          else
            error(out);
        } else {
          if (in(b, 0x21, 0x7E)) {
            // lead is shared between a JIS X 0208 lead byte and the intermediate byte of an
            // escape, because the two never pend at once.
            lead = b;
            state = St::TrailByte;
          } else {
            error(out);
          }
        }
        break;
      case St::TrailByte:
        if (eof) {
          state = St::LeadByte;
          --i;  // end of input is seen again in the lead byte state
          error(out);
        } else if (b == 0x1B) {
          state = St::EscapeStart;
          error(out);
        } else if (in(b, 0x21, 0x7E)) {
          state = St::LeadByte;
          // Worked example: 30 21 gives (0x30 - 0x21) × 94 + 0 = 1410.
          const std::uint32_t cp = lookup(j208, (lead - 0x21) * 94 + b - 0x21);
          if (cp == kNoCodePoint)
            error(out);
          else
            append_code_point(out, cp);
        } else {
          state = St::LeadByte;
          error(out);
        }
        break;
      case St::EscapeStart:
        if (!eof && (b == 0x24 || b == 0x28)) {
          lead = b;
          state = St::Escape;
          continue;
        }
        // Only the ESC is consumed; the byte after it, or the end of input, is handled again in
        // the restored mode.
        --i;  // this byte (or the end) is read again
        output_flag = false;
        state = output_state;
        error(out);
        break;
      case St::Escape: {
        const unsigned l = lead;
        lead = 0;
        std::optional<St> next;
        if (!eof && l == 0x28 && b == 0x42)
          next = St::Ascii;
        else if (!eof && l == 0x28 && b == 0x4A)
          next = St::Roman;
        else if (!eof && l == 0x28 && b == 0x49)
          next = St::Katakana;
        else if (!eof && l == 0x24 && (b == 0x40 || b == 0x42))
          next = St::LeadByte;
        if (next) {
          state = output_state = *next;
          const bool was = output_flag;
          output_flag = true;
          // Two escapes in a row with nothing between them are an error.
          if (was) error(out);
          continue;
        }
        // The lead byte and this byte (or the end) are read again.
        i -= 2;
        output_flag = false;
        state = output_state;
        error(out);
        break;
      }
    }
  }
}

void decode_shift_jis(std::string& out, std::string_view input) {
  const auto& index = jis0208();
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  const std::size_t n = input.size();
  out.reserve(out.size() + n + n / 2);
  unsigned lead = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned b = p[i];
    if (lead != 0) {
      const unsigned l = lead;
      lead = 0;
      std::uint32_t cp = kNoCodePoint;
      if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFC)) {
        // Worked example: 82 A0 gives (0x82 - 0x81) × 188 + (0xA0 - 0x41) = 188 + 95 = 283.
        const std::uint32_t pointer = (l - (l < 0xA0 ? 0x81 : 0xC1)) * 188 + b - (b < 0x7F ? 0x40 : 0x41);
        // Pointers 8836 to 10715 are the user-defined rows, and they map directly to U+E000
        // through U+E757. This is why kJis0208 drops ICU's private use answers.
        cp = in(pointer, 8836, 10715) ? 0xE000 - 8836 + pointer : lookup(index, pointer);
      }
      if (cp != kNoCodePoint) {
        append_code_point(out, cp);
        continue;
      }
      if (b < 0x80) --i;
      error(out);
      continue;
    }
    // Bytes up to and including 0x80 decode to the code point of the same value, so 0x80 gives
    // U+0080. Bytes A1–DF give halfwidth katakana from U+FF61.
    if (b <= 0x80)
      append_code_point(out, b);
    else if (in(b, 0xA1, 0xDF))
      append_code_point(out, 0xFF61 - 0xA1 + b);
    else if (in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC))
      lead = b;
    else
      error(out);
  }
  if (lead != 0) error(out);
}

void decode_euc_kr(std::string& out, std::string_view input) {
  const auto& index = euc_kr();
  decode_lead_trail(out, input, [&](unsigned l, unsigned b) {
    // Trails run from 0x41 to 0xFE, the same layout used to build the EUC-KR table, so the pointer
    // here matches kEucKr's.
    if (!in(b, 0x41, 0xFE)) return false;
    const std::uint32_t cp = lookup(index, (l - 0x81) * 190 + (b - 0x41));
    if (cp == kNoCodePoint) return false;
    append_code_point(out, cp);
    return true;
  });
}

}  // namespace qv::text::detail
