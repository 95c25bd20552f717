/*
 * Maps encoding labels to encodings, decodes bytes of any supported encoding into UTF-8, and reads
 * the charset parameter of a content-type value. decode_body checks for a byte-order mark first,
 * then resolves the label through encoding_for_label and falls back to UTF-8. decode then picks a
 * decoder. Single-byte encodings use a per-encoding table of pre-encoded UTF-8 built on first use
 * from detail::single_byte_index. UTF-8 input is copied or repaired, UTF-16, x-user-defined and
 * replacement are handled here, and the CJK decoders live in detail. kEncodings and the
 * single-byte range both depend on the order of EncodingId.
 */
#include "text/encoding.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "core/ascii.hpp"
#include "core/utf8.hpp"
#include "text/encoding_index.hpp"

namespace qv::text {

namespace {

// Indexed by EncodingId value through encoding_of, so entries must stay in enum order; the
// static_assert below checks only the count, not the order.
constexpr Encoding kEncodings[] = {
    {"UTF-8", EncodingId::Utf8},
    {"IBM866", EncodingId::Ibm866},
    {"ISO-8859-2", EncodingId::Iso8859_2},
    {"ISO-8859-3", EncodingId::Iso8859_3},
    {"ISO-8859-4", EncodingId::Iso8859_4},
    {"ISO-8859-5", EncodingId::Iso8859_5},
    {"ISO-8859-6", EncodingId::Iso8859_6},
    {"ISO-8859-7", EncodingId::Iso8859_7},
    {"ISO-8859-8", EncodingId::Iso8859_8},
    {"ISO-8859-8-I", EncodingId::Iso8859_8I},
    {"ISO-8859-10", EncodingId::Iso8859_10},
    {"ISO-8859-13", EncodingId::Iso8859_13},
    {"ISO-8859-14", EncodingId::Iso8859_14},
    {"ISO-8859-15", EncodingId::Iso8859_15},
    {"ISO-8859-16", EncodingId::Iso8859_16},
    {"KOI8-R", EncodingId::Koi8R},
    {"KOI8-U", EncodingId::Koi8U},
    {"macintosh", EncodingId::Macintosh},
    {"windows-874", EncodingId::Windows874},
    {"windows-1250", EncodingId::Windows1250},
    {"windows-1251", EncodingId::Windows1251},
    {"windows-1252", EncodingId::Windows1252},
    {"windows-1253", EncodingId::Windows1253},
    {"windows-1254", EncodingId::Windows1254},
    {"windows-1255", EncodingId::Windows1255},
    {"windows-1256", EncodingId::Windows1256},
    {"windows-1257", EncodingId::Windows1257},
    {"windows-1258", EncodingId::Windows1258},
    {"x-mac-cyrillic", EncodingId::XMacCyrillic},
    {"GBK", EncodingId::Gbk},
    {"gb18030", EncodingId::Gb18030},
    {"Big5", EncodingId::Big5},
    {"EUC-JP", EncodingId::EucJp},
    {"ISO-2022-JP", EncodingId::Iso2022Jp},
    {"Shift_JIS", EncodingId::ShiftJis},
    {"EUC-KR", EncodingId::EucKr},
    {"replacement", EncodingId::Replacement},
    {"UTF-16BE", EncodingId::Utf16Be},
    {"UTF-16LE", EncodingId::Utf16Le},
    {"x-user-defined", EncodingId::XUserDefined},
};
// One alias in kLabels: the lower-case label text and the encoding it selects; several labels may
// share one id.
struct Label {
  std::string_view label;
  EncodingId id;
};
// Sorted by label for binary search.
constexpr Label kLabels[] = {
    {"866", EncodingId::Ibm866},
    {"ansi_x3.4-1968", EncodingId::Windows1252},
    {"arabic", EncodingId::Iso8859_6},
    {"ascii", EncodingId::Windows1252},
    {"asmo-708", EncodingId::Iso8859_6},
    {"big5", EncodingId::Big5},
    {"big5-hkscs", EncodingId::Big5},
    {"chinese", EncodingId::Gbk},
    {"cn-big5", EncodingId::Big5},
    {"cp1250", EncodingId::Windows1250},
    {"cp1251", EncodingId::Windows1251},
    {"cp1252", EncodingId::Windows1252},
    {"cp1253", EncodingId::Windows1253},
    {"cp1254", EncodingId::Windows1254},
    {"cp1255", EncodingId::Windows1255},
    {"cp1256", EncodingId::Windows1256},
    {"cp1257", EncodingId::Windows1257},
    {"cp1258", EncodingId::Windows1258},
    {"cp819", EncodingId::Windows1252},
    {"cp866", EncodingId::Ibm866},
    {"csbig5", EncodingId::Big5},
    {"cseuckr", EncodingId::EucKr},
    {"cseucpkdfmtjapanese", EncodingId::EucJp},
    {"csgb2312", EncodingId::Gbk},
    {"csibm866", EncodingId::Ibm866},
    {"csiso2022jp", EncodingId::Iso2022Jp},
    {"csiso2022kr", EncodingId::Replacement},
    {"csiso58gb231280", EncodingId::Gbk},
    {"csiso88596e", EncodingId::Iso8859_6},
    {"csiso88596i", EncodingId::Iso8859_6},
    {"csiso88598e", EncodingId::Iso8859_8},
    {"csiso88598i", EncodingId::Iso8859_8I},
    {"csisolatin1", EncodingId::Windows1252},
    {"csisolatin2", EncodingId::Iso8859_2},
    {"csisolatin3", EncodingId::Iso8859_3},
    {"csisolatin4", EncodingId::Iso8859_4},
    {"csisolatin5", EncodingId::Windows1254},
    {"csisolatin6", EncodingId::Iso8859_10},
    {"csisolatin9", EncodingId::Iso8859_15},
    {"csisolatinarabic", EncodingId::Iso8859_6},
    {"csisolatincyrillic", EncodingId::Iso8859_5},
    {"csisolatingreek", EncodingId::Iso8859_7},
    {"csisolatinhebrew", EncodingId::Iso8859_8},
    {"cskoi8r", EncodingId::Koi8R},
    {"csksc56011987", EncodingId::EucKr},
    {"csmacintosh", EncodingId::Macintosh},
    {"csshiftjis", EncodingId::ShiftJis},
    {"csunicode", EncodingId::Utf16Le},
    {"cyrillic", EncodingId::Iso8859_5},
    {"dos-874", EncodingId::Windows874},
    {"ecma-114", EncodingId::Iso8859_6},
    {"ecma-118", EncodingId::Iso8859_7},
    {"elot_928", EncodingId::Iso8859_7},
    {"euc-jp", EncodingId::EucJp},
    {"euc-kr", EncodingId::EucKr},
    {"gb18030", EncodingId::Gb18030},
    {"gb2312", EncodingId::Gbk},
    {"gb_2312", EncodingId::Gbk},
    {"gb_2312-80", EncodingId::Gbk},
    {"gbk", EncodingId::Gbk},
    {"greek", EncodingId::Iso8859_7},
    {"greek8", EncodingId::Iso8859_7},
    {"hebrew", EncodingId::Iso8859_8},
    {"hz-gb-2312", EncodingId::Replacement},
    {"ibm819", EncodingId::Windows1252},
    {"ibm866", EncodingId::Ibm866},
    {"iso-10646-ucs-2", EncodingId::Utf16Le},
    {"iso-2022-cn", EncodingId::Replacement},
    {"iso-2022-cn-ext", EncodingId::Replacement},
    {"iso-2022-jp", EncodingId::Iso2022Jp},
    {"iso-2022-kr", EncodingId::Replacement},
    {"iso-8859-1", EncodingId::Windows1252},
    {"iso-8859-10", EncodingId::Iso8859_10},
    {"iso-8859-11", EncodingId::Windows874},
    {"iso-8859-13", EncodingId::Iso8859_13},
    {"iso-8859-14", EncodingId::Iso8859_14},
    {"iso-8859-15", EncodingId::Iso8859_15},
    {"iso-8859-16", EncodingId::Iso8859_16},
    {"iso-8859-2", EncodingId::Iso8859_2},
    {"iso-8859-3", EncodingId::Iso8859_3},
    {"iso-8859-4", EncodingId::Iso8859_4},
    {"iso-8859-5", EncodingId::Iso8859_5},
    {"iso-8859-6", EncodingId::Iso8859_6},
    {"iso-8859-6-e", EncodingId::Iso8859_6},
    {"iso-8859-6-i", EncodingId::Iso8859_6},
    {"iso-8859-7", EncodingId::Iso8859_7},
    {"iso-8859-8", EncodingId::Iso8859_8},
    {"iso-8859-8-e", EncodingId::Iso8859_8},
    {"iso-8859-8-i", EncodingId::Iso8859_8I},
    {"iso-8859-9", EncodingId::Windows1254},
    {"iso-ir-100", EncodingId::Windows1252},
    {"iso-ir-101", EncodingId::Iso8859_2},
    {"iso-ir-109", EncodingId::Iso8859_3},
    {"iso-ir-110", EncodingId::Iso8859_4},
    {"iso-ir-126", EncodingId::Iso8859_7},
    {"iso-ir-127", EncodingId::Iso8859_6},
    {"iso-ir-138", EncodingId::Iso8859_8},
    {"iso-ir-144", EncodingId::Iso8859_5},
    {"iso-ir-148", EncodingId::Windows1254},
    {"iso-ir-149", EncodingId::EucKr},
    {"iso-ir-157", EncodingId::Iso8859_10},
    {"iso-ir-58", EncodingId::Gbk},
    {"iso8859-1", EncodingId::Windows1252},
    {"iso8859-10", EncodingId::Iso8859_10},
    {"iso8859-11", EncodingId::Windows874},
    {"iso8859-13", EncodingId::Iso8859_13},
    {"iso8859-14", EncodingId::Iso8859_14},
    {"iso8859-15", EncodingId::Iso8859_15},
    {"iso8859-2", EncodingId::Iso8859_2},
    {"iso8859-3", EncodingId::Iso8859_3},
    {"iso8859-4", EncodingId::Iso8859_4},
    {"iso8859-5", EncodingId::Iso8859_5},
    {"iso8859-6", EncodingId::Iso8859_6},
    {"iso8859-7", EncodingId::Iso8859_7},
    {"iso8859-8", EncodingId::Iso8859_8},
    {"iso8859-9", EncodingId::Windows1254},
    {"iso88591", EncodingId::Windows1252},
    {"iso885910", EncodingId::Iso8859_10},
    {"iso885911", EncodingId::Windows874},
    {"iso885913", EncodingId::Iso8859_13},
    {"iso885914", EncodingId::Iso8859_14},
    {"iso885915", EncodingId::Iso8859_15},
    {"iso88592", EncodingId::Iso8859_2},
    {"iso88593", EncodingId::Iso8859_3},
    {"iso88594", EncodingId::Iso8859_4},
    {"iso88595", EncodingId::Iso8859_5},
    {"iso88596", EncodingId::Iso8859_6},
    {"iso88597", EncodingId::Iso8859_7},
    {"iso88598", EncodingId::Iso8859_8},
    {"iso88599", EncodingId::Windows1254},
    {"iso_8859-1", EncodingId::Windows1252},
    {"iso_8859-15", EncodingId::Iso8859_15},
    {"iso_8859-1:1987", EncodingId::Windows1252},
    {"iso_8859-2", EncodingId::Iso8859_2},
    {"iso_8859-2:1987", EncodingId::Iso8859_2},
    {"iso_8859-3", EncodingId::Iso8859_3},
    {"iso_8859-3:1988", EncodingId::Iso8859_3},
    {"iso_8859-4", EncodingId::Iso8859_4},
    {"iso_8859-4:1988", EncodingId::Iso8859_4},
    {"iso_8859-5", EncodingId::Iso8859_5},
    {"iso_8859-5:1988", EncodingId::Iso8859_5},
    {"iso_8859-6", EncodingId::Iso8859_6},
    {"iso_8859-6:1987", EncodingId::Iso8859_6},
    {"iso_8859-7", EncodingId::Iso8859_7},
    {"iso_8859-7:1987", EncodingId::Iso8859_7},
    {"iso_8859-8", EncodingId::Iso8859_8},
    {"iso_8859-8:1988", EncodingId::Iso8859_8},
    {"iso_8859-9", EncodingId::Windows1254},
    {"iso_8859-9:1989", EncodingId::Windows1254},
    {"koi", EncodingId::Koi8R},
    {"koi8", EncodingId::Koi8R},
    {"koi8-r", EncodingId::Koi8R},
    {"koi8-ru", EncodingId::Koi8U},
    {"koi8-u", EncodingId::Koi8U},
    {"koi8_r", EncodingId::Koi8R},
    {"korean", EncodingId::EucKr},
    {"ks_c_5601-1987", EncodingId::EucKr},
    {"ks_c_5601-1989", EncodingId::EucKr},
    {"ksc5601", EncodingId::EucKr},
    {"ksc_5601", EncodingId::EucKr},
    {"l1", EncodingId::Windows1252},
    {"l2", EncodingId::Iso8859_2},
    {"l3", EncodingId::Iso8859_3},
    {"l4", EncodingId::Iso8859_4},
    {"l5", EncodingId::Windows1254},
    {"l6", EncodingId::Iso8859_10},
    {"l9", EncodingId::Iso8859_15},
    {"latin1", EncodingId::Windows1252},
    {"latin2", EncodingId::Iso8859_2},
    {"latin3", EncodingId::Iso8859_3},
    {"latin4", EncodingId::Iso8859_4},
    {"latin5", EncodingId::Windows1254},
    {"latin6", EncodingId::Iso8859_10},
    {"logical", EncodingId::Iso8859_8I},
    {"mac", EncodingId::Macintosh},
    {"macintosh", EncodingId::Macintosh},
    {"ms932", EncodingId::ShiftJis},
    {"ms_kanji", EncodingId::ShiftJis},
    {"replacement", EncodingId::Replacement},
    {"shift-jis", EncodingId::ShiftJis},
    {"shift_jis", EncodingId::ShiftJis},
    {"sjis", EncodingId::ShiftJis},
    {"sun_eu_greek", EncodingId::Iso8859_7},
    {"tis-620", EncodingId::Windows874},
    {"ucs-2", EncodingId::Utf16Le},
    {"unicode", EncodingId::Utf16Le},
    {"unicode-1-1-utf-8", EncodingId::Utf8},
    {"unicode11utf8", EncodingId::Utf8},
    {"unicode20utf8", EncodingId::Utf8},
    {"unicodefeff", EncodingId::Utf16Le},
    {"unicodefffe", EncodingId::Utf16Be},
    {"us-ascii", EncodingId::Windows1252},
    {"utf-16", EncodingId::Utf16Le},
    {"utf-16be", EncodingId::Utf16Be},
    {"utf-16le", EncodingId::Utf16Le},
    {"utf-8", EncodingId::Utf8},
    {"utf8", EncodingId::Utf8},
    {"visual", EncodingId::Iso8859_8},
    {"windows-1250", EncodingId::Windows1250},
    {"windows-1251", EncodingId::Windows1251},
    {"windows-1252", EncodingId::Windows1252},
    {"windows-1253", EncodingId::Windows1253},
    {"windows-1254", EncodingId::Windows1254},
    {"windows-1255", EncodingId::Windows1255},
    {"windows-1256", EncodingId::Windows1256},
    {"windows-1257", EncodingId::Windows1257},
    {"windows-1258", EncodingId::Windows1258},
    {"windows-31j", EncodingId::ShiftJis},
    {"windows-874", EncodingId::Windows874},
    {"windows-949", EncodingId::EucKr},
    {"x-cp1250", EncodingId::Windows1250},
    {"x-cp1251", EncodingId::Windows1251},
    {"x-cp1252", EncodingId::Windows1252},
    {"x-cp1253", EncodingId::Windows1253},
    {"x-cp1254", EncodingId::Windows1254},
    {"x-cp1255", EncodingId::Windows1255},
    {"x-cp1256", EncodingId::Windows1256},
    {"x-cp1257", EncodingId::Windows1257},
    {"x-cp1258", EncodingId::Windows1258},
    {"x-euc-jp", EncodingId::EucJp},
    {"x-gbk", EncodingId::Gbk},
    {"x-mac-cyrillic", EncodingId::XMacCyrillic},
    {"x-mac-roman", EncodingId::Macintosh},
    {"x-mac-ukrainian", EncodingId::XMacCyrillic},
    {"x-sjis", EncodingId::ShiftJis},
    {"x-unicode20utf8", EncodingId::Utf8},
    {"x-user-defined", EncodingId::XUserDefined},
    {"x-x-big5", EncodingId::Big5},
};

// Catches a row added to kEncodings or to the enum without the other, as long as XUserDefined
// stays last; a new id appended after it would also need this line changed.
static_assert(std::size(kEncodings) == static_cast<std::size_t>(EncodingId::XUserDefined) + 1);

// Equals the length of the longest entry in kLabels, "cseucpkdfmtjapanese" (19 characters). A
// longer trimmed label cannot match and is rejected before being copied into the fixed buffer, so
// adding a longer label requires raising this or the label can never be found.
constexpr std::size_t kLongestLabel = 19;

// Tab, line feed, form feed, carriage return and space only; vertical tab is not trimmed.
constexpr bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// No range check: the id must be one of the declared enumerators or the read goes past the array.
const Encoding& encoding_of(EncodingId id) { return kEncodings[static_cast<std::size_t>(id)]; }

// ---------------------------------------------------------------------------
// Decoders. Each appends UTF-8 to out and turns every decoding error into U+FFFD.

void decode_utf16(std::string& out, std::string_view in, bool little_endian) {
  // Each two-byte unit yields at most three UTF-8 bytes, so n / 2 units need at most 1.5n bytes; a
  // surrogate pair turns four input bytes into four output bytes, so it stays within the bound.
  out.reserve(out.size() + in.size() + in.size() / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  // Zero means no lead is pending; every real lead surrogate is at least 0xD800, so zero cannot be
  // mistaken for one.
  std::uint32_t lead_surrogate = 0;
  std::size_t i = 0;
  // Stops when fewer than two bytes remain, so afterwards i < n means one odd byte is left over.
  for (; i + 1 < n; i += 2) {
    const std::uint32_t a = p[i], b = p[i + 1];
    // For example, bytes 3D D8 give 0xD83D in little-endian order and 0x3DD8 in big-endian order.
    const std::uint32_t unit = little_endian ? (a | (b << 8)) : ((a << 8) | b);
    if (lead_surrogate != 0) {
      const std::uint32_t lead = lead_surrogate;
      lead_surrogate = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Worked example: lead 0xD83D and trail 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 =
        // 0x10000 + 0xF400 + 0x200 = U+1F600.
        qv::utf8::append_code_point(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      // The unpaired lead is an error; the unit that followed it is read afresh.
      out.append(qv::utf8::kReplacement, 3);
    }
    // A lead is held back until the next unit shows whether it forms a pair; nothing is written
    // for it yet.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // A trail surrogate with no lead before it is an error on its own.
      out.append(qv::utf8::kReplacement, 3);
    } else {
      qv::utf8::append_code_point(out, unit);
    }
  }
  // A dangling lead surrogate and an odd final byte together make one error.
  if (lead_surrogate != 0 || i < n) out.append(qv::utf8::kReplacement, 3);
}

// Every byte of a single-byte encoding pre-encoded as UTF-8: the low three bytes of
// an entry hold the encoding (little-endian), the top byte its length. Legacy text
// mixes ASCII and other bytes unpredictably, so the decoder stores one entry per byte
// without branching on the byte's value.
struct SingleByteTable {
  std::array<std::uint32_t, 256> entry;
};

// Bytes below 0x80 map to themselves, and higher bytes take the index entry for b - 0x80. An index
// entry of kNoCodePoint becomes the three-byte replacement character, and the b != 0 test keeps
// byte 0 out of that branch.
SingleByteTable make_single_byte_table(EncodingId id) {
  SingleByteTable t{};
  const auto& index = detail::single_byte_index(id);
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::string s;
    const std::uint32_t cp = b < 0x80 ? b : index[b - 0x80];
    if (cp == detail::kNoCodePoint && b != 0)
      s.assign(qv::utf8::kReplacement, 3);
    else
      qv::utf8::append_code_point(s, cp);
    // Packs the UTF-8 bytes low-first with the length in the top byte. For example, U+00E9 encodes
    // as C3 A9, so the entry is 0x02000000 | (0xA9 << 8) | 0xC3 = 0x0200A9C3.
    std::uint32_t e = static_cast<std::uint32_t>(s.size()) << 24;
    for (std::size_t k = 0; k < s.size(); ++k)
      e |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[k])) << (8 * k);
    t.entry[b] = e;
  }
  return t;
}

