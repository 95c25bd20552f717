// The curl<->Asio glue: curl's sockets watched through descriptors that never own
// them, its single timeout on one steady timer, and the multi handle's life (start,
// abort, completion, the idle pool). Everything here runs on the transport's strand.
#include <utility>

#include "http/transport_internal.hpp"

namespace qv::http {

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

}  // namespace qv::http
