/*
 * Parses WebSocket URIs into views of scheme, authority and path-with-query, without decoding
 * percent escapes. `check_uri` reports only whether parsing succeeds. `build_handshake` splits the
 * authority again and fills a HandshakeRequest with the host, the port (defaulted when absent),
 * the Host header, the target and the checked extra headers. The parsed views point into the
 * caller's text, so they are used only within one call.
 */
#include "websocket/uri.hpp"

#include <algorithm>
#include <charconv>

#include "core/ascii.hpp"
#include "core/strcat.hpp"

namespace qv::ws {
namespace {

constexpr std::size_t kMaxLen = 65534;
constexpr std::size_t kMaxSchemeLen = 64;

// Printable ASCII without space. Bytes from 0x80 up are refused whether char is signed or not.
bool uri_char(char c) noexcept { return c > 0x20 && c < 0x7F; }
bool scheme_char(char c) noexcept { return ascii::is_alnum(c) || c == '+' || c == '-' || c == '.'; }
bool authority_char(char c) noexcept {
  if (ascii::is_alnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '[':
    case ']':
    case '%': return true;
    default: return false;
  }
}

struct AuthorityParts {
  std::string_view host;
  std::string_view port;  // empty when absent
};

// Userinfo up to the last '@' is dropped, so "u@[::1]:8080" gives host "::1" and port "8080". An
// unbracketed authority may hold at most one colon, which is why a bare IPv6 literal is refused.
std::expected<AuthorityParts, std::string> split_authority(std::string_view a) {
  for (const char c : a)
    if (!authority_char(c)) return std::unexpected("invalid uri character");
  if (auto at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
  AuthorityParts out;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid authority");
    out.host = a.substr(1, close - 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::unexpected("invalid authority");
      out.port = rest.substr(1);
    }
  } else {
    if (a.find('[') != std::string_view::npos || a.find(']') != std::string_view::npos)
      return std::unexpected("invalid authority");
    auto colon = a.find(':');
    if (colon != std::string_view::npos) {
      if (a.find(':', colon + 1) != std::string_view::npos) return std::unexpected("invalid authority");
      out.host = a.substr(0, colon);
      out.port = a.substr(colon + 1);
    } else {
      out.host = a;
    }
  }
  // The port must be all digits up to 65535, and from_chars refuses a sign. A trailing colon such
  // as "host:" leaves the port empty, which counts as no port.
  if (!out.port.empty()) {
    unsigned v = 0;
    auto r = std::from_chars(out.port.data(), out.port.data() + out.port.size(), v);
    if (r.ec != std::errc{} || r.ptr != out.port.data() + out.port.size() || v > 65535)
      return std::unexpected("invalid port");
  }
  return out;
}

struct Parsed {
  std::string_view scheme;      // empty when none
  std::string_view authority;   // empty when none
  std::string_view path_query;  // may be empty
};

std::expected<Parsed, std::string> parse(std::string_view s) {
  if (s.empty()) return std::unexpected("empty string");
  if (s.size() > kMaxLen) return std::unexpected("uri too long");
  // The fragment is cut off before the character check, so text after '#' is never examined.
  if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  for (const char c : s)
    if (!uri_char(c)) return std::unexpected("invalid uri character");
  Parsed p;
  // Origin form or "*" returns with no scheme and no authority.
  if (s.front() == '/' || s == "*") {
    p.path_query = s;
    return p;
  }
  auto sep = s.find("://");
  if (sep != std::string_view::npos) {
    std::string_view scheme = s.substr(0, sep);
    const bool looks_like_scheme = !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), scheme_char);
    if (looks_like_scheme) {
      if (scheme.size() > kMaxSchemeLen) return std::unexpected("scheme too long");
      if (!ascii::is_alpha(scheme.front())) return std::unexpected("invalid scheme");
      p.scheme = scheme;
      std::string_view rest = s.substr(sep + 3);
      auto end = rest.find_first_of("/?");
      p.authority = rest.substr(0, end);
      if (p.authority.empty()) return std::unexpected("invalid format");
      auto a = split_authority(p.authority);
      if (!a) return std::unexpected(a.error());
      if (end != std::string_view::npos) p.path_query = rest.substr(end);
      return p;
    }
    return std::unexpected("invalid scheme");
  }
  // Authority form ("host:port"): nothing may follow the authority.
  if (s.find_first_of("/?") != std::string_view::npos) return std::unexpected("invalid format");
  auto a = split_authority(s);
  if (!a) return std::unexpected(a.error());
  p.authority = s;
  return p;
}

}  // namespace

std::expected<void, std::string> check_uri(std::string_view text) {
  auto p = parse(text);
  if (!p) return std::unexpected(p.error());
  return {};
}

// An origin-form or authority-form URI parses but fails here: the first has no authority, and the
// second has an empty scheme, which is not ws or wss.
std::expected<HandshakeRequest, WebsocketError> build_handshake(std::string_view uri, const HeaderList& headers) {
  auto fail = [](std::string text) { return std::unexpected(WebsocketError::connect_failed(std::move(text))); };
  auto p = parse(uri);
  if (!p) return fail(str_cat("URL error: ", p.error()));
  HandshakeRequest r;
  r.uri = std::string(uri);
  if (p->authority.empty()) return fail("URL error: No host name in the URL");
  auto a = split_authority(p->authority);
  if (!a || a->host.empty()) return fail("URL error: No host name in the URL");
  const std::string scheme = ascii::lower(p->scheme);
  if (scheme == "wss") {
    r.secure = true;
  } else if (scheme != "ws") {
    return fail("URL error: URL scheme not supported");
  }
  r.host = std::string(a->host);
  if (!a->port.empty()) {
    unsigned v = 0;
    // split_authority has already checked the port, so this conversion succeeds and the value fits
    // in 16 bits.
    std::from_chars(a->port.data(), a->port.data() + a->port.size(), v);
    r.port = static_cast<std::uint16_t>(v);
  } else {
    r.port = r.secure ? 443 : 80;
  }
  // Only a bracketed host can hold a colon, so the brackets are put back: host "::1" with port
  // "9000" gives "[::1]:9000".
  const bool bracket = r.host.find(':') != std::string::npos;
  r.host_header = bracket ? str_cat("[", r.host, "]") : r.host;
  if (!a->port.empty()) r.host_header += str_cat(":", a->port);
  r.target = p->path_query.empty() ? std::string("/") : std::string(p->path_query);
  for (const auto& [name, value] : headers) {
    if (!ascii::is_token(name)) return fail("HTTP format error: invalid HTTP header name");
    if (!ascii::is_field_value(value)) return fail("HTTP format error: failed to parse header value");
    // These carry the upgrade itself: a second copy, or another value, breaks it.
    const std::string key = ascii::lower(name);
    // The names are compared lower-cased, so "UPGRADE" is refused as well.
    if (key == "sec-websocket-key" || key == "sec-websocket-version" || key == "upgrade" || key == "connection")
      return fail(
          str_cat("HTTP format error: header ", name, " is set by the WebSocket handshake and cannot be given"));
  }
  // The headers are copied only after every one has passed.
  r.headers = headers;
  return r;
}

}  // namespace qv::ws