// All tables from Ibm866 to XMacCyrillic are built together on the first call, and C++ runs that
// initialiser once even under concurrent first calls. The subtraction assumes that id range is
// contiguous, and there is no bounds check here, so callers must test is_single_byte first, as
// decode does.
const SingleByteTable& single_byte_table(EncodingId id) {
  constexpr std::size_t first = static_cast<std::size_t>(EncodingId::Ibm866);
  constexpr std::size_t count = static_cast<std::size_t>(EncodingId::XMacCyrillic) - first + 1;
  static const auto tables = [] {
    std::array<SingleByteTable, count> all{};
    for (std::size_t i = 0; i < count; ++i) all[i] = make_single_byte_table(static_cast<EncodingId>(first + i));
    return all;
  }();
  return tables[static_cast<std::size_t>(id) - first];
}

// This is the same contiguous-range assumption that single_byte_table relies on; every id from
// Ibm866 through XMacCyrillic counts as single-byte.
bool is_single_byte(EncodingId id) {
  return static_cast<std::size_t>(id) >= static_cast<std::size_t>(EncodingId::Ibm866) &&
         static_cast<std::size_t>(id) <= static_cast<std::size_t>(EncodingId::XMacCyrillic);
}

// Works in two passes. The first counts the bytes with the high bit set so the output can be sized
// exactly once. The second writes eight bytes at a time when they are all ASCII, and goes through
// the table byte by byte otherwise.
std::string decode_single_byte(std::string_view in, const SingleByteTable& t) {
  static_assert(std::endian::native == std::endian::little, "entries are stored little-endian");
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  // Room for three bytes per non-ASCII byte, counted a word at a time.
  std::size_t non_ascii = 0;
  {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      // Sum of the high bits by multiplication: the target may lack a popcount
      // instruction, and the library call would cost more than the count.
      non_ascii += static_cast<std::size_t>((((word >> 7) & 0x0101010101010101ull) * 0x0101010101010101ull) >> 56);
    }
    for (; i < n; ++i) non_ascii += p[i] >> 7;
  }
  // Four-byte stores can reach three bytes past the last character.
  out.resize_and_overwrite(n + 2 * non_ascii + 3, [&](char* buf, std::size_t) {
    char* w = buf;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      // When no byte in the word has its high bit set, the table would map each byte to itself, so
      // the word is copied unchanged.
      if ((word & 0x8080808080808080ull) == 0) {
        std::memcpy(w, &word, 8);
        w += 8;
        continue;
      }
      for (std::size_t k = 0; k < 8; ++k) {
        const std::uint32_t e = t.entry[p[i + k]];
        // All four bytes of the entry are stored, including the length byte and any unused bytes.
        // Advancing w only by the length lets the next store overwrite them, and after the last
        // character they fall beyond the returned size.
        std::memcpy(w, &e, 4);
        w += e >> 24;
      }
    }
    for (; i < n; ++i) {
      const std::uint32_t e = t.entry[p[i]];
      std::memcpy(w, &e, 4);
      w += e >> 24;
    }
    // The returned count becomes the string's size, trimming the unused slack from the final
    // stores.
    return static_cast<std::size_t>(w - buf);
  });
  // A body is held for the life of its response: no large slack is kept.
  if (out.capacity() - out.size() > out.size() / 8) out.shrink_to_fit();
  return out;
}

