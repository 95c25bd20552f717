#include "websocket/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>

#include "core/fault.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/runtime.hpp"
#include "core/strcat.hpp"
#include "websocket/log_target.hpp"
#include "websocket/tls_roots.hpp"

namespace qv::ws {

constinit qv::log::Target kLog{"quillvane_websocket"};

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;
using detail::InboxItem;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxPendingControl = 4096;

using Strand = qv::rt::Strand;
// The socket and the reader are typed on the strand itself: a type-erased executor
// costs a copy and an allocation per handler on the per-message path.
//
// A type of its own so that the closing handshake's teardown below is found for
// it: the protocol layer's teardown waits for the peer to close TCP, and a peer
// that never does would hold the read (and the stream) for good.
class Socket : public asio::basic_stream_socket<tcp, Strand> {
 public:
  using Base = asio::basic_stream_socket<tcp, Strand>;
  explicit Socket(const Strand& s) : Base(s) {}

  std::chrono::steady_clock::duration close_timeout = std::chrono::seconds(5);
  // The closing handshake reached its teardown: the peer's Close (if any) has been read.
  bool teardown_started = false;
  std::function<void()> on_teardown;  // told at that moment, on the strand
};

struct TeardownDeadline {
  explicit TeardownDeadline(const Strand& s) : timer(s) {}
  asio::steady_timer timer;
  bool done = false;
  bool timed_out = false;
};

// Runs `start(handler)` (a teardown) bounded by the socket's close timeout. When
// the time is up the socket is closed and the teardown counts as finished, so the
// operation that waited on it reports its own result (a received Close, a
// protocol error). Timer and teardown both complete on the socket's strand.
template <class Start, class Handler>
void bounded_teardown(Socket& lowest, Start start, Handler&& handler) {
  auto deadline = std::make_shared<TeardownDeadline>(lowest.get_executor());
  deadline->timer.expires_after(lowest.close_timeout);
  deadline->timer.async_wait([deadline, &lowest](error_code ec) {
    if (ec || deadline->done) return;  // `lowest` is only touched while the teardown runs
    deadline->timed_out = true;
    error_code ignored;
    lowest.close(ignored);
  });
  start([deadline, h = std::forward<Handler>(handler)](error_code ec) mutable {
    deadline->done = true;
    deadline->timer.cancel();
    if (deadline->timed_out) ec = {};
    std::move(h)(ec);
  });
}

template <class Handler>
void async_teardown(beast::role_type role, Socket& s, Handler&& handler) {
  if (!s.teardown_started && s.on_teardown) s.on_teardown();
  s.teardown_started = true;
  bounded_teardown(
      s,
      [&s, role](auto wrapped) {
        beast::websocket::async_teardown(role, static_cast<Socket::Base&>(s), std::move(wrapped));
      },
      std::forward<Handler>(handler));
}

template <class Handler>
void async_teardown(beast::role_type role, asio::ssl::stream<Socket>& s, Handler&& handler) {
  if (!s.next_layer().teardown_started && s.next_layer().on_teardown) s.next_layer().on_teardown();
  s.next_layer().teardown_started = true;
  bounded_teardown(
      s.next_layer(), [&s, role](auto wrapped) { beast::async_teardown(role, s, std::move(wrapped)); },
      std::forward<Handler>(handler));
}

using Signal = asio::experimental::concurrent_channel<void(error_code)>;

// The read-ahead buffer between the reader (one producer, on the connection's
// strand) and the read stream (one consumer at a time, any thread).
//
// Wake-ups are the expensive part, so they are rationed: the consumer is woken
// only when it waits on an empty inbox (once per wait, however many items follow
// before it looks), and a reader that filled the inbox is woken only once the
// consumer has taken it down to half, not once per message.
//
// The lock is rationed too: the consumer takes everything buffered in one lock
// (into `taken_`, which only it touches) and pops from there without one, so a
// burst costs each side one lock, not one per message. What it holds still counts
// against the capacity (`held_`, published under the lock), so memory stays bounded
// by the capacity as before.
//
// A waiting consumer may carry a deadline, its stream timer. One timer per inbox
// watches it on the strand and is left running between waits: a later request
// only moves the deadline forward, so the timer, firing early, re-arms itself to
// the new deadline instead of being cancelled and re-armed from the consumer's
// thread for every request.
class Inbox : public std::enable_shared_from_this<Inbox> {
 public:
  using Clock = std::chrono::steady_clock;

  Inbox(Strand strand, std::size_t capacity)
      : capacity_(std::max<std::size_t>(capacity, 1)),
        low_(capacity_ / 2),
        strand_(strand),
        room_(strand, 1),
        timer_(strand) {}

