// The settings of one easy handle: protocols, timeouts, keep-alive, trust, proxies,
// method, body and headers. Kept together so that every curl default the client
// overrides is seen in one place.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "core/strcat.hpp"
#include "http/transport_internal.hpp"

namespace qv::http {

namespace {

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

}  // namespace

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

}  // namespace qv::http
