#pragma once
// WHATWG URL parsing and serialisation. The HTTP client parses request URLs without a
// base; a base is accepted so that relative references resolve the way browsers do.
#include <cstddef>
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
//   scheme ":" [ "//" [username [":" password] "@"] host [":" port] ] ["/."] path ["?" query] ["#" fragment]
struct Url {
  std::string href;  // the serialisation

  // Component boundaries inside href; every range is [start, end).
  std::uint32_t scheme_end = 0;  // the ':' after the scheme
  std::uint32_t username_start = 0;
  std::uint32_t username_end = 0;
  std::uint32_t password_start = 0;
  std::uint32_t password_end = 0;
  std::uint32_t host_start = 0;
  std::uint32_t host_end = 0;
  std::uint32_t path_start = 0;             // after a "/." that keeps "//" out of a host-less path
  std::uint32_t path_end = 0;               // the '?' or '#' or the end
  std::uint32_t query_end = 0;              // the '#' or the end
  std::optional<std::uint16_t> port_value;  // absent when none given or equal to the default
  bool has_host = false;
  bool has_query = false;
  bool has_fragment = false;
  bool has_opaque_path = false;

  std::string_view scheme() const noexcept;  // without the ':'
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

  // The URL API's getters, with their '?', '#' and ':' forms.
  std::string_view protocol() const noexcept;  // scheme with ':'
  std::string_view search() const noexcept;    // "?..." or empty when absent or empty
  std::string_view hash() const noexcept;      // "#..." or empty when absent or empty
  std::string host_with_port() const;
  std::string origin() const;
};

std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base = nullptr);

// The same parser with a smaller length ceiling than the 4 GiB the offsets allow, so
// that the ceiling can be exercised without gigabytes of input.
std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base, std::size_t max_length);

// A special URL's host as the parser makes it: percent-decoding, domain to ASCII
// (UTS #46), the forbidden code points and the IPv4 forms.
std::expected<std::string, UrlError> host_to_ascii(std::string_view domain);

// The default port of a special scheme, absent for others and for "file".
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

}  // namespace qv::text