  // False once closed: the reader stops.
  enum class Push { Ok, Full, Closed };
  Push push(InboxItem&& item) {
    std::shared_ptr<Waker> w;
    Push out = Push::Ok;
    {
      std::lock_guard lk(mu_);
      if (closed_) return Push::Closed;
      items_.push_back(std::move(item));
      w = std::move(waiter_);
      if (items_.size() + held_ >= capacity_) {
        wait_for_consumer();
        out = Push::Full;
      }
    }
    if (w) w->wake();
    return out;
  }
  // After a Full push the reader asks for room: Ready once the consumer has taken
  // the inbox down to half, else Wait for a `room` signal and ask again.
  enum class Room { Ready, Wait, Closed };
  Room reserve_room() {
    std::lock_guard lk(mu_);
    if (closed_) return Room::Closed;
    if (items_.size() + held_ <= low_) return Room::Ready;
    wait_for_consumer();
    return Room::Wait;
  }
  Signal& room() noexcept { return room_; }

  // The consumer's side.
  std::optional<InboxItem> try_pop() {
    if (taken_.empty() && !refill()) return std::nullopt;
    std::optional<InboxItem> out(std::move(taken_.front()));
    taken_.pop_front();
    // A stale flag or count only brings the lock forward: the check under it is exact.
    if (producer_waiting_.load(std::memory_order_relaxed) &&
        taken_.size() + waiting_items_.load(std::memory_order_relaxed) <= low_) {
      std::lock_guard lk(mu_);
      held_ = taken_.size();
      give_room();
    }
    return out;
  }

  // Leaves `w` to be woken by the next push, the close or `deadline`; false (and
  // nothing parked) when something is there already. Replaces an earlier waker.
  bool park(std::shared_ptr<Waker> w, Clock::time_point deadline) {
    if (!taken_.empty()) return false;
    std::shared_ptr<Waker> old;
    {
      std::lock_guard lk(mu_);
      if (!items_.empty() || closed_) return false;
      old = std::move(waiter_);
      waiter_ = std::move(w);
      deadline_ = deadline;
    }
    if (deadline != Clock::time_point::max() && !timer_running_.exchange(true, std::memory_order_acq_rel)) {
      asio::post(strand_, [self = shared_from_this()] { self->check_deadline(); });
    }
    return true;
  }
  // Withdraws `w` if it is still parked (any waker when null).
  void unpark(const Waker* w = nullptr) noexcept {
    std::shared_ptr<Waker> old;
    std::lock_guard lk(mu_);
    if (w == nullptr || waiter_.get() == w) old = std::move(waiter_);
  }

  // On the strand.
  void close() {
    std::shared_ptr<Waker> w;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      items_.clear();
      room_.try_send(error_code{});
      w = std::move(waiter_);
    }
    timer_.cancel();
    if (w) w->wake();
  }

 private:
  // Under the lock, from the reader: it stops until `give_room` signals.
  void wait_for_consumer() {
    producer_waiting_.store(true, std::memory_order_relaxed);
    waiting_items_.store(items_.size(), std::memory_order_relaxed);
  }
  // Under the lock, from the consumer.
  void give_room() {
    waiting_items_.store(items_.size(), std::memory_order_relaxed);
    if (producer_waiting_.load(std::memory_order_relaxed) && items_.size() + held_ <= low_) {
      producer_waiting_.store(false, std::memory_order_relaxed);
      room_.try_send(error_code{});
    }
  }
  // The consumer, holding nothing, takes everything buffered. False when there is nothing.
  bool refill() {
    std::lock_guard lk(mu_);
    taken_.swap(items_);  // `items_` gets the consumer's empty deque, its blocks kept
    held_ = taken_.size();
    give_room();
    return !taken_.empty();
  }

  // On the strand: wakes a waiter whose deadline has passed, else sleeps until
  // the deadline, else (nobody waits) stops until the next park starts it.
  void check_deadline() {
    std::shared_ptr<Waker> w;
    Clock::time_point next;
    {
      std::lock_guard lk(mu_);
      if (closed_ || !waiter_ || deadline_ == Clock::time_point::max()) {
        timer_running_.store(false, std::memory_order_release);  // under the lock: a park sees it
        return;
      }
      if (Clock::now() >= deadline_) {
        w = std::move(waiter_);
        timer_running_.store(false, std::memory_order_release);
      } else {
        next = deadline_;
      }
    }
    if (w) {
      w->wake();
      return;
    }
    timer_.expires_at(next);
    timer_.async_wait(
        asio::bind_executor(strand_, [self = shared_from_this()](error_code) { self->check_deadline(); }));
  }

