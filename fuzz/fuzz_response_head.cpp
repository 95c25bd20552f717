// Response heads as a hostile server sends them: the input is split into lines the
// way curl hands them over, fed to the head parser, and the result goes through the
// response capture (header text check, charset choice, body decoding).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "http/capture.hpp"
#include "http/response_head.hpp"

using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The body is whatever follows the first empty line.
  qv::http::ResponseHead head;
  std::size_t at = 0;
  std::string_view body;
  while (at < in.size()) {
    std::size_t end = in.find('\n', at);
    end = end == std::string_view::npos ? in.size() : end + 1;
    const auto line = in.substr(at, end - at);
    at = end;
    const auto kind = head.feed(line);
    if (kind == qv::http::ResponseHead::Line::End) {
      body = in.substr(at);
      break;
    }
  }
  check(head.status < 1000, "a status has at most three digits");
  for (const auto& [name, value] : head.headers)
    for (char c : name) check(!(c >= 'A' && c <= 'Z'), "names are lower case");
  qv::http::RawResponse raw;
  raw.status = static_cast<std::uint16_t>(head.status);
  raw.url = "http://127.0.0.1/";
  raw.headers = head.headers;
  raw.body = std::string(body);
  auto cap = qv::http::capture(std::move(raw));
  if (cap) {
    check(qv::fuzz::valid_utf8(cap->body), "the body is UTF-8");
    for (const auto& [name, value] : cap->headers)
      for (const char c : value) check(c == '\t' || (c >= 0x20 && c <= 0x7E), "header values are text");
  }
  return 0;
}