// Bytes 0x80 to 0xFF map to U+F780 to U+F7FF, for example 0x80 to U+F780 and 0xFF to U+F7FF. Each
// of these takes three UTF-8 bytes, hence the reserve of three per input byte.
void decode_x_user_defined(std::string& out, std::string_view in) {
  out.reserve(out.size() + in.size() * 3);
  for (char c : in) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80)
      out.push_back(c);
    else
      qv::utf8::append_code_point(out, 0xF780 + b - 0x80);
  }
}

// ---------------------------------------------------------------------------
// Media types: type "/" subtype *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ).

// The charset parameter of a media type; nullopt when the value does not parse.
std::optional<std::string> parse_media_type_charset(std::string_view s) {
  // Both the type and the subtype must be non-empty tokens. After the subtype only white space,
  // ';' or the end may follow, so "text/html x" gives nullopt.
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto skip_ows = [&] {
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto token = [&]() -> std::string_view {
    const std::size_t start = i;
    while (i < n && qv::ascii::is_tchar(s[i])) ++i;
    return s.substr(start, i - start);
  };
  skip_ows();
  if (token().empty()) return std::nullopt;
  if (i >= n || s[i] != '/') return std::nullopt;
  ++i;
  if (token().empty()) return std::nullopt;
  std::optional<std::string> charset;
  // Kept apart from charset so that a later charset parameter never replaces the first. For
  // "a/b;charset=x;charset=y" the result is "x".
  bool have_charset = false;
  while (true) {
    skip_ows();
    if (i >= n) break;
    if (s[i] != ';') return std::nullopt;
    ++i;
    skip_ows();
    // Empty parameters are skipped, as in "text/plain;" or "a/b; ;charset=x".
    if (i >= n || s[i] == ';') continue;
    const std::string_view name = token();
    // The name must be followed directly by '='. White space before the '=' stops the token short,
    // so "charset =x" makes the whole value fail to parse.
    if (name.empty() || i >= n || s[i] != '=') return std::nullopt;
    ++i;
    std::string value;
    // In a quoted string a backslash takes the next byte literally, so "\"a\\\"b\"" gives a"b. An
    // unterminated quote or a trailing backslash rejects the whole value.
    if (i < n && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        const char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i >= n) return std::nullopt;
          value.push_back(s[i++]);
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
    } else {
      const std::string_view t = token();
      if (t.empty()) return std::nullopt;
      value.assign(t);
    }
    // The parameter name is compared without regard to case, so "CharSet" counts. A quoted empty
    // value gives an empty charset, which encoding_for_label then rejects.
    if (!have_charset && qv::ascii::iequals(name, "charset")) {
      charset = std::move(value);
      have_charset = true;
    }
  }
  // A media type that parses but has no charset parameter reports "utf-8"; for example,
  // "text/html" gives "utf-8".
  if (!charset) charset.emplace("utf-8");
  return charset;
}

}  // namespace