  std::mutex mu_;
  std::deque<InboxItem> items_;
  const std::size_t capacity_;
  const std::size_t low_;
  bool closed_ = false;
  std::deque<InboxItem> taken_;  // the consumer's alone: taken from `items_`, not yet popped
  std::size_t held_ = 0;         // taken_.size() as last published under the lock
  // Written under the lock; the consumer peeks at them without it after each pop.
  std::atomic<bool> producer_waiting_{false};
  std::atomic<std::size_t> waiting_items_{0};  // items_.size() when last looked at under the lock
  Strand strand_;
  std::shared_ptr<Waker> waiter_;  // the waiting consumer
  Clock::time_point deadline_ = Clock::time_point::max();
  std::atomic<bool> timer_running_{false};
  Signal room_;               // only the reader waits here, and it is never cancelled
  asio::steady_timer timer_;  // touched on the strand only
};

// A coroutine's wait on the inbox. Each wait gets a channel of its own: Asio 1.81
// leaves a buffered channel refusing every later try_send once its only waiting
// receiver was cancelled, which a cancelled or timed-out wait does all the time.
struct SignalWaker final : Waker {
  explicit SignalWaker(asio::io_context& io) : signal(io, 1) {}
  void wake() noexcept override { signal.try_send(error_code{}); }
  Signal signal;
};

using ExitChannel = asio::experimental::concurrent_channel<void(error_code)>;

// The part of a connection that does not depend on the transport.
class ConnectionBase : public std::enable_shared_from_this<ConnectionBase> {
 public:
  ConnectionBase(Strand s, std::size_t inbox_capacity) : strand(s), inbox(std::make_shared<Inbox>(s, inbox_capacity)) {}
  virtual ~ConnectionBase() = default;

  virtual void start_reader() = 0;
  virtual void start_sender(std::shared_ptr<ExitChannel> exit, std::chrono::nanoseconds interval, Callback on_heartbeat,
                            QueueSender heartbeat_sender, std::shared_ptr<QueueCore> queue) = 0;
  // Stops reading and closes the socket (without a closing handshake). Any thread.
  void stop() {
    asio::post(strand, [self = shared_from_this()] { self->stop_on_strand(); });
  }

  Strand strand;
  std::shared_ptr<Inbox> inbox;
  std::shared_ptr<void> keep_alive;  // what the transport refers to (the TLS context)
  std::shared_ptr<LiveStats> stats;  // may be null
  std::int64_t since = 0;            // this connection's mark in `stats`

  // On the strand, per received message: one clock read and a few relaxed stores.
  void note_received(std::size_t bytes) noexcept {
    if (!stats) return;
    stats->messages.fetch_add(1, std::memory_order_relaxed);
    stats->bytes.fetch_add(bytes, std::memory_order_relaxed);
    stats->last_message.store(LiveStats::ticks(std::chrono::steady_clock::now()), std::memory_order_relaxed);
  }
  // The connection is down. A persistent stream's next connection may have put
  // its own mark already: that one stays.
  void mark_down() noexcept {
    if (!stats || since == 0) return;
    std::int64_t mine = since;
    stats->connected_since.compare_exchange_strong(mine, 0, std::memory_order_relaxed);
  }

 protected:
  virtual void stop_on_strand() = 0;
};

// Ends the sender task's consumption of the outgoing queue whatever way the task
// leaves (return, cancellation, or destruction of its frame).
struct ConsumerGuard {
  std::shared_ptr<QueueCore> queue;
  ~ConsumerGuard() {
    if (queue) queue->consumer_gone();
  }
};

template <class Next>
class Connection final : public ConnectionBase {
 public:
  using Stream = websocket::stream<Next>;

  template <class... A>
  Connection(Strand s, std::size_t inbox_capacity, A&&... next_args)
      : ConnectionBase(std::move(s), inbox_capacity), ws(std::forward<A>(next_args)...) {}

  Stream ws;

