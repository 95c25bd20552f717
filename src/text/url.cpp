#include "text/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <charconv>
#include <cstring>

#include "core/fault.hpp"
#include "core/strcat.hpp"
#include "core/utf8.hpp"

namespace qv::text {

std::string_view display(UrlError e) noexcept {
  switch (e) {
    case UrlError::RelativeUrlWithoutBase: return "relative URL without a base";
    case UrlError::EmptyHost: return "empty host";
    case UrlError::IdnaError: return "invalid international domain name";
    case UrlError::InvalidPort: return "invalid port number";
    case UrlError::InvalidIpv4Address: return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter: return "invalid domain character";
    case UrlError::Overflow: return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

namespace {

constexpr std::size_t kMaxLength = 0xFFFF'FFFFu;

// ---------------------------------------------------------------------------
// Character classes and percent-encode sets, as 256-entry tables built at compile
// time: the parser looks one up per input byte.

enum : std::uint8_t {
  kC0 = 1,         // C0 control percent-encode set
  kFragment = 2,   // fragment set
  kQuery = 4,      // query set
  kSpecialQuery = 8,
  kPath = 16,
  kUserinfo = 32,
};

constexpr std::array<std::uint8_t, 256> make_sets() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool c0 = c < 0x20 || c > 0x7E;
    const bool query = c0 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    const bool fragment = c0 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    const bool special_query = query || c == '\'';
    const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    const bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                          (c >= '[' && c <= '^') || c == '|';
    t[c] = (c0 ? kC0 : 0) | (fragment ? kFragment : 0) | (query ? kQuery : 0) |
           (special_query ? kSpecialQuery : 0) | (path ? kPath : 0) | (userinfo ? kUserinfo : 0);
  }
  return t;
}
constexpr auto kSets = make_sets();

constexpr bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
constexpr bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
constexpr int hex_value(char c) {
  return is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}

inline void percent_encode_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char enc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
  out.append(enc, 3);
}

inline void append_encoded(std::string& out, char c, std::uint8_t set) {
  const auto u = static_cast<unsigned char>(c);
  if (kSets[u] & set)
    percent_encode_byte(out, u);
  else
    out.push_back(c);
}

inline void append_encoded(std::string& out, std::string_view s, std::uint8_t set) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (kSets[u] & set) {
      out.append(s.data() + run, i - run);
      percent_encode_byte(out, u);
      run = i + 1;
    }
  }
  out.append(s.data() + run, s.size() - run);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Schemes.

enum class SchemeType : std::uint8_t { NotSpecial, Http, Https, Ws, Wss, Ftp, File };

SchemeType scheme_type(std::string_view s) noexcept {
  switch (s.size()) {
    case 2: return s == "ws" ? SchemeType::Ws : SchemeType::NotSpecial;
    case 3:
      return s == "wss" ? SchemeType::Wss : s == "ftp" ? SchemeType::Ftp : SchemeType::NotSpecial;
    case 4:
      return s == "http" ? SchemeType::Http : s == "file" ? SchemeType::File : SchemeType::NotSpecial;
    case 5: return s == "https" ? SchemeType::Https : SchemeType::NotSpecial;
    default: return SchemeType::NotSpecial;
  }
}

std::optional<std::uint16_t> default_port_of(SchemeType t) noexcept {
  switch (t) {
    case SchemeType::Http: case SchemeType::Ws: return 80;
    case SchemeType::Https: case SchemeType::Wss: return 443;
    case SchemeType::Ftp: return 21;
    default: return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Hosts.

std::expected<std::string, UrlError> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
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
    if (in[p] == ':') {
      if (compress != -1) return fail;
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
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail;
  }

  // Serialise, compressing the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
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
    if (v > 0xFFFF'FFFFull * 16) v = 0xFFFF'FFFFull * 16;
  }
  return v;
}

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
  int count = 0;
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
  for (int i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return fail;
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return fail;
  std::uint64_t ipv4 = numbers[count - 1];
  for (int i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  const auto v = static_cast<std::uint32_t>(ipv4);
  return str_cat(v >> 24, '.', (v >> 16) & 255, '.', (v >> 8) & 255, '.', v & 255);
}


// UTS #46 ToASCII with the URL Standard's options. ICU reports hyphen placement and
// DNS length problems as errors; with CheckHyphens and VerifyDnsLength off they are
// not, so those bits are masked out.
const UIDNA* uts46() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                         UIDNA_NONTRANSITIONAL_TO_UNICODE,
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
    case 0x115F: case 0x1160: case 0x17B4: case 0x17B5: case 0x180E: case 0x3164: case 0xFFA0:
      return kIgnored;
    default: return std::nullopt;
  }
}

