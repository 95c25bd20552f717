/*
 * Parses URL strings into a Url whose href holds the whole serialisation and whose integer offsets
 * mark each component, and reads those components back as views. parse_url trims and cleans the
 * input, run_parser walks it through a state machine that fills a separate Record, and serialise
 * writes that Record into href, recording every component boundary. A base Url is turned back into
 * a Record by record_of, so relative input can copy its components. Accessors slice href using the
 * offsets, so they depend on the layout serialise writes: the scheme, then the optional "//"
 * authority, the path, "?query" and "#fragment".
 */
#include "text/url.hpp"

#include <cstring>

#include "core/strcat.hpp"
#include "core/utf8.hpp"
#include "text/url_chars.hpp"
#include "text/url_host.hpp"

namespace qv::text {

// Maps each error to a fixed message; the return after the switch covers any value that names no
// enumerator.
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

using namespace url_detail;

// Every component offset in Url is stored as a 32-bit value, so no href may be longer than this.
constexpr std::size_t kMaxLength = 0xFFFF'FFFFu;

// ---------------------------------------------------------------------------
// Schemes.

enum class SchemeType : std::uint8_t { NotSpecial, Http, Https, Ws, Wss, Ftp, File };

// Switches on length first so each input is compared against at most two names. The comparison is
// case-sensitive, so the parser lowercases the scheme before calling this.
SchemeType scheme_type(std::string_view s) noexcept {
  switch (s.size()) {
    case 2: return s == "ws" ? SchemeType::Ws : SchemeType::NotSpecial;
    case 3: return s == "wss" ? SchemeType::Wss : s == "ftp" ? SchemeType::Ftp : SchemeType::NotSpecial;
    case 4: return s == "http" ? SchemeType::Http : s == "file" ? SchemeType::File : SchemeType::NotSpecial;
    case 5: return s == "https" ? SchemeType::Https : SchemeType::NotSpecial;
    default: return SchemeType::NotSpecial;
  }
}

// Only http, https, ws, wss and ftp have a default; file and non-special schemes return nullopt,
// so no port number can ever match them.
std::optional<std::uint16_t> default_port_of(SchemeType t) noexcept {
  switch (t) {
    case SchemeType::Http:
    case SchemeType::Ws: return 80;
    case SchemeType::Https:
    case SchemeType::Wss: return 443;
    case SchemeType::Ftp: return 21;
    default: return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// The parser works on a record of separate components and serialises it at the end.
// A list path is kept in its serialised form ("/a/b"; the empty list is "").

struct Record {
  // Lowercase scheme text without the ':'; type is derived from it and must be kept in step.
  std::string scheme;
  SchemeType type = SchemeType::NotSpecial;
  std::string username;
  std::string password;
  bool has_host = false;
  std::string host;
  // Unset both when no port was given and when the given port equals the scheme's default.
  std::optional<std::uint16_t> port;
  std::string path;
  // When set, path holds the raw text after "scheme:" rather than slash-separated segments, and
  // the segment helpers must not be applied to it.
  bool opaque_path = false;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  bool special() const noexcept { return type != SchemeType::NotSpecial; }
};

// Rebuilds a Record from the slices of a parsed Url so a base can be consulted component by
// component; the type is derived again from the scheme text.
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

// "C:" and "c|" both qualify; only the ':' form is normalized, which is the form the Path state
// writes.
constexpr bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
constexpr bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// The drive letter must be all of the text or be followed by a delimiter: "c:/x" and "c:" qualify,
// "c:x" does not.
constexpr bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
  // The dot may be percent-encoded with either case of 'e', so "%2E" counts as well as ".".
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E'));
}
// Accepts the four spellings "..", ".%2e", "%2e." and "%2e%2e" (any case of 'e'). dot_at matches
// one dot at i and reports where the next begins; for ".%2E" it gives a=1, then b=4, which equals
// the size.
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
  // Only lengths 2, 4 and 6 can hold two dots, which also keeps dot_at from reading past a shorter
  // string.
  if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
  std::size_t a = 0, b = 0;
  return dot_at(0, a) && dot_at(a, b) && b == s.size();
}

// The first segment of a serialised list path.
std::string_view first_segment(std::string_view path) {
  // For "/C:/x" the next '/' is at 3, giving "C:"; for "/" there is no next '/', giving "".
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

// Removes the last segment: "/a/b" becomes "/a" and "/a" becomes "". A file path consisting only
// of a normalized drive letter ("/C:") is left intact so the drive is never dropped.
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

// Runs the state machine over cleaned input. Each pass reads the byte at pointer (or kEof one past
// the end) and lets the state act on it; a state that does --pointer makes the next state see the
// same byte again. Several states scan ahead and move pointer themselves. The loop stops once
// pointer reaches the end, after the EOF step has been handled.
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

  // True when the byte after the current one is ch; false at the last byte and at EOF.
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
          // The buffer is cleared after the move because a moved-from string is not guaranteed to
          // be empty, and later states reuse it.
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
          // Not a scheme after all: the loop's increment brings pointer back to 0, so the whole
          // input is parsed again as relative text.
          pointer = -1;
        }
        break;