  void install_control_callback() {
    // Our own closing handshake reads the peer's answer itself, without the
    // control callback; it is passed on as soon as the handshake reaches teardown.
    beast::get_lowest_layer(ws).on_teardown = [this] {
      if (!closing_by_us_ || close_seen_ || stopping_) return;
      close_seen_ = true;
      answer_from_teardown_ = true;
      note_received(ws.reason().reason.size() + (ws.reason().code != websocket::close_code::none ? 2 : 0));
      inbox->push(InboxItem{received_close()});
    };
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      switch (kind) {
        case websocket::frame_type::ping:
          note_received(payload.size());
          push_now(ProtocolMessage{Ping{std::string(payload)}});
          break;
        case websocket::frame_type::pong:
          note_received(payload.size());
          push_now(ProtocolMessage{Pong{std::string(payload)}});
          break;
        case websocket::frame_type::close:
          // The protocol layer passes the reason only; the code is 2 bytes more.
          note_received(payload.size() + (ws.reason().code != websocket::close_code::none ? 2 : 0));
          close_seen_ = true;
          push_now(received_close());
          break;
      }
    });
  }

  ProtocolMessage received_close() const {
    const websocket::close_reason& cr = ws.reason();
    Close c;
    if (cr.code != websocket::close_code::none)
      c.frame = CloseFrame{static_cast<std::uint16_t>(cr.code), std::string(cr.reason.data(), cr.reason.size())};
    return ProtocolMessage{std::move(c)};
  }

  void start_reader() override {
    asio::post(strand, [self = std::static_pointer_cast<Connection>(shared_from_this())]() mutable {
      Connection& c = *self;
      c.read_next(std::move(self));
    });
  }

  void start_sender(std::shared_ptr<ExitChannel> exit, std::chrono::nanoseconds interval, Callback on_heartbeat,
                    QueueSender heartbeat_sender, std::shared_ptr<QueueCore> queue) override {
    auto self = std::static_pointer_cast<Connection>(shared_from_this());
    asio::co_spawn(strand,
                   self->sender_task(self, std::move(exit), interval, std::move(on_heartbeat),
                                     std::move(heartbeat_sender), std::move(queue)),
                   [](std::exception_ptr) {});
  }

 private:
  void stop_on_strand() override {
    mark_down();
    stopping_ = true;
    inbox->close();  // wakes the reader if it waits for room
    error_code ec;
    beast::get_lowest_layer(ws).close(ec);
  }

  // From the control callback (on the strand, inside a read): keeps arrival order
  // with the data messages, which the reader pushes after draining `pending_`.
  void push_now(ProtocolMessage m) {
    if (stopping_) return;
    if (pending_.empty()) {
      InboxItem item{std::move(m)};
      if (inbox->push(std::move(item)) == Inbox::Push::Full) must_wait_ = true;
      return;
    }
    if (pending_.size() < kMaxPendingControl) pending_.emplace_back(std::move(m));
  }

  // The reader is a chain of plain completion handlers on the strand rather than
  // a coroutine: on the per-message path a coroutine resumption and its frame cost
  // more than the read itself. The chain's one strong reference is moved from
  // handler to handler, never copied: a copy per read is two atomic operations.
  using Self = std::shared_ptr<Connection>;
  void read_next(Self self) {
    if (stopping_) return;
    ws.async_read(buf_, [self = std::move(self)](error_code ec, std::size_t) mutable {
      Connection& c = *self;
      c.on_read(ec, std::move(self));
    });
  }

  // Queues what the control callback held back. False once the inbox is closed.
  bool flush_pending() {
    while (!pending_.empty()) {
      InboxItem item{std::move(pending_.front())};
      pending_.pop_front();
      switch (inbox->push(std::move(item))) {
        case Inbox::Push::Closed: return false;
        case Inbox::Push::Full: must_wait_ = true; break;
        case Inbox::Push::Ok: break;
      }
    }
    return true;
  }

  void on_read(error_code ec, Self self) {
    if (stopping_ || !flush_pending()) return;
    // Our own Close is in flight and its answer has not come through this read:
    // the closing handshake reads the answer itself and ends the stream.
    if (ec && closing_by_us_ && (!close_seen_ || answer_from_teardown_)) return;
    if (ec) {
      mark_down();
      // The peer's Close came through and only its TCP close is missing: the
      // closing handshake's time limit ends the stream like a completed one.
      const bool closed = ec == websocket::error::closed ||
                          (close_seen_ && (ec == beast::error::timeout || ec == asio::error::operation_aborted));
      InboxItem last = closed ? InboxItem{detail::ReadEnd{}} : InboxItem{detail::ReadFailure{protocol_error_text(ec)}};
      inbox->push(std::move(last));
      return;
    }
    std::string data = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    note_received(data.size());
    InboxItem item = ws.got_text() ? InboxItem{ProtocolMessage{Text{std::move(data)}}}
                                   : InboxItem{ProtocolMessage{Binary{std::move(data)}}};
    switch (inbox->push(std::move(item))) {
      case Inbox::Push::Closed: return;
      case Inbox::Push::Full: must_wait_ = true; break;
      case Inbox::Push::Ok: break;
    }
    if (must_wait_) {
      wait_for_room(std::move(self));
    } else {
      read_next(std::move(self));
    }
  }

  // A full inbox stops reading (and TCP pushes back) until the consumer made room.
  void wait_for_room(Self self) {
    switch (inbox->reserve_room()) {
      case Inbox::Room::Closed: return;
      case Inbox::Room::Ready:
        must_wait_ = false;
        read_next(std::move(self));
        return;
      case Inbox::Room::Wait:
        inbox->room().async_receive(asio::bind_executor(strand, [self = std::move(self)](error_code) mutable {
          Connection& c = *self;
          c.wait_for_room(std::move(self));
        }));
        return;
    }
  }

  // The text of a failed write, or nothing.
  asio::awaitable<std::optional<std::string>> write(ProtocolMessage& m) {
    static constexpr std::string_view kControlTooBig =
        "WebSocket protocol error: Control frame too big (payload must be 125 bytes or less)";
    // No pointers or references into `m` are held across a suspension: g++ 12
    // mis-handles some of those in coroutine frames.
    error_code ec;
    switch (m.index()) {
      case 0: {
        ws.text(true);
        auto r = co_await ws.async_write(
            asio::const_buffer(std::get<Text>(m).payload.data(), std::get<Text>(m).payload.size()), kTuple);
        ec = std::get<0>(r);
        break;
      }
      case 1: {
        ws.binary(true);
        auto r = co_await ws.async_write(
            asio::const_buffer(std::get<Binary>(m).payload.data(), std::get<Binary>(m).payload.size()), kTuple);
        ec = std::get<0>(r);
        break;
      }
      case 2: {
        const std::string& p = std::get<Ping>(m).payload;
        if (p.size() > websocket::ping_data::static_capacity) co_return std::string(kControlTooBig);
        websocket::ping_data data(p.data(), p.size());
        auto r = co_await ws.async_ping(data, kTuple);
        ec = std::get<0>(r);
        break;
      }
      case 3: {
        const std::string& p = std::get<Pong>(m).payload;
        if (p.size() > websocket::ping_data::static_capacity) co_return std::string(kControlTooBig);
        websocket::ping_data data(p.data(), p.size());
        auto r = co_await ws.async_pong(data, kTuple);
        ec = std::get<0>(r);
        break;
      }
      case 4: {
        websocket::close_reason cr;
        const auto& frame = std::get<Close>(m).frame;
        if (frame) {
          if (frame->reason.size() > websocket::reason_string::static_capacity) co_return std::string(kControlTooBig);
          cr.code = frame->code;
          cr.reason.assign(frame->reason.data(), frame->reason.size());
        }
        if (!ws.is_open()) co_return std::string("Trying to work with closed connection");
        closing_by_us_ = true;
        auto r = co_await ws.async_close(cr, kTuple);
        co_return close_answered(std::get<0>(r));
      }
      default: co_return std::string("WebSocket protocol error: raw frames cannot be sent");
    }
    if (ec) co_return protocol_error_text(ec);
    co_return std::nullopt;
  }

  // The queue is refused before the line is written: a send that follows the line
  // must fail, not wait in a queue that nobody will drain.
  // After our Close: the peer's answer goes to the read stream like any received
  // Close, followed by the end of the stream. When the pending read already
  // delivered the answer, that read ends the stream and our Close was sent.
  std::optional<std::string> close_answered(error_code ec) {
    if (answer_from_teardown_) {
      // A time-out after the answer was read belongs to the wait for the TCP close.
      if (!stopping_) inbox->push(InboxItem{detail::ReadEnd{}});
      return std::nullopt;
    }
    if (close_seen_) return std::nullopt;
    close_seen_ = true;
    if (!ec) {  // not expected: a successful closing handshake passes its teardown
      if (!stopping_) inbox->push(InboxItem{detail::ReadEnd{}});
      return std::nullopt;
    }
    const std::string text = protocol_error_text(ec);
    if (!stopping_) inbox->push(InboxItem{detail::ReadFailure{text}});
    return text;
  }

  asio::awaitable<void> exit_branch(std::shared_ptr<ExitChannel> exit, std::shared_ptr<QueueCore> queue) {
    co_await exit->async_receive(kTuple);
    queue->consumer_gone();
    QV_DEBUG(kLog, "Websocket sender task has been exited");
  }

  asio::awaitable<void> heartbeat_branch(std::chrono::nanoseconds interval, Callback on_heartbeat, QueueSender sender) {
    asio::steady_timer timer(strand);
    // A fixed schedule start + n * interval: a call that overruns is followed by
    // the ticks that fell due meanwhile, at once, until the schedule is caught up.
    auto due = std::chrono::steady_clock::now();
    for (;;) {
      due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
      timer.expires_at(due);
      co_await timer.async_wait(kTuple);
      auto r = co_await on_heartbeat(sender);
      if (r) {
        QV_DEBUG(kLog, "succesfully completed heartbeat");
      } else {
        QV_ERROR(kLog, "failed to execute on_heartbeat: ", r.error().display());
      }
    }
  }

  asio::awaitable<void> writer_branch(std::shared_ptr<QueueCore> queue) {
    for (;;) {
      auto got = co_await queue->channel.async_receive(kTuple);
      if (std::get<0>(got)) {
        // Cancelled because another branch ended the task: not worth a line.
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
        queue->consumer_gone();
        QV_ERROR(kLog, "Websocket sender task exited unexpectedly");
        co_return;
      }
      std::optional<std::string> err = co_await write(std::get<1>(got));
      if (err) {
        QV_ERROR(kLog, "Failed to send websocket message: ", *err);
      } else {
        QV_DEBUG(kLog, "Sent websocket message successfully");
      }
    }
  }

  asio::awaitable<void> sender_task(std::shared_ptr<Connection> self, std::shared_ptr<ExitChannel> exit,
                                    std::chrono::nanoseconds interval, Callback on_heartbeat,
                                    QueueSender heartbeat_sender, std::shared_ptr<QueueCore> queue) {
    (void)self;
    ConsumerGuard guard{queue};
    co_await (exit_branch(std::move(exit), queue) ||
              heartbeat_branch(interval, std::move(on_heartbeat), std::move(heartbeat_sender)) || writer_branch(queue));
  }

  bool stopping_ = false;
  bool closing_by_us_ = false;         // a Close of ours has been handed to the protocol layer
  bool close_seen_ = false;            // the peer's Close has been delivered to the inbox
  bool answer_from_teardown_ = false;  // ... by our closing handshake, not by the reader
  bool must_wait_ = false;             // the inbox is full: wait for room before reading on
  beast::flat_buffer buf_;
  std::deque<ProtocolMessage> pending_;
};

