// The transport's public face: building one (roots, proxies, multi handle), and
// one attempt as an Asio asynchronous operation completing on the caller's executor.
#include "http/transport.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <utility>

#include "http/transport_internal.hpp"

namespace qv::http {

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

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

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
    auto op = asio::async_initiate<decltype(asio::use_awaitable), void(AttemptResult)>(InitiateSend{t->owner.get(), &t},
                                                                                       asio::use_awaitable);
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
