// Proxies as the environment names them. Apart from the transfer code: they are
// read once, when a client is built, and never per request.
#include <cstdlib>

#include "http/transport.hpp"

namespace qv::http {

namespace {

std::string env_first(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (name == nullptr) continue;
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

ProxyConfig ProxyConfig::from_environment() {
  ProxyConfig p;
  p.all = env_first("ALL_PROXY", "all_proxy");
  // Inside a CGI program HTTP_PROXY can be set by the client's "Proxy:" header.
  p.http = std::getenv("REQUEST_METHOD") != nullptr ? env_first(nullptr, "http_proxy")
                                                    : env_first("HTTP_PROXY", "http_proxy");
  p.https = env_first("HTTPS_PROXY", "https_proxy");
  p.no_proxy = env_first("NO_PROXY", "no_proxy");
  return p;
}

std::string_view ProxyConfig::for_scheme(std::string_view scheme) const noexcept {
  if (scheme == "http" && !http.empty()) return http;
  if (scheme == "https" && !https.empty()) return https;
  return all;
}

}  // namespace qv::http
