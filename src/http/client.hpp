#pragma once
// The HTTP client core: a shared handle to one transport (its own connection pool)
// and the two layers every request passes through, the request span outside and
// the retry layer inside.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/error.hpp"
#include "http/retry.hpp"
#include "http/transport.hpp"
#include "text/url.hpp"

namespace qv::http {

// Everything a test may replace; the defaults are the fixed production values.
struct ClientOptions {
  TransportSettings transport;
  RetryPolicy retry;
  std::function<WallClock::time_point()> now = [] { return WallClock::now(); };
  std::function<double()> random = thread_random;
  // Waits without blocking a thread (a runtime timer by default); ends early, with
  // no error, when the calling task is cancelled.
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
};

inline constexpr std::string_view kUserAgent = "quillvane/0.1.0";

class HttpClient {
 public:
  // Builds the transport on the native runtime.
  static std::expected<HttpClient, std::string> create(ClientOptions options = {});
  static std::expected<HttpClient, std::string> create(boost::asio::io_context& io, ClientOptions options);

  // One call: header conversion, then the span layer, the retry layer and the
  // transport. `method` is a valid HTTP token; `url` an absolute parsed URL.
  // The client's state lives until the call completes, even if every copy of the
  // handle is dropped meanwhile.
  boost::asio::awaitable<std::expected<RawResponse, HttpError>> request(std::string method, text::Url url,
                                                                        std::optional<HeaderList> headers,
                                                                        std::optional<std::string> body) const;

  [[nodiscard]] std::uint64_t connections_opened() const noexcept;

  struct State;

 private:
  explicit HttpClient(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  std::shared_ptr<const State> state_;
};

// Field name: a token of at least one character.
bool valid_header_name(std::string_view name) noexcept;
// Field value: no control character other than horizontal tab, no DEL.
bool valid_header_value(std::string_view value) noexcept;

}  // namespace qv::http
