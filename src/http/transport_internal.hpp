#pragma once
// What the transport's source files share: the state of one transfer and of the
// transport, and the curl callbacks that one file installs and another defines.
// Not part of the library's interface.
#include <curl/curl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/response_head.hpp"
#include "http/transport.hpp"
#include "http/zstd_decoder.hpp"

namespace qv::http {

namespace asio = boost::asio;

struct X509StoreDeleter {
  void operator()(X509_STORE* s) const noexcept { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

struct Sock {
  explicit Sock(const asio::strand<asio::io_context::executor_type>& ex) : d(ex) {}
  asio::posix::stream_descriptor d;
  int what = 0;
  bool reading = false;
  bool writing = false;
  bool closed = false;
};

struct Transfer {
  std::shared_ptr<Transport::Impl> owner;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  RawRequest request;

  // The response being received. A new status line starts a new head (after an
  // interim 1xx or a followed redirect); header lines after a final head are trailers.
  ResponseHead head;
  std::unique_ptr<ZstdDecoder> decoder;
  bool decode_failed = false;
  std::uint64_t received = 0;  // body bytes as they arrived, before decoding
  bool too_large = false;      // the received body went past its bound
  std::string body;

  char errbuf[CURL_ERROR_SIZE] = {};
  // Delivers the result on the caller's executor (type-erased completion handler).
  std::move_only_function<void(AttemptResult)> complete;
  bool added = false;  // in the multi handle, counted in `inflight`
  bool finished = false;
};

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  Impl(asio::io_context& io, TransportSettings s)
      : strand(asio::make_strand(io)), timer(strand), reaper(strand), settings(std::move(s)) {}
  ~Impl();

  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  // Curl closes an idle pooled connection only when a later transfer looks at the
  // pool; once nothing has run for the idle limit, every pooled connection is that
  // old, so the whole pool is dropped then.
  asio::steady_timer reaper;
  std::size_t inflight = 0;
  TransportSettings settings;
  std::string proxy_http, proxy_https, no_proxy;  // owned copies for curl
  StorePtr roots;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks;
  std::atomic<std::uint64_t> connections{0};

  bool configure(Transfer& t);

  bool open_multi();
  void arm_reaper();
  void drop_pool();
  void start(const std::shared_ptr<Transfer>& t);
  void abort(const std::shared_ptr<Transfer>& t);
  void act(curl_socket_t s, int ev);
  void arm(curl_socket_t s, const std::shared_ptr<Sock>& sock);
  void drain_done();
  void finish(Transfer& t, CURLcode rc);

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) noexcept;
  static int on_timer(CURLM*, long timeout_ms, void* userp) noexcept;
};

// The client's roots as one certificate store, shared by all its TLS connections.
std::expected<StorePtr, std::string> load_roots(std::string_view pem);
// CURLOPT_SSL_CTX_FUNCTION; its data is the X509_STORE of the roots.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) noexcept;

// CURLOPT_HEADERFUNCTION and CURLOPT_WRITEFUNCTION; their data is the Transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) noexcept;
std::size_t on_write(char* data, std::size_t size, std::size_t n, void* userp) noexcept;

}  // namespace qv::http
