// The URL parser on hostile input: with and without a base URL (the input's first
// line is the base). Parsed URLs must be consistent and re-parse to themselves.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "text/url.hpp"

using qv::fuzz::check;

namespace {

void check_url(const qv::text::Url& u) {
  const std::size_t n = u.href.size();
  check(u.scheme_end <= n && u.username_start <= u.username_end && u.username_end <= n, "offsets in range");
  check(u.password_start <= u.password_end && u.password_end <= n, "password offsets");
  check(u.host_start <= u.host_end && u.host_end <= n, "host offsets");
  check(u.path_start <= u.path_end && u.path_end <= u.query_end && u.query_end <= n, "path offsets");
  check(qv::fuzz::valid_utf8(u.href), "href is UTF-8");
  for (const char c : u.href) check(c >= 0x20 && c < 0x7F, "href is printable ASCII");
  // Touch every getter: each must stay inside href.
  (void)u.scheme(), (void)u.username(), (void)u.password(), (void)u.host(), (void)u.pathname();
  (void)u.query(), (void)u.fragment(), (void)u.search(), (void)u.hash(), (void)u.host_with_port();
  (void)u.origin(), (void)u.port_or_default();
  auto again = qv::text::parse_url(u.href);
  check(again.has_value(), "a serialised URL parses again");
  check(again->href == u.href, "serialisation is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto u = qv::text::parse_url(in)) check_url(*u);
  const auto nl = in.find('\n');
  if (nl != std::string_view::npos) {
    auto base = qv::text::parse_url(in.substr(0, nl));
    if (base) {
      if (auto u = qv::text::parse_url(in.substr(nl + 1), &*base)) check_url(*u);
    }
  }
  if (size <= 256) (void)qv::text::host_to_ascii(in);
  (void)qv::text::parse_url(in, nullptr, 64);  // the length ceiling path
  return 0;
}