using PlainConnection = Connection<Socket>;
using TlsConnection = Connection<asio::ssl::stream<Socket>>;

template <class C>
asio::awaitable<std::expected<void, WebsocketError>> upgrade(C& c, const HandshakeRequest& req,
                                                             const ConnectOptions& opts) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts.handshake_timeout);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  c.ws.set_option(t);
  c.ws.read_message_max(opts.max_message_size);
  c.ws.auto_fragment(false);
  HeaderList headers = req.headers;
  c.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
    r.erase(beast::http::field::user_agent);
    // A caller's header replaces the handshake's own one of that name (Host, say);
    // every caller header is kept, repeated names included.
    for (const auto& [name, value] : headers) r.erase(name);
    for (const auto& [name, value] : headers) r.insert(name, value);
  }));
  websocket::response_type res;
  auto hs = co_await c.ws.async_handshake(res, req.host_header, req.target, kTuple);
  const error_code ec = std::get<0>(hs);
  if (ec == websocket::error::upgrade_declined) {
    co_return std::unexpected(WebsocketError::connect_failed(
        str_cat("HTTP error: ", res.result_int(), " ", std::string(beast::http::obsolete_reason(res.result())))));
  }
  if (ec) co_return std::unexpected(WebsocketError::connect_failed(protocol_error_text(ec)));
  // From now on the protocol layer's handshake limit applies to the closing
  // handshake of a Close we send (waiting for the peer's answer).
  t.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts.close_timeout);
  c.ws.set_option(t);
  c.install_control_callback();
  co_return std::expected<void, WebsocketError>{};
}

