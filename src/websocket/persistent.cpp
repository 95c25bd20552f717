/*
 * Keeps one logical WebSocket stream alive across connections and records its current sender in a
 * process-wide map keyed by id. A Close or the end of the stream sets needs_reconnect_. A
 * connection that ended before min_lifetime also sets short_lived_, which makes the next reconnect
 * wait one backoff first. reconnect retries with a doubling backoff until connect succeeds, then
 * swaps in the new stream and sender and updates the map entry.
 */
#include "websocket/persistent.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "websocket/log_target.hpp"

namespace qv::ws {

namespace asio = boost::asio;

void ConnMap::put(std::uint64_t id, QueueSender sender) {
  // The displaced sender is moved into `old`, which outlives the lock's scope, so it is destroyed
  // only after the mutex is released.
  QueueSender old;
  {
    std::lock_guard lk(mu_);
    auto& slot = map_[id];
    old = std::move(slot);
    slot = std::move(sender);
  }
}

std::optional<QueueSender> ConnMap::get(std::uint64_t id) const {
  std::lock_guard lk(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  // Returns a copy, so the caller keeps its sender even if the entry is later replaced or erased.
  return it->second;
}

void ConnMap::erase(std::uint64_t id) {
  // Declared before the lock, so it is destroyed after the lock is released, as in put.
  QueueSender old;
  std::lock_guard lk(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return;
  old = std::move(it->second);
  map_.erase(it);
}

std::size_t ConnMap::size() const {
  std::lock_guard lk(mu_);
  return map_.size();
}

ConnMap& conn_map() {
  static ConnMap* map = new ConnMap();  // leaked on purpose: workers may use it at exit
  return *map;
}

PersistentStream::PersistentStream(RequestSource source, std::chrono::nanoseconds heartbeat_interval,
                                   Callback on_connected, Callback on_heartbeat, std::uint64_t conn_id, Connected first,
                                   PersistOptions options)
    : source_(std::move(source)),
      interval_(heartbeat_interval),
      on_connected_(std::move(on_connected)),
      on_heartbeat_(std::move(on_heartbeat)),
      conn_id_(conn_id),
      stream_(std::move(first.stream)),
      sender_(std::move(first.sender)),
      options_(std::move(options)),
      established_(first.established) {}

PersistentStream::~PersistentStream() { conn_map().erase(conn_id_); }

std::optional<ProtocolMessage> PersistentStream::try_next_message() {
  // An ended stream takes no step until a reconnect clears the flag. A nullopt here therefore
  // means either nothing has arrived yet or a reconnect is due.
  if (needs_reconnect_) return std::nullopt;
  auto step = stream_.try_next();
  if (!step) return std::nullopt;
  if (*step && !std::holds_alternative<Close>(**step)) return std::move(**step);
  mark_ended();  // a Close or the end: the next request reconnects
  return std::nullopt;
}

void PersistentStream::mark_ended() noexcept {
  needs_reconnect_ = true;
  // With a min_lifetime of 10 s, a connection that ends 3 s after its handshake counts as
  // short-lived, and the next reconnect sleeps one backoff first.
  short_lived_ = std::chrono::steady_clock::now() - established_ < options_.min_lifetime;
}

bool PersistentStream::park(std::shared_ptr<Waker> w, Clock::time_point started) {
  if (needs_reconnect_) return false;
  return stream_.park(std::move(w), started);
}

std::optional<ProtocolMessage> PersistentStream::poll(Clock::time_point started, Clock::time_point now) {
  if (needs_reconnect_) return std::nullopt;
  auto step = stream_.poll(started, now);
  if (!step) return std::nullopt;
  if (*step && !std::holds_alternative<Close>(**step)) return std::move(**step);
  mark_ended();
  return std::nullopt;
}

asio::awaitable<void> PersistentStream::reconnect_now() {
  co_await reconnect();
  needs_reconnect_ = false;
}

asio::awaitable<void> PersistentStream::close(std::chrono::nanoseconds limit) {
  co_await close_gracefully(stream_, sender_, limit);
  // Clearing both flags keeps a later step from reconnecting or backing off on a stream that was
  // closed this way.
  needs_reconnect_ = false;
  short_lived_ = false;
}

asio::awaitable<PersistItem> PersistentStream::next() {
  // The flag may already be set by try_next_message, poll or an earlier cancelled call; in that
  // case the read is skipped.
  if (!needs_reconnect_) {
    auto m = co_await stream_.next();
    if (m && !std::holds_alternative<Close>(*m)) co_return PersistItem{std::move(*m)};
    mark_ended();
  }
  // A cancelled request leaves `needs_reconnect_` set: the next one carries on.
  co_await reconnect();
  needs_reconnect_ = false;
  co_return PersistItem{ReconnectMarker{}};
}

asio::awaitable<std::expected<HandshakeRequest, WebsocketError>> PersistentStream::obtain_request() {
  // A fixed request is copied on every attempt, while a MakeRequest is called anew each time.
  if (auto* fixed = std::get_if<HandshakeRequest>(&source_)) co_return *fixed;
  const MakeRequest& make = std::get<MakeRequest>(source_);
  auto made = co_await make();
  co_return made;
}

asio::awaitable<void> PersistentStream::backoff_wait() {
  QV_WARN(kLog, "Try again in ", backoff_, " second");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Waits backoff_unit times backoff_, then doubles backoff_ up to max_backoff. With backoff_ at 3
  // and max_backoff at 8, the waits run 3, 6, 8, 8 units. A cancelled wait throws before the
  // doubling, leaving backoff_ unchanged.
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.backoff_unit) *
                      static_cast<long>(backoff_));
  co_await timer.async_wait(asio::use_awaitable);
  backoff_ = std::min<std::uint64_t>(backoff_ * 2, options_.max_backoff);
}

asio::awaitable<void> PersistentStream::reconnect() {
  if (short_lived_) {
    co_await backoff_wait();  // a cancelled wait is run again by the next request
    short_lived_ = false;
  }
  for (;;) {
    auto request = co_await obtain_request();
    if (!request) {
      // A failure caused by cancellation throws instead of being logged and retried.
      co_await throw_if_cancelled();
      QV_ERROR(kLog, "Failed to build reconnect request: ", request.error().display());
      co_await backoff_wait();
      continue;
    }
    const std::string uri = redact_password(request->uri);  // for the log lines only
    QV_WARN(kLog, "Reconnecting to ", uri, "...");
    HandshakeRequest attempt = std::move(*request);
    auto c = co_await connect(std::move(attempt), interval_, on_connected_, on_heartbeat_, options_.connect);
    if (!c) {
      co_await throw_if_cancelled();  // an abandoned request is not a failed attempt
      QV_ERROR(kLog, "Failed to reconnect: ", c.error().display());
      co_await backoff_wait();
      continue;
    }
    QV_WARN(kLog, "Reconnected to ", uri, "...");
    // The old stream and sender are released before the new ones are installed, so the old socket
    // closes first.
    stream_ = ReadStream();
    sender_ = QueueSender();
    stream_ = std::move(c->stream);
    sender_ = std::move(c->sender);
    // Later lookups of this id now get the new connection's sender.
    conn_map().put(conn_id_, sender_);
    established_ = c->established;
    if (options_.connect.stats) options_.connect.stats->reconnects.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
}

asio::awaitable<std::expected<Persistent, WebsocketError>> open_persistent(RequestSource source,
                                                                           std::chrono::nanoseconds heartbeat_interval,
                                                                           Callback on_connected, Callback on_heartbeat,
                                                                           PersistOptions options) {
  std::expected<HandshakeRequest, WebsocketError> first_request;
  if (const auto* fixed = std::get_if<HandshakeRequest>(&source)) {
    first_request = *fixed;
  } else {
    const MakeRequest& make = std::get<MakeRequest>(source);
    first_request = co_await make();
  }
  if (!first_request) co_return std::unexpected(std::move(first_request.error()));
  HandshakeRequest request = std::move(*first_request);
  auto first = co_await connect(std::move(request), heartbeat_interval, on_connected, on_heartbeat, options.connect);
  if (!first) co_return std::unexpected(std::move(first.error()));
  // An id is taken only after a successful connect, so a failed first attempt registers nothing.
  const std::uint64_t id = conn_map().next_id();
  conn_map().put(id, first->sender);
  auto stream = std::make_shared<PersistentStream>(std::move(source), heartbeat_interval, std::move(on_connected),
                                                   std::move(on_heartbeat), id, std::move(*first), std::move(options));
  // The returned sender is read back from the map; if the entry is absent, the call fails with
  // kConnMapMissing.
  auto sender = conn_map().get(id);
  if (!sender) co_return std::unexpected(WebsocketError::unknown(std::string(kConnMapMissing)));
  co_return Persistent{std::move(*sender), std::move(stream)};
}

}  // namespace qv::ws
