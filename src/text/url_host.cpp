/*
 * Turns the host part of a URL into its serialised form. Bracketed input is parsed and
 * re-serialised as IPv6. Hosts of non-special schemes are checked for forbidden code points and
 * C0-encoded. Hosts of special schemes are lower-cased, or percent-decoded and run through ICU's
 * UTS #46 ToASCII, then checked for forbidden domain code points and reparsed as IPv4 when the
 * last label is numeric. Parse failures come back as a UrlError.
 */
#include "text/url_host.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>

#include "core/fault.hpp"
#include "core/strcat.hpp"
#include "core/utf8.hpp"
#include "text/url_chars.hpp"

namespace qv::text::url_detail {

namespace {

constexpr bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}
// Domains also reject every C0 control, '%' and DEL, so a '%' left after decoding, whether stray
// or produced by "%25", fails the host.
constexpr bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' not followed by two hex digits is copied as it stands, so "%zz" survives while "%41"
    // becomes 'A'.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// in excludes the brackets. piece_index counts the 16-bit pieces filled so far, and compress
// records where a "::" stood; the pieces after it are shifted to the end once parsing finishes.
std::expected<std::string, UrlError> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> char { return i < n ? in[i] : '\0'; };
  const auto fail = std::unexpected(UrlError::InvalidIpv6Address);
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (p < n) {
    if (piece_index == 8) return fail;
    // A colon at the start of a piece is the second half of "::", and only one compression is
    // allowed.
    if (in[p] == ':') {
      if (compress) return fail;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < n && is_hex(in[p])) {
      value = value * 16 + unsigned(hex_value(in[p]));
      ++p;
      ++length;
    }
    // A '.' after the hex digits means an IPv4 tail. The digits are re-read as decimal, and the
    // tail needs two free pieces, so it cannot start past piece 6.
    if (p < n && in[p] == '.') {
      if (length == 0) return fail;
      p -= std::size_t(length);
      if (piece_index > 6) return fail;
      int numbers_seen = 0;
      while (p < n) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4)
            ++p;
          else
            return fail;
        }
        if (p >= n || !is_digit(in[p])) return fail;
        while (p < n && is_digit(in[p])) {
          const int number = in[p] - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return fail;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return fail;
          ++p;
        }
        address[piece_index] = std::uint16_t(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail;
      break;
    } else if (p < n && in[p] == ':') {
      ++p;
      if (p >= n) return fail;
    } else if (p < n) {
      return fail;
    }
    address[piece_index] = std::uint16_t(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces written after the compression point to the end. For "1::2", [1,2,0,...]
    // with compress 1 and piece_index 2 becomes [1,0,0,0,0,0,0,2].
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail;
  }

  // Serialise, compressing the first longest run of two or more zero pieces.
  std::optional<std::size_t> best;
  // Starting best_len at 1 and comparing with '>' means only runs of two or more zeros compress,
  // and the first of equally long runs wins.
  std::size_t best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    // The previous piece already wrote its trailing ':', so a run in the middle adds only one
    // more. 2001:db8:0:0:1:0:0:1 becomes "[2001:db8::1:0:0:1]".
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, address[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// One IPv4 part; nullopt when it is not a number. Values beyond 32 bits saturate:
// they fail the range checks either way.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // A "0x" or "0X" prefix selects hex and a lone leading '0' selects octal. "0x1A" is 26, "017" is
  // 15, and "08" fails because 8 is not an octal digit.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_digit(c) || c - '0' >= radix) return std::nullopt;
      d = c - '0';
    }
    v = v * std::uint64_t(radix) + std::uint64_t(d);
    // Clamping at 16 times the 32-bit maximum keeps the next multiplication, by at most 16, within
    // 64 bits, and the clamped value still fails every range check.
    if (v > 0xFFFF'FFFFull * 16) v = 0xFFFF'FFFFull * 16;
  }
  return v;
}

// Decides whether a host is read as IPv4. One trailing dot is ignored, and the last label counts
// as a number when it is all decimal digits or parses as a hex or octal part, as in
// "example.0x10".
bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;
  }
  const auto dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view s) {
  const auto fail = std::unexpected(UrlError::InvalidIpv4Address);
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    const auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 4) return fail;
    const auto n = parse_ipv4_number(part);
    if (!n) return fail;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return fail;
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return fail;
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  const auto v = static_cast<std::uint32_t>(ipv4);
  return str_cat(v >> 24, '.', (v >> 16) & 255, '.', (v >> 8) & 255, '.', v & 255);
}

// UTS #46 ToASCII with the URL Standard's options. ICU reports hyphen placement and
// DNS length problems as errors; with CheckHyphens and VerifyDnsLength off they are
// not, so those bits are masked out.
const UIDNA* uts46() {
  // Opened once, on first use, under the language's thread-safe static initialisation. The options
  // turn on the Bidi and ContextJ checks and nontransitional processing.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* p = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    QV_EXPECT(U_SUCCESS(status) && p != nullptr, "ICU UTS #46 converter could not be opened");
    return p;
  }();
  return idna;
}

constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// ICU 72 carries the UTS #46 tables of Unicode 15.0. Later versions map a few
// characters that 15.0 disallowed (capital Georgian letters, capital sharp s, a few
// compatibility ideographs and letters) and ignore some default-ignorable ones; they
// are applied here before ICU sees the name so that hosts resolve as in browsers.
std::optional<std::uint32_t> newer_uts46_mapping(std::uint32_t cp) {
  // All ones marks a code point to drop, since no code point reaches that value.
  constexpr std::uint32_t kIgnored = 0xFFFF'FFFF;
  if (cp >= 0x10A0 && cp <= 0x10C5) return cp - 0x10A0 + 0x2D00;
  if ((cp >= 0x206A && cp <= 0x206F) || (cp >= 0x1D173 && cp <= 0x1D17A)) return kIgnored;
  switch (cp) {
    case 0x10C7: return 0x2D27;
    case 0x10CD: return 0x2D2D;
    case 0x1E9E: return 0x00DF;
    case 0x2132: return 0x214E;
    case 0x04C0: return 0x04CF;
    case 0x2183: return 0x2184;
    case 0x2F868: return 0x36FC;
    case 0x2F874: return 0x5F53;
    case 0x2F91F: return 0x243AB;
    case 0x2F95F: return 0x7AEE;
    case 0x2F9BF: return 0x45D7;
    case 0x115F:
    case 0x1160:
    case 0x17B4:
    case 0x17B5:
    case 0x180E:
    case 0x3164:
    case 0xFFA0: return kIgnored;
    default: return std::nullopt;
  }
}

// Applies newer_uts46_mapping to well-formed UTF-8.
std::string premap_uts46(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  while (p < end) {
    const auto* start = p;
    // next_code_point advances p, so start to p spans the original bytes, which are copied when no
    // newer mapping applies.
    const auto mapped = newer_uts46_mapping(qv::utf8::next_code_point(p, end));
    if (!mapped)
      out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
    else if (*mapped != 0xFFFF'FFFF)
      qv::utf8::append_code_point(out, *mapped);
  }
  return out;
}

std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    // ASCII names go through unchanged apart from case: browsers do not revalidate
    // labels that are already in their ACE form.
    std::string out(domain);
    for (char& c : out) c = to_lower(c);
    return out;
  }
  // The percent-decoded bytes are read as UTF-8 with replacement; a U+FFFD is
  // disallowed by UTS #46, so ill-formed input fails here.
  if (!qv::utf8::is_valid_utf8(domain)) return std::unexpected(UrlError::IdnaError);
  if (domain.size() > 0x7FFF'FFFF) return std::unexpected(UrlError::Overflow);
  const std::string premapped = premap_uts46(domain);
  domain = premapped;
  // The first buffer allows four bytes per input byte plus slack. If ICU reports overflow, it
  // returns the length it needs, and the second attempt sizes the buffer to that plus one.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t len = uidna_nameToASCII_UTF8(uts46(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(len) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::unexpected(UrlError::IdnaError);
    out.resize(static_cast<std::size_t>(len));
    // An empty result fails too, even though ICU's empty-label error is masked.
    if (out.empty()) return std::unexpected(UrlError::IdnaError);
    return out;
  }
  return std::unexpected(UrlError::IdnaError);
}

std::expected<std::string, UrlError> parse_special_host(std::string_view input) {
  // Nearly every request host is plain ASCII without escapes: lower-cased in place.
  bool plain = true;
  for (char c : input) plain = plain && c != '%' && static_cast<unsigned char>(c) < 0x80;
  std::expected<std::string, UrlError> ascii;
  if (plain) {
    ascii->resize(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) (*ascii)[i] = to_lower(input[i]);
  } else {
    ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return ascii;
  }
  // This check runs after decoding and IDNA, so code points they produce, such as '/' from "%2F",
  // are caught as well.
  for (char c : *ascii)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::unexpected(UrlError::InvalidDomainCharacter);
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

std::expected<std::string, UrlError> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    // Only the brackets are stripped; what lies between them must be a complete IPv6 address.
    if (input.back() != ']' || input.size() < 2) return std::unexpected(UrlError::InvalidIpv6Address);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Hosts of non-special schemes stay opaque: forbidden code points fail, and controls and bytes
  // above 0x7E are percent-encoded instead of going through IDNA.
  if (not_special) {
    for (char c : input)
      if (is_forbidden_host(static_cast<unsigned char>(c))) return std::unexpected(UrlError::InvalidDomainCharacter);
    std::string out;
    out.reserve(input.size());
    append_encoded(out, input, kC0);
    return out;
  }
  return parse_special_host(input);
}

}  // namespace qv::text::url_detail