// Trims ASCII white space, lower-cases the label into a stack buffer, then binary-searches
// kLabels. For example, " Latin1 " becomes "latin1", which selects windows-1252. The search
// compares with std::string_view's byte order, so kLabels must stay sorted that way, with
// "iso-8859-10" before "iso-8859-2", or lower_bound misses entries.
const Encoding* encoding_for_label(std::string_view label) noexcept {
  while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
  if (label.empty() || label.size() > kLongestLabel) return nullptr;
  char lower[kLongestLabel];
  // The buffer is filled only up to label.size(), which the length check above keeps within
  // kLongestLabel; bytes outside ASCII pass through to_lower unchanged and then cannot match any
  // label.
  for (std::size_t i = 0; i < label.size(); ++i) lower[i] = qv::ascii::to_lower(label[i]);
  const std::string_view key(lower, label.size());
  const auto it = std::lower_bound(std::begin(kLabels), std::end(kLabels), key,
                                   [](const Label& l, std::string_view k) { return l.label < k; });
  // lower_bound returns the first label not less than the key, so equality must still be checked;
  // for example, "latin7" lands on "logical" and is rejected.
  if (it == std::end(kLabels) || it->label != key) return nullptr;
  return &encoding_of(it->id);
}

const Encoding& utf8_encoding() noexcept { return encoding_of(EncodingId::Utf8); }

