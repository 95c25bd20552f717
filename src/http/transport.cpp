#include "http/transport.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <functional>
#include <limits>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "core/fault.hpp"
#include "core/strcat.hpp"
#include "http/response_head.hpp"
#include "http/zstd_decoder.hpp"
#include "text/url.hpp"

namespace qv::http {

namespace asio = boost::asio;

// ---- small helpers -------------------------------------------------------------------

namespace {

std::string env_first(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (name == nullptr) continue;
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// The WHATWG serialisation of a URL that curl reports, or the text as it is.
std::string serialise_url(const char* raw) {
  if (raw == nullptr) return {};
  auto parsed = text::parse_url(raw);
  return parsed ? parsed->href : std::string(raw);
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

std::string_view display(HttpVersion v) noexcept {
  switch (v) {
    case HttpVersion::Http09: return "HTTP/0.9";
    case HttpVersion::Http10: return "HTTP/1.0";
    case HttpVersion::Http11: return "HTTP/1.1";
    case HttpVersion::Http2: return "HTTP/2.0";
    case HttpVersion::Http3: return "HTTP/3.0";
  }
  return "HTTP/1.1";
}

// ---- state -------------------------------------------------------------------------------

namespace {

struct X509StoreDeleter {
  void operator()(X509_STORE* s) const noexcept { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

std::expected<StorePtr, std::string> load_roots(std::string_view pem) {
  StorePtr store(X509_STORE_new());
  if (!store) return std::unexpected("cannot create the certificate store");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::unexpected("cannot read the root certificates");
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return std::unexpected("cannot parse the root certificates");
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr && X509_STORE_add_cert(store.get(), info->x509) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (added == 0) return std::unexpected("no root certificate could be loaded");
  return store;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sock {
  explicit Sock(const asio::strand<asio::io_context::executor_type>& ex) : d(ex) {}
  asio::posix::stream_descriptor d;
  int what = 0;
  bool reading = false;
  bool writing = false;
  bool closed = false;
};

}  // namespace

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

Transport::Impl::~Impl() {
  // Curl closes its own sockets in curl_multi_cleanup; Asio must only forget them.
  for (auto& [fd, sock] : socks) {
    sock->closed = true;
    boost::system::error_code ec;
    sock->d.cancel(ec);
    (void)sock->d.release();
  }
  socks.clear();
  timer.cancel();
  if (multi != nullptr) {
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_cleanup(multi);
  }
}

// ---- curl callbacks ------------------------------------------------------------------------

namespace {

size_t on_header(char* data, size_t size, size_t n, void* userp) noexcept {
  auto& t = *static_cast<Transfer*>(userp);
  const size_t len = size * n;
  try {
    switch (t.head.feed(std::string_view(data, len))) {
      case ResponseHead::Line::Status:
        t.decoder.reset();
        t.received = 0;
        t.body.clear();
        break;
      case ResponseHead::Line::End:
        if (t.head.zstd) {
          const std::uint64_t cap = t.owner->settings.max_decoded_bytes;
          t.decoder = std::make_unique<ZstdDecoder>(
              static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::numeric_limits<std::size_t>::max())));
        }
        break;
      case ResponseHead::Line::Field:
      case ResponseHead::Line::Ignored:
        break;
    }
    return len;
  } catch (...) {
    return 0;  // out of memory: curl fails the transfer
  }
}

size_t on_write(char* data, size_t size, size_t n, void* userp) noexcept {
  auto& t = *static_cast<Transfer*>(userp);
  const size_t len = size * n;
  // Past the bound the transfer stops here: nothing more is read or kept.
  if (len > t.owner->settings.max_body_bytes - t.received) {
    t.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t.received += len;
  try {
    if (t.head.zstd) {
      if (!t.decoder->feed(std::string_view(data, len), t.body)) {
        t.decode_failed = true;
        return CURL_WRITEFUNC_ERROR;
      }
    } else {
      // Doubling, capped at the bound: the body never holds twice the bound.
      if (t.body.size() + len > t.body.capacity()) {
        const std::uint64_t cap = t.owner->settings.max_body_bytes;
        std::uint64_t want = std::max<std::uint64_t>(std::uint64_t(t.body.capacity()) * 2, t.body.size() + len);
        t.body.reserve(static_cast<std::size_t>(std::min(want, std::max<std::uint64_t>(cap, t.body.size() + len))));
      }
      t.body.append(data, len);
    }
  } catch (...) {
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int on_sockopt(void* userp, curl_socket_t fd, curlsocktype purpose) noexcept {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const auto& s = *static_cast<const TransportSettings*>(userp);
  // curl 7.88 sets idle and interval itself but not the probe count.
  int probes = s.keepalive_probes;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  unsigned int user_timeout = static_cast<unsigned int>(s.tcp_user_timeout.count());
  (void)setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
  return CURL_SOCKOPT_OK;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) noexcept {
  // Every TLS connection trusts exactly the client's roots, parsed once per client.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(userp));
  return CURLE_OK;
}

}  // namespace

int Transport::Impl::on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) noexcept {
  auto* self = static_cast<Impl*>(userp);
  try {
    if (what == CURL_POLL_REMOVE) {
      auto it = self->socks.find(s);
      if (it != self->socks.end()) {
        auto sock = std::move(it->second);
        self->socks.erase(it);
        sock->closed = true;
        // Deregisters from the reactor (pending waits end with operation_aborted)
        // and leaves the descriptor to curl, which closes it.
        (void)sock->d.release();
      }
      return 0;
    }
    auto& sock = self->socks[s];
    if (!sock) {
      sock = std::make_shared<Sock>(self->strand);
      boost::system::error_code ec;
      sock->d.assign(s, ec);
      if (ec) {
        self->socks.erase(s);
        return -1;
      }
    }
    sock->what = what;
    self->arm(s, sock);
    return 0;
  } catch (...) {
    return -1;
  }
}

int Transport::Impl::on_timer(CURLM*, long timeout_ms, void* userp) noexcept {
  auto* self = static_cast<Impl*>(userp);
  self->timer.cancel();
  if (timeout_ms < 0) return 0;
  self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
  // The handler runs later on the strand: curl is never re-entered from here.
  self->timer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto impl = weak.lock()) impl->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void Transport::Impl::arm(curl_socket_t s, const std::shared_ptr<Sock>& sock) {
  auto wait = [&](asio::posix::descriptor_base::wait_type type, bool& flag, int ev) {
    flag = true;
    sock->d.async_wait(type, [weak = weak_from_this(), sock, s, &flag, ev](boost::system::error_code ec) {
      flag = false;
      if (sock->closed || ec == asio::error::operation_aborted) return;
      auto impl = weak.lock();
      if (!impl) return;
      impl->act(s, ec ? CURL_CSELECT_ERR : ev);
      if (!sock->closed) impl->arm(s, sock);
    });
  };
  if ((sock->what & CURL_POLL_IN) && !sock->reading)
    wait(asio::posix::descriptor_base::wait_read, sock->reading, CURL_CSELECT_IN);
  if ((sock->what & CURL_POLL_OUT) && !sock->writing)
    wait(asio::posix::descriptor_base::wait_write, sock->writing, CURL_CSELECT_OUT);
}

void Transport::Impl::act(curl_socket_t s, int ev) {
  int running = 0;
  curl_multi_socket_action(multi, s, ev, &running);
  drain_done();
}

void Transport::Impl::drain_done() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* easy = m->easy_handle;
    const CURLcode rc = m->data.result;
    Transfer* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
    curl_multi_remove_handle(multi, easy);
    if (raw != nullptr) finish(*raw, rc);
  }
}

bool Transport::Impl::open_multi() {
  multi = curl_multi_init();
  if (multi == nullptr) return false;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
  // No limit on idle connections per host: the pool keeps what it has.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 100000L);
  return true;
}

void Transport::Impl::arm_reaper() {
  reaper.expires_after(settings.idle_timeout);
  reaper.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto impl = weak.lock(); impl && impl->inflight == 0) impl->drop_pool();
  });
}

void Transport::Impl::drop_pool() {
  // Curl closes the pooled connections; its CURL_POLL_REMOVE calls release the
  // descriptors from Asio first.
  curl_multi_cleanup(std::exchange(multi, nullptr));
  for (auto& [fd, sock] : socks) {
    sock->closed = true;
    (void)sock->d.release();
  }
  socks.clear();
  timer.cancel();
  if (!open_multi()) multi = nullptr;  // the next transfer then fails to start
}

void Transport::Impl::start(const std::shared_ptr<Transfer>& t) {
  if (t->finished) return;  // cancelled before it reached the strand
  reaper.cancel();
  if (multi == nullptr || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
    finish(*t, CURLE_FAILED_INIT);
    return;
  }
  t->added = true;
  ++inflight;
}

void Transport::Impl::abort(const std::shared_ptr<Transfer>& t) {
  if (t->finished) return;
  if (t->added) curl_multi_remove_handle(multi, t->easy);
  finish(*t, CURLE_ABORTED_BY_CALLBACK);
}

// ---- finishing an attempt -------------------------------------------------------------------

namespace {

std::optional<std::uint64_t> announced_length(const Transfer& t) {
  if (t.request.method == "HEAD" || t.head.status == 204 || t.head.status == 304) return 0;
  if (t.head.zstd) return std::nullopt;
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : t.head.headers) {
    if (name == "transfer-encoding") return std::nullopt;
    if (name != "content-length") continue;
    if (value.empty() || value.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + std::uint64_t(c - '0');
    }
    if (length && *length != n) return std::nullopt;
    length = n;
  }
  return length;
}

TransportCause cause_of(CURLcode rc, CURL* easy) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportCause::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PROXY:
      return TransportCause::Connect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return TransportCause::Verification;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return TransportCause::IncompleteMessage;
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportCause::Cancelled;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      long err = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &err);
      if (err == ECONNRESET || err == ECONNABORTED) return TransportCause::ConnectionReset;
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      if (pretransfer == 0) return TransportCause::Connect;  // still setting up the connection
      return TransportCause::Other;
    }
    default:
      return TransportCause::Other;
  }
}

}  // namespace

