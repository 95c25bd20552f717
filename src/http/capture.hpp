#pragma once
// The response capture: a transport response becomes the plain `Response` record
// (status, version text, final URL, headers as text, the whole body decoded).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/transport.hpp"

namespace qv::http {

struct Response {
  std::uint16_t status = 0;
  bool ok = false;
  std::string version;
  std::optional<std::uint64_t> content_length;
  std::string url;
  // Lower-case names in order of first arrival, each with its last value.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // UTF-8
};

enum class CaptureErrorKind { HeaderNotText, Body };

struct CaptureError {
  CaptureErrorKind kind;
  std::string message;    // "failed to convert header to a str", or the transport's message
  std::string note = {};  // the causes behind a body failure, as TransportError::note()
};

std::string_view display(CaptureErrorKind kind) noexcept;

std::expected<Response, CaptureError> capture(RawResponse raw);

}  // namespace qv::http