// Single-byte encodings return straight from decode_single_byte, which shrinks its own result.
// Every other decoder appends to out and then goes through the shrink step at the end.
std::string decode(std::string_view bytes, const Encoding& encoding) {
  std::string out;
  const EncodingId id = encoding.id;
  if (is_single_byte(id)) return decode_single_byte(bytes, single_byte_table(id));
  switch (id) {
    case EncodingId::Utf8:
      if (qv::utf8::is_valid_utf8(bytes)) {
        // Sized without zero-filling: the copy writes every byte. The size comes
        // from `bytes`, not from the callback's argument: g++ 12's library passes
        // the new capacity there rather than the requested size.
        out.resize_and_overwrite(bytes.size(), [&](char* buf, std::size_t) {
          std::memcpy(buf, bytes.data(), bytes.size());
          return bytes.size();
        });
        return out;
      }
      // Invalid UTF-8 is rebuilt with each malformed sequence replaced; the extra 16 bytes leave
      // some room for replacements that make the text longer.
      out.reserve(bytes.size() + 16);
      qv::utf8::append_replacing(out, bytes);
      break;
    case EncodingId::Utf16Le: decode_utf16(out, bytes, true); break;
    case EncodingId::Utf16Be: decode_utf16(out, bytes, false); break;
    case EncodingId::Replacement:
      // Encodings that could smuggle markup past filters decode to one error.
      if (!bytes.empty()) out.assign(qv::utf8::kReplacement, 3);
      break;
    case EncodingId::XUserDefined: decode_x_user_defined(out, bytes); break;
    // GBK shares the gb18030 decoder, so four-byte gb18030 sequences are also accepted under a GBK
    // label.
    case EncodingId::Gbk:
    case EncodingId::Gb18030: detail::decode_gb18030(out, bytes); break;
    case EncodingId::Big5: detail::decode_big5(out, bytes); break;
    case EncodingId::EucJp: detail::decode_euc_jp(out, bytes); break;
    case EncodingId::Iso2022Jp: detail::decode_iso_2022_jp(out, bytes); break;
    case EncodingId::ShiftJis: detail::decode_shift_jis(out, bytes); break;
    case EncodingId::EucKr: detail::decode_euc_kr(out, bytes); break;
    // Every enumerator is handled above, so only a value outside the enum reaches this case, and
    // it yields an empty string.
    default: break;
  }
  // A body is held for the life of its response: no large slack is kept.
  if (out.capacity() - out.size() > out.size() / 8 + 64) out.shrink_to_fit();
  return out;
}

