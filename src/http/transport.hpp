#pragma once
// The HTTP transport: libcurl's multi interface driven by the native runtime.
//
// One multi handle per transport, touched only on the transport's strand. Curl's
// sockets are watched through Asio descriptors that never own them (released, not
// closed, on CURL_POLL_REMOVE), and curl's single timeout is one steady timer; no
// curl call is made from inside a curl callback. No thread ever blocks on a
// request: an attempt is an asynchronous operation that completes on the caller's
// executor and honours its cancellation slot.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/error.hpp"
#include "http/response_head.hpp"

namespace qv::http {

// The public web roots compiled into the library (generated at build time).
extern const std::string_view embedded_roots_pem;

// Proxies as the environment names them; read once, when a client is built.
struct ProxyConfig {
  std::string all;       // ALL_PROXY / all_proxy
  std::string http;      // HTTP_PROXY / http_proxy
  std::string https;     // HTTPS_PROXY / https_proxy
  std::string no_proxy;  // NO_PROXY / no_proxy

  static ProxyConfig from_environment();
  // The proxy for a request URL of this scheme; empty for a direct connection.
  [[nodiscard]] std::string_view for_scheme(std::string_view scheme) const noexcept;
};

struct TransportSettings {
  std::chrono::milliseconds attempt_timeout = std::chrono::seconds(180);
  std::chrono::seconds idle_timeout = std::chrono::seconds(90);
  std::chrono::seconds keepalive_idle = std::chrono::seconds(15);
  std::chrono::seconds keepalive_interval = std::chrono::seconds(15);
  int keepalive_probes = 3;
  std::chrono::milliseconds tcp_user_timeout = std::chrono::seconds(30);
  long max_redirects = 10;
  // Bounds on one response body, as it arrives and after zstd decoding. A body past
  // either bound fails the call (body error, decoding error) as soon as it is seen.
  std::uint64_t max_body_bytes = std::uint64_t(256) << 20;
  std::uint64_t max_decoded_bytes = std::uint64_t(256) << 20;
  std::string_view roots_pem = embedded_roots_pem;  // PEM certificates; the only trust
  ProxyConfig proxies = ProxyConfig::from_environment();
};

enum class HttpVersion : std::uint8_t { Http09, Http10, Http11, Http2, Http3 };
std::string_view display(HttpVersion v) noexcept;  // "HTTP/1.1", "HTTP/2.0", ...

// One request as the transport sends it: header names already lower case and
// validated, defaults already added.
struct RawRequest {
  std::string method;
  std::string url;  // an absolute http(s) URL, serialised
  std::string scheme;
  HeaderList headers;
  std::optional<std::string> body;
};

// The final response of one attempt. The body has been read in full (and zstd
// decoded); a failure while reading it is kept in `body_error` for the response
// capture, since the status alone decides whether the attempt is retried.
struct RawResponse {
  std::uint16_t status = 0;
  HttpVersion version = HttpVersion::Http11;
  std::string url;     // final URL after redirects
  HeaderList headers;  // in arrival order, names lower case, values raw bytes
  std::optional<std::uint64_t> content_length;
  std::string body;
  std::optional<TransportError> body_error;
};

using AttemptResult = std::expected<RawResponse, TransportError>;

class Transport {
 public:
  // Fails with a text when curl or the trust store cannot be set up.
  static std::expected<std::shared_ptr<Transport>, std::string> create(boost::asio::io_context& io,
                                                                       TransportSettings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One attempt. Completes with a TransportError of cause Cancelled when the
  // caller's cancellation slot fires; the transfer is then abandoned.
  boost::asio::awaitable<AttemptResult> send(RawRequest request);

  // How many connections this transport has opened so far (for pooling checks).
  [[nodiscard]] std::uint64_t connections_opened() const noexcept;

  struct Impl;

 private:
  explicit Transport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::http