      case State::NoScheme:
        // Against a base with an opaque path, only a fragment-only reference such as "#x" can be
        // resolved; anything else fails.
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

      // Starts from the base's scheme. When the input is empty (kEof), every base component except
      // the fragment is copied and nothing else happens.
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
          // "?q" keeps the base's path but replaces its query; "#f" keeps both.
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
            // Any other character starts a path relative to the base's directory, so the base's
            // last segment is removed first: base "/a/b" with input "c" gives "/a/c".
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
        // Inside brackets a ':' belongs to an IPv6 literal and does not start the port.
        bool brackets = false;
        while (stop < n) {
          const char ch = input[stop];
          if (ch == '[') {
            brackets = true;
          } else if (ch == ']') {
            brackets = false;
          } else if ((ch == ':' && !brackets) || ch == '/' || ch == '?' || ch == '#' || (url.special() && ch == '\\')) {
            break;
          }
          ++stop;
        }
        const std::string_view host_text = input.substr(begin, stop - begin);
        const bool port_follows = stop < n && input[stop] == ':';
        // Special schemes always need a host; a non-special one may have an empty host unless a
        // port follows.
        if (host_text.empty() && (port_follows || url.special())) return std::unexpected(UrlError::EmptyHost);
        // The second argument is set only for non-special schemes.
        auto host = parse_host(host_text, !url.special());
        if (!host) return std::unexpected(host.error());
        url.host = std::move(*host);
        url.has_host = true;
        if (port_follows) {
          state = State::Port;
          // Pointer rests on the ':' so the loop's increment moves to the first port digit;
          // otherwise it stops one short so PathStart sees the terminator.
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
            // With a file base, text that starts with a drive letter replaces the whole base path;
            // other text removes only the base's last segment.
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
          // Stepping back lets the next state see the terminator. In the drive-letter case the
          // letter stays in buffer and the Path state uses it as the first segment.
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
            // A host of "localhost" is stored as the empty host.
            url.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(char(c));
        }
        break;

      case State::PathStart:
        // Special URLs always get a path; one leading '/' or '\\' is consumed here so the Path
        // state does not create an empty first segment.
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
        // The terminator decides whether the dot cases add a trailing slash: "/a/b/.." ends at
        // EOF, so "/a/b" shortens to "/a" and then gains '/' to give "/a/".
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
        // Pointer rests on the terminator. The loop's increment skips it, so after '/' the next
        // segment is parsed in this state, and after '?' or '#' the new state starts past the
        // delimiter. Input ending in '/' gives a final pass with an empty segment.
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
          // Opaque paths go byte by byte so that only the kC0 set is percent-encoded.
          append_encoded(url.path, char(c), kC0);
        }
        break;

      case State::Query: {
        // The rest up to '#' is the query; it is encoded in one pass.
        const auto start = static_cast<std::size_t>(pointer);
        auto hash = input.find('#', start);
        if (hash == std::string_view::npos) hash = n;
        // Special schemes use their own encode set for the query.
        append_encoded(url.query, input.substr(start, hash - start), url.special() ? kSpecialQuery : kQuery);
        if (hash < n) {
          url.has_fragment = true;
          state = State::Fragment;
        }
        pointer = static_cast<std::ptrdiff_t>(hash);
        // With no fragment the query runs to the end, so the record is complete here.
        if (hash >= n) return url;
        break;
      }

      case State::Fragment: {
        const auto start = static_cast<std::size_t>(pointer);
        // Everything after '#' is the fragment, so the parse ends here.
        append_encoded(url.fragment, input.substr(start), kFragment);
        return url;
      }
    }
    if (pointer >= static_cast<std::ptrdiff_t>(n)) break;
  }
  // Reached when a state consumed EOF without returning, for example a path or an empty relative
  // reference.
  return url;
}