// Any control byte other than tab, and any byte from 0x7F up, sends the whole value to "utf-8"
// before parsing starts; for example, "text/html; charset=\x80" gives "utf-8".
std::string charset_from_content_type(std::string_view content_type) {
  for (char c : content_type) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u > 0x7E) return "utf-8";
  }
  auto charset = parse_media_type_charset(content_type);
  // A value that does not parse as a media type also falls back to "utf-8" rather than failing.
  if (!charset) return "utf-8";
  return std::move(*charset);
}

// A byte-order mark takes precedence over the label and is removed before decoding. For example,
// bytes FF FE 41 00 with label "latin1" decode as UTF-16LE to "A". An unknown or empty label falls
// back to UTF-8.
std::string decode_body(std::string_view body, std::string_view charset_label) {
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") return decode(body.substr(3), utf8_encoding());
  if (body.size() >= 2 && body.substr(0, 2) == "\xFF\xFE")
    return decode(body.substr(2), encoding_of(EncodingId::Utf16Le));
  if (body.size() >= 2 && body.substr(0, 2) == "\xFE\xFF")
    return decode(body.substr(2), encoding_of(EncodingId::Utf16Be));
  const Encoding* encoding = encoding_for_label(charset_label);
  return decode(body, encoding != nullptr ? *encoding : utf8_encoding());
}

}  // namespace qv::text