// Applies newer_uts46_mapping to well-formed UTF-8.
std::string premap_uts46(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
    const auto mapped = newer_uts46_mapping(cp);
    if (!mapped)
      out.append(in.substr(i, len));
    else if (*mapped != 0xFFFF'FFFF)
      qv::utf8::append_code_point(out, *mapped);
    i += len;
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
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t len = uidna_nameToASCII_UTF8(uts46(), domain.data(), static_cast<int32_t>(domain.size()),
                                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(len) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::unexpected(UrlError::IdnaError);
    out.resize(static_cast<std::size_t>(len));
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
  for (char c : *ascii)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::unexpected(UrlError::InvalidDomainCharacter);
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

std::expected<std::string, UrlError> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::unexpected(UrlError::InvalidIpv6Address);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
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

// ---------------------------------------------------------------------------
// The parser works on a record of separate components and serialises it at the end.
// A list path is kept in its serialised form ("/a/b"; the empty list is "").

struct Record {
  std::string scheme;
  SchemeType type = SchemeType::NotSpecial;
  std::string username;
  std::string password;
  bool has_host = false;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  bool opaque_path = false;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  bool special() const noexcept { return type != SchemeType::NotSpecial; }
};

Record record_of(const Url& u) {
  Record r;
  r.scheme = std::string(u.scheme());
  r.type = scheme_type(r.scheme);
  r.username = std::string(u.username());
  r.password = std::string(u.password());
  r.has_host = u.has_host;
  r.host = std::string(u.host());
  r.port = u.port_value;
  r.path = std::string(u.pathname());
  r.opaque_path = u.has_opaque_path;
  r.has_query = u.has_query;
  r.query = std::string(u.query());
  r.has_fragment = u.has_fragment;
  r.fragment = std::string(u.fragment());
  return r;
}

constexpr bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
constexpr bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
constexpr bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E'));
}
bool is_double_dot(std::string_view s) {
  auto dot_at = [&](std::size_t i, std::size_t& next) {
    if (i < s.size() && s[i] == '.') {
      next = i + 1;
      return true;
    }
    if (i + 2 < s.size() && s[i] == '%' && s[i + 1] == '2' && (s[i + 2] == 'e' || s[i + 2] == 'E')) {
      next = i + 3;
      return true;
    }
    return false;
  };
  if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
  std::size_t a = 0, b = 0;
  return dot_at(0, a) && dot_at(a, b) && b == s.size();
}

// The first segment of a serialised list path.
std::string_view first_segment(std::string_view path) {
  if (path.empty()) return {};
  const auto next = path.find('/', 1);
  return path.substr(1, next == std::string_view::npos ? std::string_view::npos : next - 1);
}

// A relative reference without an authority of its own keeps the base's.
void copy_authority(Record& url, const Record& base) {
  url.username = base.username;
  url.password = base.password;
  url.has_host = base.has_host;
  url.host = base.host;
  url.port = base.port;
}

void shorten_path(Record& r) {
  if (r.path.empty()) return;
  if (r.type == SchemeType::File) {
    const bool single = r.path.find('/', 1) == std::string::npos;
    if (single && is_normalized_windows_drive_letter(first_segment(r.path))) return;
  }
  r.path.resize(r.path.rfind('/'));
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

constexpr int kEof = -1;

std::expected<Record, UrlError> run_parser(std::string_view input, const Url* base_url) {
  std::optional<Record> base_storage;
  if (base_url != nullptr) base_storage = record_of(*base_url);
  const Record* base = base_storage ? &*base_storage : nullptr;

  Record url;
  State state = State::SchemeStart;
  std::string buffer;
  const std::size_t n = input.size();
  // pointer runs one past the end (EOF) and may step back to -1 before an increment.
  std::ptrdiff_t pointer = 0;

  auto remaining_starts_with = [&](char ch) {
    return static_cast<std::size_t>(pointer) + 1 < n && input[static_cast<std::size_t>(pointer) + 1] == ch;
  };

  for (;; ++pointer) {
    const int c = static_cast<std::size_t>(pointer) < n && pointer >= 0
                      ? static_cast<unsigned char>(input[static_cast<std::size_t>(pointer)])
                      : kEof;
    switch (state) {
      case State::SchemeStart:
        if (c != kEof && is_alpha(char(c))) {
          buffer.push_back(to_lower(char(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --pointer;
        }
        break;

      case State::Scheme:
        if (c != kEof && (is_alpha(char(c)) || is_digit(char(c)) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(to_lower(char(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          url.type = scheme_type(url.scheme);
          if (url.type == SchemeType::File) {
            state = State::File;
          } else if (url.special() && base != nullptr && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state = State::PathOrAuthority;
            ++pointer;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          pointer = -1;
        }
        break;

      case State::NoScheme:
        if (base == nullptr || (base->opaque_path && c != '#')) {
          return std::unexpected(UrlError::RelativeUrlWithoutBase);
        } else if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.type = base->type;
          url.path = base->path;
          url.opaque_path = true;
          url.has_query = base->has_query;
          url.query = base->query;
          url.has_fragment = true;
          state = State::Fragment;
        } else if (base->type != SchemeType::File) {
          state = State::Relative;
          --pointer;
        } else {
          state = State::File;
          --pointer;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::Relative;
          --pointer;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --pointer;
        }
        break;

      case State::Relative:
        url.scheme = base->scheme;
        url.type = base->type;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority(url, *base);
          url.path = base->path;
          url.has_query = base->has_query;
          url.query = base->query;
          if (c == '?') {
            url.query.clear();
            url.has_query = true;
            state = State::Query;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::Fragment;
          } else if (c != kEof) {
            url.has_query = false;
            url.query.clear();
            shorten_path(url);
            state = State::Path;
            --pointer;
          }
        }
        break;

      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority(url, *base);
          state = State::Path;
          --pointer;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --pointer;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer;
        }
        break;

      case State::Authority: {
        // The authority runs to the first '/', '?', '#' (or '\\' when special);
        // everything before its last '@' is userinfo, the first ':' there splitting
        // username from password. Earlier '@'s are part of the userinfo.
        const auto begin = static_cast<std::size_t>(pointer);
        std::size_t stop = begin;
        while (stop < n) {
          const char ch = input[stop];
          if (ch == '/' || ch == '?' || ch == '#' || (url.special() && ch == '\\')) break;
          ++stop;
        }
        const std::string_view authority = input.substr(begin, stop - begin);
        const auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
          const std::string_view userinfo = authority.substr(0, at);
          const auto colon = userinfo.find(':');
          append_encoded(url.username, userinfo.substr(0, colon), kUserinfo);
          if (colon != std::string_view::npos) append_encoded(url.password, userinfo.substr(colon + 1), kUserinfo);
          if (at + 1 == authority.size()) return std::unexpected(UrlError::EmptyHost);
          pointer = static_cast<std::ptrdiff_t>(begin + at + 1);
        }
        state = State::Host;
        --pointer;
        break;
      }

      case State::Host: {
        const auto begin = static_cast<std::size_t>(pointer);
        std::size_t stop = begin;
        bool brackets = false;
        while (stop < n) {
          const char ch = input[stop];
          if (ch == '[') {
            brackets = true;
          } else if (ch == ']') {
            brackets = false;
          } else if ((ch == ':' && !brackets) || ch == '/' || ch == '?' || ch == '#' ||
                     (url.special() && ch == '\\')) {
            break;
          }
          ++stop;
        }
        const std::string_view host_text = input.substr(begin, stop - begin);
        const bool port_follows = stop < n && input[stop] == ':';
        if (host_text.empty() && (port_follows || url.special())) return std::unexpected(UrlError::EmptyHost);
        auto host = parse_host(host_text, !url.special());
        if (!host) return std::unexpected(host.error());
        url.host = std::move(*host);
        url.has_host = true;
        if (port_follows) {
          state = State::Port;
          pointer = static_cast<std::ptrdiff_t>(stop);
        } else {
          state = State::PathStart;
          pointer = static_cast<std::ptrdiff_t>(stop) - 1;
        }
        break;
      }

      case State::Port:
        if (c != kEof && is_digit(char(c))) {
          buffer.push_back(char(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + std::uint32_t(d - '0');
              if (port > 65535) return std::unexpected(UrlError::InvalidPort);
            }
            if (default_port_of(url.type) == port)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --pointer;
        } else {
          return std::unexpected(UrlError::InvalidPort);
        }
        break;

      case State::File:
        url.scheme = "file";
        url.type = SchemeType::File;
        url.has_host = true;
        url.host.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->type == SchemeType::File) {
          url.has_host = base->has_host;
          url.host = base->host;
          url.path = base->path;
          url.has_query = base->has_query;
          url.query = base->query;
          if (c == '?') {
            url.has_query = true;
            url.query.clear();
            state = State::Query;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::Fragment;
          } else if (c != kEof) {
            url.has_query = false;
            url.query.clear();
            if (!starts_with_windows_drive_letter(input.substr(static_cast<std::size_t>(pointer))))
              shorten_path(url);
            else
              url.path.clear();
            state = State::Path;
            --pointer;
          }
        } else {
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->type == SchemeType::File) {
            url.has_host = base->has_host;
            url.host = base->host;
            if (!starts_with_windows_drive_letter(input.substr(static_cast<std::size_t>(pointer))) &&
                is_normalized_windows_drive_letter(first_segment(base->path))) {
              url.path.push_back('/');
              url.path.append(first_segment(base->path));
            }
          }
          state = State::Path;
          --pointer;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url.has_host = true;
            url.host.clear();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            url.has_host = true;
            url.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(char(c));
        }
        break;

      case State::PathStart:
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.has_query = true;
          state = State::Query;
        } else if (c == '#') {
          url.has_fragment = true;
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --pointer;
        }
        break;

      case State::Path: {
        // One segment at a time, up to '/', '?', '#' (or '\\' when special). The
        // buffer can already hold a drive letter handed over by the file host state.
        const auto begin = static_cast<std::size_t>(pointer);
        std::size_t stop = begin;
        while (stop < n) {
          const char ch = input[stop];
          if (ch == '/' || ch == '?' || ch == '#' || (url.special() && ch == '\\')) break;
          ++stop;
        }
        const std::string_view raw = input.substr(begin, stop - begin);
        std::string_view segment = raw;
        if (!buffer.empty()) {
          append_encoded(buffer, raw, kPath);
          segment = buffer;
        }
        const int term = stop < n ? static_cast<unsigned char>(input[stop]) : kEof;
        const bool slash = term == '/' || (url.special() && term == '\\');
        // Encoding never touches '.', '%', '2', 'e', 'E', letters, ':' or '|', so the
        // dot-segment and drive-letter tests see the same thing on raw text.
        if (is_double_dot(segment)) {
          shorten_path(url);
          if (!slash) url.path.push_back('/');
        } else if (is_single_dot(segment)) {
          if (!slash) url.path.push_back('/');
        } else if (url.type == SchemeType::File && url.path.empty() && is_windows_drive_letter(segment)) {
          url.path.push_back('/');
          url.path.push_back(segment[0]);
          url.path.push_back(':');
        } else {
          url.path.push_back('/');
          if (buffer.empty())
            append_encoded(url.path, raw, kPath);
          else
            url.path.append(buffer);
        }
        buffer.clear();
        pointer = static_cast<std::ptrdiff_t>(stop);
        if (term == '?') {
          url.has_query = true;
          state = State::Query;
        } else if (term == '#') {
          url.has_fragment = true;
          state = State::Fragment;
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url.has_query = true;
          state = State::Query;
        } else if (c == '#') {
          url.has_fragment = true;
          state = State::Fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment would be lost to trimming
          // when that part is later removed, so it is kept encoded.
          if (remaining_starts_with('?') || remaining_starts_with('#'))
            url.path.append("%20");
          else
            url.path.push_back(' ');
        } else if (c != kEof) {
          append_encoded(url.path, char(c), kC0);
        }
        break;

      case State::Query: {
        // The rest up to '#' is the query; it is encoded in one pass.
        const auto start = static_cast<std::size_t>(pointer);
        auto hash = input.find('#', start);
        if (hash == std::string_view::npos) hash = n;
        append_encoded(url.query, input.substr(start, hash - start), url.special() ? kSpecialQuery : kQuery);
        if (hash < n) {
          url.has_fragment = true;
          state = State::Fragment;
        }
        pointer = static_cast<std::ptrdiff_t>(hash);
        if (hash >= n) return url;
        break;
      }

      case State::Fragment: {
        const auto start = static_cast<std::size_t>(pointer);
        append_encoded(url.fragment, input.substr(start), kFragment);
        return url;
      }
    }
    if (pointer >= static_cast<std::ptrdiff_t>(n)) break;
  }
  return url;
}

std::expected<Url, UrlError> serialise(const Record& r, std::size_t max_length) {
  const bool dot_prefix = !r.has_host && !r.opaque_path && r.path.size() > 1 && r.path[1] == '/';
  std::size_t size = r.scheme.size() + 1 + r.path.size() + (dot_prefix ? 2 : 0);
  if (r.has_host) {
    size += 2 + r.host.size();
    if (!r.username.empty() || !r.password.empty())
      size += r.username.size() + 1 + (r.password.empty() ? 0 : 1 + r.password.size());
    if (r.port) size += 1 + str_cat(*r.port).size();
  }
  if (r.has_query) size += 1 + r.query.size();
  if (r.has_fragment) size += 1 + r.fragment.size();
  if (size > max_length) return std::unexpected(UrlError::Overflow);

  Url u;
  std::string& h = u.href;
  h.reserve(size);
  h.append(r.scheme);
  u.scheme_end = static_cast<std::uint32_t>(h.size());
  h.push_back(':');
  u.has_host = r.has_host;
  if (r.has_host) {
    h.append("//");
    u.username_start = static_cast<std::uint32_t>(h.size());
    if (!r.username.empty() || !r.password.empty()) {
      h.append(r.username);
      u.username_end = static_cast<std::uint32_t>(h.size());
      if (!r.password.empty()) {
        h.push_back(':');
        u.password_start = static_cast<std::uint32_t>(h.size());
        h.append(r.password);
      } else {
        u.password_start = static_cast<std::uint32_t>(h.size());
      }
      u.password_end = static_cast<std::uint32_t>(h.size());
      h.push_back('@');
    } else {
      u.username_end = u.password_start = u.password_end = u.username_start;
    }
    u.host_start = static_cast<std::uint32_t>(h.size());
    h.append(r.host);
    u.host_end = static_cast<std::uint32_t>(h.size());
    if (r.port) {
      h.push_back(':');
      h.append(str_cat(*r.port));
    }
  } else {
    u.username_start = u.username_end = u.password_start = u.password_end = u.host_start = u.host_end =
        static_cast<std::uint32_t>(h.size());
    if (dot_prefix) h.append("/.");
  }
  u.port_value = r.port;
  u.path_start = static_cast<std::uint32_t>(h.size());
  h.append(r.path);
  u.path_end = static_cast<std::uint32_t>(h.size());
  u.has_opaque_path = r.opaque_path;
  u.has_query = r.has_query;
  if (r.has_query) {
    h.push_back('?');
    h.append(r.query);
  }
  u.query_end = static_cast<std::uint32_t>(h.size());
  u.has_fragment = r.has_fragment;
  if (r.has_fragment) {
    h.push_back('#');
    h.append(r.fragment);
  }
  return u;
}

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base, std::size_t max_length) {
  max_length = std::min(max_length, kMaxLength);
  if (input.size() > max_length) return std::unexpected(UrlError::Overflow);
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);

  // Tabs and newlines vanish anywhere; ill-formed UTF-8 becomes U+FFFD as it would in
  // a string of scalar values. Both are rare, so the common case keeps the view.
  // One pass, a word at a time, finds whether any byte is a control or non-ASCII;
  // only then are tabs and newlines looked for and the UTF-8 checked.
  bool plain = true;
  {
    const auto* p = reinterpret_cast<const unsigned char*>(input.data());
    std::size_t i = 0;
    for (; plain && i + 8 <= input.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      plain = (((w - 0x2020202020202020ull) | w) & 0x8080808080808080ull) == 0;
    }
    for (; plain && i < input.size(); ++i) plain = p[i] >= 0x20 && p[i] < 0x80;
  }
  std::string cleaned;
  bool has_tab_or_newline = false;
  if (!plain)
    for (char c : input) has_tab_or_newline |= (c == '\t' || c == '\n' || c == '\r');
  if (has_tab_or_newline) {
    cleaned.reserve(input.size());
    for (char c : input)
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    input = cleaned;
  }
  if (!plain && !qv::utf8::is_valid_utf8(input)) {
    std::string repaired;
    qv::utf8::append_replacing(repaired, input);
    cleaned = std::move(repaired);
    input = cleaned;
  }

  auto record = run_parser(input, base);
  if (!record) return std::unexpected(record.error());
  return serialise(*record, max_length);
}

std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base) {
  return parse_url(input, base, kMaxLength);
}

std::expected<std::string, UrlError> host_to_ascii(std::string_view domain) {
  if (domain.empty()) return std::unexpected(UrlError::EmptyHost);
  return parse_host(domain, false);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  return default_port_of(scheme_type(scheme));
}

// ---------------------------------------------------------------------------
// Accessors.

std::string_view Url::scheme() const noexcept { return std::string_view(href).substr(0, scheme_end); }
std::string_view Url::protocol() const noexcept { return std::string_view(href).substr(0, scheme_end + 1); }
std::string_view Url::username() const noexcept {
  return std::string_view(href).substr(username_start, username_end - username_start);
}
std::string_view Url::password() const noexcept {
  return std::string_view(href).substr(password_start, password_end - password_start);
}
std::string_view Url::host() const noexcept {
  return std::string_view(href).substr(host_start, host_end - host_start);
}
std::optional<std::uint16_t> Url::port_or_default() const noexcept {
  return port_value ? port_value : default_port(scheme());
}
std::string_view Url::pathname() const noexcept {
  return std::string_view(href).substr(path_start, path_end - path_start);
}
std::string_view Url::query() const noexcept {
  if (!has_query) return {};
  return std::string_view(href).substr(path_end + 1, query_end - path_end - 1);
}
std::string_view Url::fragment() const noexcept {
  if (!has_fragment) return {};
  return std::string_view(href).substr(query_end + 1);
}
std::string_view Url::search() const noexcept {
  if (!has_query || query_end == path_end + 1) return {};
  return std::string_view(href).substr(path_end, query_end - path_end);
}
std::string_view Url::hash() const noexcept {
  if (!has_fragment || href.size() == query_end + 1) return {};
  return std::string_view(href).substr(query_end);
}
bool Url::is_special() const noexcept { return scheme_type(scheme()) != SchemeType::NotSpecial; }

std::string Url::host_with_port() const {
  if (port_value) return str_cat(host(), ':', *port_value);
  return std::string(host());
}

std::string Url::origin() const {
  const auto type = scheme_type(scheme());
  if (scheme() == "blob") {
    auto inner = parse_url(pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  if (type == SchemeType::NotSpecial || type == SchemeType::File) return "null";
  return str_cat(protocol(), "//", host_with_port());
}

}  // namespace qv::text