void Transport::Impl::finish(Transfer& t, CURLcode rc) {
  if (t.finished) return;
  t.finished = true;
  if (t.added && --inflight == 0) arm_reaper();

  long connects = 0;
  curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects);
  if (connects > 0) connections.fetch_add(std::uint64_t(connects), std::memory_order_relaxed);
  long redirects = 0;
  curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
  char* effective = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
  std::string url = redirects > 0 && effective != nullptr ? serialise_url(effective) : t.request.url;

  auto fail = [&](TransportErrorKind kind, TransportCause cause) {
    TransportError e;
    e.kind = kind;
    e.cause = cause;
    e.url = url;
    e.detail = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
    long os_errno = 0;
    if (rc != CURLE_OK && curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK)
      e.os_error = static_cast<int>(os_errno);
    return e;
  };

  AttemptResult result;
  if (rc == CURLE_TOO_MANY_REDIRECTS) {
    result = std::unexpected(fail(TransportErrorKind::Redirect, TransportCause::Other));
  } else if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) {
    result = std::unexpected(fail(TransportErrorKind::Builder, TransportCause::Other));
  } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
    result = std::unexpected(fail(TransportErrorKind::Request, TransportCause::Cancelled));
  } else if (rc != CURLE_OK && !t.head.done) {
    result = std::unexpected(fail(TransportErrorKind::Request, cause_of(rc, t.easy)));
  } else {
    RawResponse r;
    r.status = static_cast<std::uint16_t>(t.head.status);
    long version = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
    switch (version) {
      case CURL_HTTP_VERSION_1_0: r.version = HttpVersion::Http10; break;
      case CURL_HTTP_VERSION_2_0: r.version = HttpVersion::Http2; break;
      case CURL_HTTP_VERSION_3: r.version = HttpVersion::Http3; break;
      default: r.version = HttpVersion::Http11; break;
    }
    r.url = url;
    r.content_length = announced_length(t);
    if (t.too_large) {
      r.body_error = fail(TransportErrorKind::Body, TransportCause::Other);
      r.body_error->detail = str_cat("response body is larger than ", settings.max_body_bytes, " bytes");
    } else if (t.decode_failed) {
      r.body_error = fail(TransportErrorKind::Decode, TransportCause::Other);
      r.body_error->detail = t.decoder ? t.decoder->error() : std::string();
    } else if (rc != CURLE_OK) {
      r.body_error = fail(TransportErrorKind::Body, cause_of(rc, t.easy));
    } else if (t.head.zstd && !t.decoder->finish()) {
      r.body_error = fail(TransportErrorKind::Decode, TransportCause::Other);
      r.body_error->detail = t.decoder->error();
    }
    if (t.head.zstd) {
      std::erase_if(t.head.headers, [](const auto& h) {
        return h.first == "content-encoding" || h.first == "content-length";
      });
    }
    r.headers = std::move(t.head.headers);
    // A failed body is never shown: its bytes (up to the bound) go now.
    if (r.body_error)
      std::string().swap(t.body);
    else
      r.body = std::move(t.body);
    t.decoder.reset();
    result = std::move(r);
  }

  curl_easy_cleanup(std::exchange(t.easy, nullptr));
  curl_slist_free_all(t.header_list);
  t.header_list = nullptr;

  auto complete = std::move(t.complete);
  // The caller's task owns the transfer: nothing here touches it after this.
  if (complete) complete(std::move(result));
}