asio::awaitable<std::expected<std::shared_ptr<ConnectionBase>, WebsocketError>> dial(const HandshakeRequest& req,
                                                                                     const ConnectOptions& opts) {
  auto fail = [](const error_code& ec, std::string note = {}) {
    WebsocketError e = WebsocketError::connect_failed(protocol_error_text(ec));
    e.note = std::move(note);
    return std::unexpected(std::move(e));
  };
  auto os_cause = [&req](std::string_view what, const error_code& ec) {
    return str_cat(what, " ", req.host, ":", req.port, ": ", ec.message(), " (", ec.category().name(), " error ",
                   ec.value(), ")");
  };
  Strand strand = asio::make_strand(qv::rt::runtime());
  tcp::resolver resolver(strand);
  auto resolved = co_await resolver.async_resolve(req.host, std::to_string(req.port), kTuple);
  if (std::get<0>(resolved)) co_return fail(std::get<0>(resolved), os_cause("resolving", std::get<0>(resolved)));
  Socket socket(strand);
  socket.close_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts.close_timeout);
  auto connected = co_await asio::async_connect(socket, std::get<1>(resolved), kTuple);
  if (std::get<0>(connected)) co_return fail(std::get<0>(connected), os_cause("connecting to", std::get<0>(connected)));
  error_code nd;
  socket.set_option(tcp::no_delay(true), nd);

  if (!req.secure) {
    auto c = std::make_shared<PlainConnection>(strand, opts.inbox_capacity, std::move(socket));
    auto up = co_await upgrade(*c, req, opts);
    if (!up) co_return std::unexpected(up.error());
    co_return std::shared_ptr<ConnectionBase>(std::move(c));
  }

  init_openssl();
  // The context is shared by the stream (which keeps an SSL* made from it) and
  // freed with the connection.
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  auto roots = load_native_roots(ctx->native_handle());
  if (!roots) co_return std::unexpected(WebsocketError::connect_failed(str_cat("IO error: ", roots.error())));
  ctx->set_verify_mode(asio::ssl::verify_peer);
  auto c = std::make_shared<TlsConnection>(strand, opts.inbox_capacity, std::move(socket), *ctx);
  SSL* ssl = c->ws.next_layer().native_handle();
  error_code aec;
  asio::ip::make_address(req.host, aec);
  if (aec) {
    SSL_set_tlsext_host_name(ssl, req.host.c_str());
    SSL_set1_host(ssl, req.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), req.host.c_str());
  }
  auto tls = co_await c->ws.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
  if (std::get<0>(tls)) {
    const long verify = SSL_get_verify_result(ssl);
    std::string note;
    if (verify != X509_V_OK)
      note = str_cat("certificate verification for ", req.host, " failed: ", X509_verify_cert_error_string(verify),
                     " (X509 error ", verify, ")");
    co_return fail(std::get<0>(tls), std::move(note));
  }
  auto up = co_await upgrade(*c, req, opts);
  if (!up) co_return std::unexpected(up.error());
  c->keep_alive = std::move(ctx);
  co_return std::shared_ptr<ConnectionBase>(std::move(c));
}

}  // namespace

