#pragma once
// One WebSocket connection: `connect` dials, runs `on_connected`, starts the
// detached sender task (exit signal, heartbeat loop, writer) and returns the read
// stream together with a queue sender of the connection's outgoing queue.
//
// Inside, a reader coroutine on the connection's strand reads ahead into a bounded
// inbox (control frames arrive through the protocol layer's control callback and
// join the inbox in arrival order). The read stream takes from that inbox; when
// the inbox is full the reader stops reading and TCP pushes back on the peer, so a
// slow consumer holds memory flat. The protocol layer answers every ping with a
// pong of the same payload while it reads.
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "websocket/error.hpp"
#include "websocket/message.hpp"
#include "websocket/queue.hpp"
#include "websocket/uri.hpp"

namespace qv::ws {

// `on_connected` and `on_heartbeat`: each call gets a fresh copy of the queue sender.
using Callback = std::function<boost::asio::awaitable<std::expected<void, WebsocketError>>(QueueSender)>;

// Live figures of a connection, or of all the connections of a persistent stream.
// The reader writes them as messages arrive; anyone may read them, lock-free.
// Times are steady-clock ticks since its epoch; 0 means none.
struct LiveStats {
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> reconnects{0};
  std::atomic<std::int64_t> last_message{0};
  std::atomic<std::int64_t> connected_since{0};  // the current connection's handshake

  static std::int64_t ticks(std::chrono::steady_clock::time_point t) noexcept {
    return static_cast<std::int64_t>(t.time_since_epoch().count());
  }
};

struct ConnectOptions {
  std::chrono::nanoseconds stream_timeout = std::chrono::seconds(45);
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(30);
  // Bounds every closing handshake: waiting for the peer's Close and for it to
  // close TCP. A silent peer ends the stream after this, not after the stream timer.
  std::chrono::nanoseconds close_timeout = std::chrono::seconds(5);
  std::size_t inbox_capacity = 256;          // messages read ahead of the consumer
  std::size_t max_message_size = 64u << 20;  // bytes
  std::shared_ptr<LiveStats> stats;          // optional
};

namespace detail {
struct ReadState;
struct ReadEnd {};  // the protocol layer reported the connection closed
struct ReadFailure {
  std::string text;
};  // a read error, with the protocol layer's text
using InboxItem = std::variant<ProtocolMessage, ReadEnd, ReadFailure>;
}  // namespace detail

// A consumer that waits without a coroutine (an event loop's thread, say). `wake`
// is called at most once per `park`, from whichever thread made the step ready;
// it must not block.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake() noexcept = 0;
};

// The messages of one connection. Driven by one consumer at a time.
class ReadStream {
 public:
  using Clock = std::chrono::steady_clock;

  ReadStream() noexcept;
  ReadStream(ReadStream&&) noexcept;
  ReadStream& operator=(ReadStream&&) noexcept;
  ~ReadStream();

  // One step that completes without waiting: nullopt when nothing has arrived yet;
  // otherwise the step's result (a message, or nullopt for the end).
  std::optional<std::optional<ProtocolMessage>> try_next();
  // One step: the next message, or nullopt at the end (after 45 s of silence,
  // a read error or the close of the connection). After the end it keeps
  // answering nullopt. Runs on a strand (qv::rt::is_strand), as does
  // close_gracefully: both race a wait against a timer.
  boost::asio::awaitable<std::optional<ProtocolMessage>> next();
  [[nodiscard]] bool ended() const noexcept { return state_ == nullptr; }

  // Waiting without a coroutine, for a request that began at `started` (its
  // stream timer counts from there). `park` leaves `w` to be woken once, when an
  // item arrives, the connection ends or the timer runs out; it returns false
  // instead (and parks nothing) when a step is ready now. Then `poll` takes the
  // step: a message, the end (also when the timer ran out by `now`), or nothing
  // yet. `unpark` withdraws a waker that is no longer wanted; no item is lost
  // either way, as items stay in the inbox until polled.
  bool park(std::shared_ptr<Waker> w, Clock::time_point started);
  void unpark() noexcept;
  std::optional<std::optional<ProtocolMessage>> poll(Clock::time_point started, Clock::time_point now);

  explicit ReadStream(std::unique_ptr<detail::ReadState> s) noexcept;

 private:
  std::optional<ProtocolMessage> finish(detail::InboxItem&& item);
  void end() noexcept;
  std::unique_ptr<detail::ReadState> state_;
};

struct Connected {
  ReadStream stream;
  QueueSender sender;
  std::chrono::steady_clock::time_point established;  // when the handshake completed
};

// Throws operation_aborted when the calling task has been cancelled: operations
// that report errors as values would otherwise let a cancelled task carry on.
boost::asio::awaitable<void> throw_if_cancelled();

// Our side of a closing handshake, for a consumer that is done with a connection:
// a Close with code 1000 goes out behind what is already queued, and the stream
// is read on (its messages dropped) until it ends, for at most `limit` in all.
// Then the stream is released, which closes the socket, and the queue refuses
// every later send. An ended stream is only released.
boost::asio::awaitable<void> close_gracefully(ReadStream& stream, const QueueSender& sender,
                                              std::chrono::nanoseconds limit);

// `heartbeat_interval` must be positive.
boost::asio::awaitable<std::expected<Connected, WebsocketError>> connect(HandshakeRequest request,
                                                                         std::chrono::nanoseconds heartbeat_interval,
                                                                         Callback on_connected, Callback on_heartbeat,
                                                                         ConnectOptions options = {});

}  // namespace qv::ws