// ---- configuring an easy handle --------------------------------------------------------------

bool Transport::Impl::configure(Transfer& t) {
  CURL* e = t.easy;
  const RawRequest& rq = t.request;
  bool ok = true;
  auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(e, o, v) == CURLE_OK; };

  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_ERRORBUFFER, t.errbuf);
  set(CURLOPT_URL, rq.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, settings.max_redirects);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.attempt_timeout.count()));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  // Concurrent requests wait for an h2 connection being set up instead of each
  // opening their own; plain HTTP has nothing to wait for.
  set(CURLOPT_PIPEWAIT, rq.scheme == "https" ? 1L : 0L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.keepalive_idle.count()));
  set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.keepalive_interval.count()));
  set(CURLOPT_SOCKOPTFUNCTION, &on_sockopt);
  set(CURLOPT_SOCKOPTDATA, static_cast<void*>(&settings));
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_timeout.count()));
  // Trust: only the client's roots, never the system store.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(roots.get()));
  // Bodies reach us as sent: zstd is decoded here, nothing else is.
  set(CURLOPT_ACCEPT_ENCODING, static_cast<char*>(nullptr));
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &on_write);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Proxies are set explicitly: an empty string also stops curl from reading the
  // environment on its own (where it ignores upper-case HTTP_PROXY).
  const std::string& proxy = rq.scheme == "https" ? proxy_https : proxy_http;
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, no_proxy.c_str());

  if (rq.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
    if (rq.body) set(CURLOPT_CUSTOMREQUEST, "GET");
  } else if (rq.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (rq.method == "POST") {
    set(CURLOPT_POST, 1L);
    if (!rq.body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
      set(CURLOPT_POSTFIELDS, "");
    }
  } else {
    set(CURLOPT_CUSTOMREQUEST, rq.method.c_str());
  }
  if (rq.body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body->size()));
    set(CURLOPT_POSTFIELDS, rq.body->data());
  }

  bool has_content_type = false, has_expect = false;
  for (const auto& [name, value] : rq.headers) {
    // "name;" is curl's way of sending a header with an empty value.
    std::string line = value.empty() ? str_cat(name, ";") : str_cat(name, ": ", value);
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (next == nullptr) return false;
    t.header_list = next;
    has_content_type = has_content_type || name == "content-type";
    has_expect = has_expect || name == "expect";
  }
  // Curl would otherwise add a form content type to bodies and "Expect: 100-continue"
  // to large ones; the request carries only what the caller asked for.
  for (const char* extra : {has_content_type ? nullptr : "Content-Type:", has_expect ? nullptr : "Expect:"}) {
    if (extra == nullptr) continue;
    curl_slist* next = curl_slist_append(t.header_list, extra);
    if (next == nullptr) return false;
    t.header_list = next;
  }
  set(CURLOPT_HTTPHEADER, t.header_list);
  return ok;
}

