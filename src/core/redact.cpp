/*
 * Rebuilds the URL with the password of its authority's user info swapped for kRedactedPassword; a
 * URL without "://", an '@' or a non-empty password comes back unchanged.
 */
#include "core/redact.hpp"

#include <algorithm>

namespace qv {

std::string redact_password(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const std::size_t start = sep + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  // The host follows the last '@': user info may hold further (raw) '@' signs.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at || colon + 1 == at) return std::string(url);
  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, start + colon + 1));
  out.append(kRedactedPassword);
  out.append(url.substr(start + at));
  return out;
}

}  // namespace qv