std::expected<Url, UrlError> serialise(const Record& r, std::size_t max_length) {
  // A hostless path such as "//x" would be read back as the host "x", so "/." is written before
  // it; path_start is taken after the prefix, so pathname() leaves it out.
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
        // With no password, password_start equals password_end, so password() is empty and no ':'
        // is written.
        u.password_start = static_cast<std::uint32_t>(h.size());
      }
      u.password_end = static_cast<std::uint32_t>(h.size());
      h.push_back('@');
    } else {
      // All userinfo offsets collapse to one point so username() and password() return empty
      // views.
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
    // With no host every authority offset sits right after the ':', ahead of any "/." prefix.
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
  // Without a query this equals path_end; query(), search(), fragment() and hash() all measure
  // from this offset.
  u.query_end = static_cast<std::uint32_t>(h.size());
  u.has_fragment = r.has_fragment;
  if (r.has_fragment) {
    h.push_back('#');
    h.append(r.fragment);
  }
  return u;
}

// Covers every C0 control and the space, which are the bytes trimmed from both ends.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

// The length limit is applied to the raw input before trimming or cleaning, and again in serialise
// to the result, which percent-encoding can make longer.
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
    // The result is plain only if every byte is in 0x20..0x7F. A byte of 0x80 or more sets its own
    // high bit in w. A byte below 0x20 makes the subtraction borrow, setting the high bit of the
    // lowest such byte, since no lower byte borrows. Otherwise neither term has a high bit.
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
  // Tabs and newlines are below 0x20, so plain input cannot contain them and this scan is skipped.
  if (!plain)
    for (char c : input) has_tab_or_newline |= (c == '\t' || c == '\n' || c == '\r');
  if (has_tab_or_newline) {
    cleaned.reserve(input.size());
    for (char c : input)
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    input = cleaned;
  }
  // input may be a view of cleaned, so the repaired text is built in a separate string before
  // cleaned is replaced, and input is set again afterwards.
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

// An empty domain is rejected up front; otherwise it is parsed as the host of a special scheme
// would be.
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
// Includes the ':' that follows the scheme.
std::string_view Url::protocol() const noexcept { return std::string_view(href).substr(0, scheme_end + 1); }
std::string_view Url::username() const noexcept {
  return std::string_view(href).substr(username_start, username_end - username_start);
}
std::string_view Url::password() const noexcept {
  return std::string_view(href).substr(password_start, password_end - password_start);
}
std::string_view Url::host() const noexcept { return std::string_view(href).substr(host_start, host_end - host_start); }
// The parser leaves the port unset when it equals the default, so the default is supplied here.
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
  // Unlike query(), this includes the '?', but returns empty when the query itself is empty.
  if (!has_query || query_end == path_end + 1) return {};
  return std::string_view(href).substr(path_end, query_end - path_end);
}
std::string_view Url::hash() const noexcept {
  // Includes the '#', and returns empty when the fragment itself is empty.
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
  // A blob URL takes the origin of the URL in its path, but only when that URL is http or https;
  // all others give "null".
  if (scheme() == "blob") {
    auto inner = parse_url(pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  // File and non-special schemes have opaque origins, serialised as "null".
  if (type == SchemeType::NotSpecial || type == SchemeType::File) return "null";
  return str_cat(protocol(), "//", host_with_port());
}

}  // namespace qv::text