// ---- public face ---------------------------------------------------------------------------

std::expected<std::shared_ptr<Transport>, std::string> Transport::create(asio::io_context& io,
                                                                        TransportSettings settings) {
  global_init();
  auto impl = std::make_shared<Impl>(io, std::move(settings));
  auto roots = load_roots(impl->settings.roots_pem);
  if (!roots) return std::unexpected(roots.error());
  impl->roots = std::move(*roots);
  impl->proxy_http = std::string(impl->settings.proxies.for_scheme("http"));
  impl->proxy_https = std::string(impl->settings.proxies.for_scheme("https"));
  impl->no_proxy = impl->settings.proxies.no_proxy;
  if (!impl->open_multi()) return std::unexpected("cannot create the curl multi handle");
  return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

Transport::~Transport() = default;

std::uint64_t Transport::connections_opened() const noexcept {
  return impl_->connections.load(std::memory_order_relaxed);
}

namespace {

// Plain pointers: the calling coroutine keeps the transfer (and through it the
// transport) alive until the operation completes.
struct InitiateSend {
  Transport::Impl* impl_raw;
  std::shared_ptr<Transfer>* t_raw;

  template <class Handler>
  void operator()(Handler&& handler) {
    std::shared_ptr<Transport::Impl> impl = impl_raw->shared_from_this();
    const std::shared_ptr<Transfer>& t = *t_raw;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler, impl->strand);
    // The result is handed over on the caller's executor, where its cancellation
    // slot is also emitted, so clearing the slot there never races with an emit.
    t->complete = [h = std::move(handler), ex, slot](AttemptResult r) mutable {
      asio::post(ex, [h = std::move(h), slot, r = std::move(r)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)(std::move(r));
      });
    };
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Transfer>(t), impl = impl](asio::cancellation_type) {
        if (auto tr = weak.lock()) asio::post(impl->strand, [impl, tr] { impl->abort(tr); });
      });
    }
    asio::post(impl->strand, [impl = impl, t = t] { impl->start(t); });
  }
};

}  // namespace

