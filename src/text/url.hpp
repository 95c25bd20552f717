#pragma once
// WHATWG URL parsing and serialisation. The HTTP client parses request URLs without a
// base; a base is accepted so that relative references resolve the way browsers do.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv::text {

enum class UrlError {
  RelativeUrlWithoutBase,
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  Overflow,
};

std::string_view display(UrlError e) noexcept;

// A parsed URL: its serialisation plus the offsets of each component inside it, so
// that reading a part never allocates.
//
//   scheme ":" [ "//" username [":" password] "@" host [":" port] ] ["/."] path ["?" query] ["#" fragment]
struct Url {
  std::string href;  // the serialisation

  // Component boundaries inside href. The scheme ends at scheme_end (the ':' sits
  // there). username is [username_start, username_end), password follows a ':' up to
  // host_start - 1 when credentials are present. host is [host_start, host_end).
  // path is [path_start, query_start), query is (query_start, fragment_start) when
  // has_query, fragment is (fragment_start, end) when has_fragment.
  std::uint32_t scheme_end = 0;
  std::uint32_t username_start = 0;
  std::uint32_t username_end = 0;
  std::uint32_t host_start = 0;
  std::uint32_t host_end = 0;
  std::uint32_t path_start = 0;
  std::uint32_t query_start = 0;
  std::uint32_t fragment_start = 0;
  std::optional<std::uint16_t> port_value;  // absent when default for the scheme or none given
  bool has_host = false;
  bool has_query = false;
  bool has_fragment = false;
  bool has_opaque_path = false;

  std::string_view scheme() const noexcept;    // without the ':'
  std::string_view username() const noexcept;
  std::string_view password() const noexcept;
  // Serialised host: a domain, "[v6]", an IPv4 dotted quad, an opaque host, or empty.
  std::string_view host() const noexcept;
  std::optional<std::uint16_t> port() const noexcept { return port_value; }
  // The port to connect to: the explicit one or the scheme's default.
  std::optional<std::uint16_t> port_or_default() const noexcept;
  std::string_view pathname() const noexcept;
  std::string_view query() const noexcept;     // without the '?'; empty when absent
  std::string_view fragment() const noexcept;  // without the '#'; empty when absent
  bool is_special() const noexcept;

  // Equivalents of the URL API's getters, with the '?', '#' and ':' prefixes.
  std::string_view protocol() const noexcept;  // scheme with ':'
  std::string_view search() const noexcept;    // "?..." or empty when absent or empty
  std::string_view hash() const noexcept;      // "#..." or empty when absent or empty
  std::string host_with_port() const;
  std::string origin() const;
};

std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base = nullptr);

// Host to ASCII as the URL parser does it for special schemes (domain to ASCII, then
// the IPv4 rules). Exposed for the host conformance cases.
std::expected<std::string, UrlError> host_to_ascii(std::string_view domain);

// The default port of a special scheme, absent for others and for "file".
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

}  // namespace qv::text
