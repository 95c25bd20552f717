#pragma once
// The host parser of URLs: IPv6 and IPv4 addresses, domains through UTS #46 (with the
// mappings newer than the ICU in use) and opaque hosts of other schemes.
#include <expected>
#include <string>
#include <string_view>

#include "text/url.hpp"

namespace qv::text::url_detail {

// The serialised host, or why the input is not one. `not_special`: the URL's scheme
// is not special, so the host is opaque and only percent-encoded.
std::expected<std::string, UrlError> parse_host(std::string_view input, bool not_special);

}  // namespace qv::text::url_detail