namespace {

TransportError setup_failure(const Transfer& t) {
  TransportError e;
  e.kind = TransportErrorKind::Builder;
  e.url = t.request.url;
  e.detail = "cannot configure the transfer";
  return e;
}

// The frame owns the transfer until the attempt completes or is abandoned.
asio::awaitable<AttemptResult> run_transfer(std::shared_ptr<Transfer> t, bool configured) {
  AttemptResult result;
  if (!configured) {
    result = std::unexpected(setup_failure(*t));
  } else {
    auto op = asio::async_initiate<decltype(asio::use_awaitable), void(AttemptResult)>(
        InitiateSend{t->owner.get(), &t}, asio::use_awaitable);
    result = co_await std::move(op);
  }
  co_return result;
}

}  // namespace

asio::awaitable<AttemptResult> Transport::send(RawRequest request) {
  auto t = std::make_shared<Transfer>();
  t->owner = impl_;
  t->request = std::move(request);
  t->easy = curl_easy_init();
  const bool configured = t->easy != nullptr && impl_->configure(*t);
  if (!configured && t->easy != nullptr) {
    curl_easy_cleanup(std::exchange(t->easy, nullptr));
    curl_slist_free_all(std::exchange(t->header_list, nullptr));
  }
  return run_transfer(std::move(t), configured);
}

}  // namespace qv::http