namespace detail {
struct ReadState {
  std::shared_ptr<ConnectionBase> conn;
  std::shared_ptr<Inbox> inbox;
  std::shared_ptr<ExitChannel> exit;
  std::chrono::nanoseconds timeout;
  ~ReadState() {
    exit->close();
    conn->stop();
  }
};
}  // namespace detail

ReadStream::ReadStream() noexcept = default;
ReadStream::ReadStream(ReadStream&&) noexcept = default;
ReadStream& ReadStream::operator=(ReadStream&&) noexcept = default;
ReadStream::~ReadStream() = default;
ReadStream::ReadStream(std::unique_ptr<detail::ReadState> s) noexcept : state_(std::move(s)) {}

void ReadStream::end() noexcept { state_.reset(); }

std::optional<ProtocolMessage> ReadStream::finish(InboxItem&& item) {
  auto signal_exit = [this] { state_->exit->try_send(error_code{}); };
  if (auto* m = std::get_if<ProtocolMessage>(&item)) {
    switch (m->index()) {
      case 0: QV_DEBUG(kLog, "Received TEXT frame"); break;
      case 1: QV_DEBUG(kLog, "Received BINARY frame"); break;
      case 2:
        QV_DEBUG(kLog, "Received PING frame: ", utf8_lossy(std::get<Ping>(*m).payload));
        // The protocol layer has already answered with the same payload.
        QV_DEBUG(kLog, "Responded with an empty PONG frame");
        break;
      case 3: QV_DEBUG(kLog, "Received PONG frame: ", utf8_lossy(std::get<Pong>(*m).payload)); break;
      case 4:
        QV_WARN(kLog, "Connection closed (received CLOSE frame): ", close_text(std::get<Close>(*m).frame));
        signal_exit();
        break;
      default: QV_DEBUG(kLog, "Received frame: ", std::get<Frame>(*m).description); break;
    }
    return std::move(*m);
  }
  if (std::holds_alternative<detail::ReadEnd>(item)) {
    QV_ERROR(kLog, "Connection closed unexpectedly");
  } else {
    QV_WARN(kLog, "Connection closed: ", std::get<detail::ReadFailure>(item).text);
  }
  signal_exit();
  end();
  return std::nullopt;
}

std::optional<std::optional<ProtocolMessage>> ReadStream::try_next() {
  if (!state_) return std::optional<ProtocolMessage>{};
  std::optional<InboxItem> got = state_->inbox->try_pop();
  if (!got) return std::nullopt;
  return finish(std::move(*got));
}

asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

namespace {
void report_timeout() {
  std::fputs("stream timer ran out\n", stdout);
  std::fflush(stdout);
}
}  // namespace

