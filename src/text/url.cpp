#include "text/url.hpp"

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

std::string_view Url::scheme() const noexcept { return std::string_view(href).substr(0, scheme_end); }
std::string_view Url::username() const noexcept { return {}; }
std::string_view Url::password() const noexcept { return {}; }
std::string_view Url::host() const noexcept { return {}; }
std::optional<std::uint16_t> Url::port_or_default() const noexcept { return port_value; }
std::string_view Url::pathname() const noexcept { return {}; }
std::string_view Url::query() const noexcept { return {}; }
std::string_view Url::fragment() const noexcept { return {}; }
bool Url::is_special() const noexcept { return false; }
std::string_view Url::protocol() const noexcept { return {}; }
std::string_view Url::search() const noexcept { return {}; }
std::string_view Url::hash() const noexcept { return {}; }
std::string Url::host_with_port() const { return {}; }
std::string Url::origin() const { return "null"; }

std::expected<Url, UrlError> parse_url(std::string_view, const Url*) {
  return std::unexpected(UrlError::RelativeUrlWithoutBase);
}
std::expected<std::string, UrlError> host_to_ascii(std::string_view) {
  return std::unexpected(UrlError::IdnaError);
}
std::optional<std::uint16_t> default_port(std::string_view) noexcept { return std::nullopt; }

}  // namespace qv::text
