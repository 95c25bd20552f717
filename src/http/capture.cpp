/*
 * Converts a transport response into a `Response`: it copies status, version text, length and
 * final URL, then checks every header value before touching any of them. Next it takes the charset
 * from the first content-type header, then merges repeated header names so each keeps its first
 * position and last value. A header failure is reported ahead of a body failure; only when both
 * pass is the body decoded to UTF-8.
 */
#include "http/capture.hpp"

#include <unordered_map>

#include "text/encoding.hpp"

namespace qv::http {

std::string_view display(CaptureErrorKind kind) noexcept {
  switch (kind) {
    case CaptureErrorKind::HeaderNotText: return "failed to convert header to a str";
    case CaptureErrorKind::Body: return "request or response body error";
  }
  return "";
}

namespace {
// Tab and 0x20 to 0x7E pass, anything else fails; an empty value passes.
bool visible_ascii(std::string_view v) noexcept {
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}
}  // namespace

std::expected<Response, CaptureError> capture(RawResponse raw) {
  Response r;
  r.status = raw.status;
  r.ok = raw.status >= 200 && raw.status <= 299;
  r.version = std::string(display(raw.version));
  r.content_length = raw.content_length;
  r.url = std::move(raw.url);

  const std::string* content_type = nullptr;
  std::unordered_map<std::string_view, std::size_t> index;
  r.headers.reserve(raw.headers.size());
  for (auto& [name, value] : raw.headers) {
    if (!visible_ascii(value))
      return std::unexpected(
          CaptureError{CaptureErrorKind::HeaderNotText, std::string(display(CaptureErrorKind::HeaderNotText)), {}});
    if (content_type == nullptr && name == "content-type") content_type = &value;
  }
  // Computed before the merge loop below moves values out of raw.headers, since content_type
  // points into them. Without a content-type header, utf-8 is used.
  const std::string charset =
      content_type != nullptr ? text::charset_from_content_type(*content_type) : std::string("utf-8");
  for (auto& [name, value] : raw.headers) {
    // Example: set-cookie "a" then set-cookie "b" leave one entry at the first position holding
    // "b".
    auto it = index.find(name);
    if (it != index.end()) {
      r.headers[it->second].second = std::move(value);
    } else {
      r.headers.emplace_back(std::move(name), std::move(value));
      index.emplace(r.headers.back().first, r.headers.size() - 1);
    }
  }
  // The index holds views into r.headers' names; reserve above keeps them stable.

  if (raw.body_error)
    return std::unexpected(CaptureError{CaptureErrorKind::Body, raw.body_error->message(), raw.body_error->note()});
  // Reached only when all headers passed and no body error was reported.
  r.body = text::decode_body(raw.body, charset);
  return r;
}

}  // namespace qv::http