asio::awaitable<std::optional<ProtocolMessage>> ReadStream::next() {
  if (auto ready = try_next()) co_return std::move(*ready);
  std::shared_ptr<Inbox> inbox = state_->inbox;
  auto ex = co_await asio::this_coro::executor;
  QV_EXPECT(qv::rt::is_strand(ex), "ReadStream::next must run on a strand");
  // One deadline for the whole step: the timer counts from the request.
  asio::steady_timer timer(ex);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(state_->timeout));
  for (;;) {
    auto waker = std::make_shared<SignalWaker>(qv::rt::runtime());
    if (inbox->park(waker, Clock::time_point::max())) {
      auto r = co_await (waker->signal.async_receive(kTuple) || timer.async_wait(kTuple));
      inbox->unpark(waker.get());
      // Only a wake-up signal is lost to a cancellation: the items stay queued.
      co_await throw_if_cancelled();
      if (r.index() == 1) {
        report_timeout();
        end();
        co_return std::nullopt;
      }
    }
    if (auto item = inbox->try_pop()) co_return finish(std::move(*item));
  }
}

bool ReadStream::park(std::shared_ptr<Waker> w, Clock::time_point started) {
  if (!state_) return false;
  return state_->inbox->park(std::move(w), started + std::chrono::duration_cast<Clock::duration>(state_->timeout));
}

void ReadStream::unpark() noexcept {
  if (state_) state_->inbox->unpark();
}

std::optional<std::optional<ProtocolMessage>> ReadStream::poll(Clock::time_point started, Clock::time_point now) {
  if (auto ready = try_next()) return ready;
  if (now - started >= state_->timeout) {
    report_timeout();
    end();
    return std::optional<ProtocolMessage>{};
  }
  return std::nullopt;
}

namespace {
// Temporaries are kept out of the co_await expressions: g++ 12 frees some of
// them twice in a coroutine frame.
asio::awaitable<void> read_to_end(ReadStream& stream, QueueSender sender) {
  ProtocolMessage close{Close{CloseFrame{1000, std::string()}}};
  std::expected<void, std::string> sent = co_await sender.send(std::move(close));
  if (!sent) co_return;  // the connection is going already
  // Up to the peer's answer: the end of the stream that follows it is ours, not
  // worth an error line.
  for (;;) {
    std::optional<ProtocolMessage> m = co_await stream.next();
    if (!m || std::holds_alternative<Close>(*m)) co_return;
  }
}
}  // namespace

asio::awaitable<void> close_gracefully(ReadStream& stream, const QueueSender& sender, std::chrono::nanoseconds limit) {
  // A sender task that has stopped (the peer closed first) has nobody to write the Close.
  if (!stream.ended() && !sender.is_gone()) {
    auto ex = co_await asio::this_coro::executor;
    QV_EXPECT(qv::rt::is_strand(ex), "close_gracefully must run on a strand");
    asio::steady_timer timer(ex);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
    co_await (read_to_end(stream, sender) || timer.async_wait(kTuple));
  }
  stream = ReadStream();
  // The sender task stops on its own strand a moment later: refuse sends now.
  if (sender.core()) sender.core()->consumer_gone();
}

asio::awaitable<std::expected<Connected, WebsocketError>> connect(HandshakeRequest request,
                                                                  std::chrono::nanoseconds heartbeat_interval,
                                                                  Callback on_connected, Callback on_heartbeat,
                                                                  ConnectOptions options) {
  QV_EXPECT(heartbeat_interval.count() > 0, "heartbeat interval must be positive");
  QV_INFO(kLog, "Connecting to ", redact_password(request.uri), "...");
  auto dialled = co_await dial(request, options);
  if (!dialled) co_return std::unexpected(std::move(dialled.error()));
  std::shared_ptr<ConnectionBase> conn = std::move(*dialled);
  const auto established = std::chrono::steady_clock::now();
  if (options.stats) {
    conn->stats = options.stats;
    conn->since = LiveStats::ticks(established);
    options.stats->connected_since.store(conn->since, std::memory_order_relaxed);
  }

  auto queue = std::make_shared<QueueCore>(qv::rt::runtime(), kQueueCapacity);
  QueueSender sender(queue);
  auto connected = co_await on_connected(sender);
  if (!connected) {
    queue->consumer_gone();
    conn->stop();
    co_return std::unexpected(std::move(connected.error()));
  }
  auto exit = std::make_shared<ExitChannel>(qv::rt::runtime(), 1);
  queue->consuming.store(true, std::memory_order_release);
  conn->start_sender(exit, heartbeat_interval, std::move(on_heartbeat), sender, queue);
  conn->start_reader();
  auto state = std::make_unique<detail::ReadState>();
  state->conn = conn;
  state->inbox = conn->inbox;
  state->exit = std::move(exit);
  state->timeout = options.stream_timeout;
  co_return Connected{ReadStream(std::move(state)), std::move(sender), established};
}

}  // namespace qv::ws
