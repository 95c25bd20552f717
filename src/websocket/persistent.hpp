#pragma once
// A persistent connection: a read stream that outlives its connections. When the
// current connection ends (Close, read error, end of stream, stream timer) the
// pending request for the next item reconnects, waiting 1, 2, 4 ... 60 seconds
// between failed attempts (the delay is never set back), and then yields a
// reconnect marker. A connection that ended within `min_lifetime` of its handshake
// is a failed attempt too. Nothing is dialled while nobody asks for an item.
//
// The conn map holds the current queue sender of every live persistent
// connection under its conn_id. An entry is removed when its persistent stream is
// released, so a process that opens and drops connections for weeks stays flat.
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include "websocket/connection.hpp"

namespace qv::ws {

class ConnMap {
 public:
  // The next conn_id: 1, 2, 3 ... for the life of the process.
  std::uint64_t next_id() noexcept { return counter_.fetch_add(1, std::memory_order_relaxed) + 1; }
  void put(std::uint64_t id, QueueSender sender);
  std::optional<QueueSender> get(std::uint64_t id) const;
  void erase(std::uint64_t id);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, QueueSender> map_;
  std::atomic<std::uint64_t> counter_{0};
};

// The process-wide conn map (never destroyed).
ConnMap& conn_map();

using MakeRequest = std::function<boost::asio::awaitable<std::expected<HandshakeRequest, WebsocketError>>()>;
using RequestSource = std::variant<HandshakeRequest, MakeRequest>;

struct ReconnectMarker {};
using PersistItem = std::variant<ProtocolMessage, ReconnectMarker>;

struct PersistOptions {
  ConnectOptions connect;
  std::chrono::nanoseconds backoff_unit = std::chrono::seconds(1);  // one "second" of backoff
  std::uint64_t max_backoff = 60;
  // A connection that ends sooner than this after its handshake counts as a failed
  // attempt: the backoff runs before the next dial, so a server that accepts and
  // drops at once is not hammered.
  std::chrono::nanoseconds min_lifetime = std::chrono::seconds(1);
};

class PersistentStream {
 public:
  PersistentStream(RequestSource source, std::chrono::nanoseconds heartbeat_interval, Callback on_connected,
                   Callback on_heartbeat, std::uint64_t conn_id, Connected first, PersistOptions options);
  ~PersistentStream();
  PersistentStream(const PersistentStream&) = delete;
  PersistentStream& operator=(const PersistentStream&) = delete;

  // A message that is already there and needs no reconnect; nothing otherwise.
  std::optional<ProtocolMessage> try_next_message();
  // The next item; never ends. One consumer at a time.
  boost::asio::awaitable<PersistItem> next();

  // Waiting without a coroutine (see ReadStream): `park` and `poll` work on the
  // current connection; a Close, the end or the stream timer leave the stream
  // needing a reconnect, which `reconnect_now` performs (in a task, as nothing of
  // the stream may be touched meanwhile). `park` is false when a message is
  // ready or a reconnect is due.
  using Clock = ReadStream::Clock;
  bool park(std::shared_ptr<Waker> w, Clock::time_point started);
  void unpark() noexcept { stream_.unpark(); }
  std::optional<ProtocolMessage> poll(Clock::time_point started, Clock::time_point now);
  [[nodiscard]] bool needs_reconnect() const noexcept { return needs_reconnect_; }
  boost::asio::awaitable<void> reconnect_now();

  // Ends the current connection with a closing handshake (see close_gracefully).
  // Nothing else may use the stream meanwhile, nor reconnect it afterwards.
  boost::asio::awaitable<void> close(std::chrono::nanoseconds limit);

  [[nodiscard]] std::uint64_t conn_id() const noexcept { return conn_id_; }
  [[nodiscard]] std::uint64_t backoff() const noexcept { return backoff_; }

 private:
  boost::asio::awaitable<std::expected<HandshakeRequest, WebsocketError>> obtain_request();
  boost::asio::awaitable<void> backoff_wait();
  boost::asio::awaitable<void> reconnect();
  void mark_ended() noexcept;

  RequestSource source_;
  std::chrono::nanoseconds interval_;
  Callback on_connected_;
  Callback on_heartbeat_;
  std::uint64_t conn_id_;
  std::uint64_t backoff_ = 1;
  ReadStream stream_;
  QueueSender sender_;
  PersistOptions options_;
  bool needs_reconnect_ = false;
  bool short_lived_ = false;  // the ended connection counts as a failed attempt
  std::chrono::steady_clock::time_point established_;
};

// Opens a persistent connection: the first request, the first connect (its
// failure is returned at once, without retry), a fresh conn_id registered in the
// conn map, and the stream with the queue sender read back from the map.
struct Persistent {
  QueueSender sender;
  std::shared_ptr<PersistentStream> stream;
};
boost::asio::awaitable<std::expected<Persistent, WebsocketError>> open_persistent(
    RequestSource source, std::chrono::nanoseconds heartbeat_interval, Callback on_connected, Callback on_heartbeat,
    PersistOptions options = {});

inline constexpr std::string_view kConnMapMissing =
    "Failed to retrieve websocket sender with conn_id (conn_id does not exist in conn map)";

}  // namespace qv::ws
