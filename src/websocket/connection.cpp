#include "websocket/connection.hpp"

#include <boost/asio/as_tuple.hpp>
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
#include <cstdio>
#include <deque>

#include "core/fault.hpp"
#include "core/log.hpp"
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

using Strand = asio::strand<asio::io_context::executor_type>;
using Inbox = asio::experimental::concurrent_channel<void(error_code, InboxItem)>;
using ExitChannel = asio::experimental::concurrent_channel<void(error_code)>;

// The part of a connection that does not depend on the transport.
class ConnectionBase : public std::enable_shared_from_this<ConnectionBase> {
 public:
  ConnectionBase(Strand s, std::size_t inbox_capacity)
      : strand(std::move(s)), inbox(std::make_shared<Inbox>(qv::rt::runtime(), inbox_capacity)) {}
  virtual ~ConnectionBase() = default;

  virtual void start_reader() = 0;
  virtual void start_sender(std::shared_ptr<ExitChannel> exit, std::chrono::nanoseconds interval,
                            Callback on_heartbeat, QueueSender heartbeat_sender,
                            std::shared_ptr<QueueCore> queue) = 0;
  // Stops reading and closes the socket (without a closing handshake). Any thread.
  void stop() {
    asio::post(strand, [self = shared_from_this()] { self->stop_on_strand(); });
  }

  Strand strand;
  std::shared_ptr<Inbox> inbox;
  std::shared_ptr<void> keep_alive;  // what the transport refers to (the TLS context)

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
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      switch (kind) {
        case websocket::frame_type::ping:
          push_now(ProtocolMessage{Ping{std::string(payload)}});
          break;
        case websocket::frame_type::pong:
          push_now(ProtocolMessage{Pong{std::string(payload)}});
          break;
        case websocket::frame_type::close: {
          const websocket::close_reason& cr = ws.reason();
          Close c;
          if (cr.code != websocket::close_code::none)
            c.frame = CloseFrame{static_cast<std::uint16_t>(cr.code), std::string(cr.reason.data(), cr.reason.size())};
          push_now(ProtocolMessage{std::move(c)});
          break;
        }
      }
    });
  }

  void start_reader() override {
    auto self = std::static_pointer_cast<Connection>(shared_from_this());
    asio::co_spawn(strand, self->reader(self), [](std::exception_ptr) {});
  }

  void start_sender(std::shared_ptr<ExitChannel> exit, std::chrono::nanoseconds interval,
                    Callback on_heartbeat, QueueSender heartbeat_sender,
                    std::shared_ptr<QueueCore> queue) override {
    auto self = std::static_pointer_cast<Connection>(shared_from_this());
    asio::co_spawn(strand,
                   self->sender_task(self, std::move(exit), interval, std::move(on_heartbeat),
                                     std::move(heartbeat_sender), std::move(queue)),
                   [](std::exception_ptr) {});
  }

 private:
  void stop_on_strand() override {
    stopping_ = true;
    inbox->cancel();  // wakes the reader if it waits for room; no receiver is left
    inbox->close();
    error_code ec;
    beast::get_lowest_layer(ws).close(ec);
  }

  // From the control callback (on the strand, inside a read): keeps arrival order
  // with the data messages, which the reader pushes after draining `pending_`.
  void push_now(ProtocolMessage m) {
    if (stopping_) return;
    if (pending_.empty() && inbox->try_send(error_code{}, InboxItem{std::move(m)})) return;
    if (pending_.size() < kMaxPendingControl) pending_.emplace_back(std::move(m));
  }

  asio::awaitable<bool> push(InboxItem item) {
    if (stopping_) co_return false;
    if (inbox->try_send(error_code{}, std::move(item))) co_return true;
    // g++ 12 mis-destroys structured bindings of co_await results: plain gets.
    auto sent = co_await inbox->async_send(error_code{}, std::move(item), kTuple);
    co_return !std::get<0>(sent) && !stopping_;
  }

  asio::awaitable<bool> drain_pending() {
    while (!pending_.empty()) {
      ProtocolMessage m = std::move(pending_.front());
      pending_.pop_front();
      InboxItem item{std::move(m)};
      if (!co_await push(std::move(item))) co_return false;
    }
    co_return true;
  }

  // `self` keeps the connection alive while the coroutine runs.
  asio::awaitable<void> reader(std::shared_ptr<Connection> self) {
    (void)self;
    beast::flat_buffer buf;
    for (;;) {
      auto read = co_await ws.async_read(buf, kTuple);
      const error_code ec = std::get<0>(read);
      if (!co_await drain_pending()) co_return;
      if (ec) {
        if (stopping_) co_return;
        // Temporaries are named before a co_await: g++ 12 destroys brace-built
        // temporaries inside a co_await expression twice.
        InboxItem last = ec == websocket::error::closed
                             ? InboxItem{detail::ReadEnd{}}
                             : InboxItem{detail::ReadFailure{protocol_error_text(ec)}};
        co_await push(std::move(last));
        co_return;
      }
      std::string data = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      InboxItem item = ws.got_text() ? InboxItem{ProtocolMessage{Text{std::move(data)}}}
                                     : InboxItem{ProtocolMessage{Binary{std::move(data)}}};
      if (!co_await push(std::move(item))) co_return;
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
        auto r = co_await ws.async_write(asio::const_buffer(std::get<Text>(m).payload.data(), std::get<Text>(m).payload.size()), kTuple);
        ec = std::get<0>(r);
        break;
      }
      case 1: {
        ws.binary(true);
        auto r = co_await ws.async_write(asio::const_buffer(std::get<Binary>(m).payload.data(), std::get<Binary>(m).payload.size()), kTuple);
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
        auto r = co_await ws.async_close(cr, kTuple);
        ec = std::get<0>(r);
        break;
      }
      default:
        co_return std::string("WebSocket protocol error: raw frames cannot be sent");
    }
    if (ec) co_return protocol_error_text(ec);
    co_return std::nullopt;
  }

  asio::awaitable<void> exit_branch(std::shared_ptr<ExitChannel> exit) {
    co_await exit->async_receive(kTuple);
    QV_DEBUG(kLog, "Websocket sender task has been exited");
  }

  asio::awaitable<void> heartbeat_branch(std::chrono::nanoseconds interval, Callback on_heartbeat,
                                         QueueSender sender) {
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
    co_await (exit_branch(std::move(exit)) ||
              heartbeat_branch(interval, std::move(on_heartbeat), std::move(heartbeat_sender)) ||
              writer_branch(queue));
  }

  bool stopping_ = false;
  std::deque<ProtocolMessage> pending_;
};

using PlainConnection = Connection<tcp::socket>;
using TlsConnection = Connection<asio::ssl::stream<tcp::socket>>;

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
  c.install_control_callback();
  co_return std::expected<void, WebsocketError>{};
}

asio::awaitable<std::expected<std::shared_ptr<ConnectionBase>, WebsocketError>> dial(
    const HandshakeRequest& req, const ConnectOptions& opts) {
  auto fail = [](const error_code& ec) {
    return std::unexpected(WebsocketError::connect_failed(protocol_error_text(ec)));
  };
  Strand strand = asio::make_strand(qv::rt::runtime());
  tcp::resolver resolver(strand);
  auto resolved = co_await resolver.async_resolve(req.host, std::to_string(req.port), kTuple);
  if (std::get<0>(resolved)) co_return fail(std::get<0>(resolved));
  tcp::socket socket(strand);
  auto connected = co_await asio::async_connect(socket, std::get<1>(resolved), kTuple);
  if (std::get<0>(connected)) co_return fail(std::get<0>(connected));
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
  if (std::get<0>(tls)) co_return fail(std::get<0>(tls));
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
      case 0:
        QV_DEBUG(kLog, "Received TEXT frame");
        break;
      case 1:
        QV_DEBUG(kLog, "Received BINARY frame");
        break;
      case 2:
        QV_DEBUG(kLog, "Received PING frame: ", utf8_lossy(std::get<Ping>(*m).payload));
        // The protocol layer has already answered with the same payload.
        QV_DEBUG(kLog, "Responded with an empty PONG frame");
        break;
      case 3:
        QV_DEBUG(kLog, "Received PONG frame: ", utf8_lossy(std::get<Pong>(*m).payload));
        break;
      case 4:
        QV_WARN(kLog, "Connection closed (received CLOSE frame): ", close_text(std::get<Close>(*m).frame));
        signal_exit();
        break;
      default:
        QV_DEBUG(kLog, "Received frame: ", std::get<Frame>(*m).description);
        break;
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
  std::optional<InboxItem> got;
  state_->inbox->try_receive([&](error_code ec, InboxItem item) {
    if (!ec) got.emplace(std::move(item));
  });
  if (!got) return std::nullopt;
  return finish(std::move(*got));
}

asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<std::optional<ProtocolMessage>> ReadStream::next() {
  if (auto ready = try_next()) co_return std::move(*ready);
  std::shared_ptr<Inbox> inbox = state_->inbox;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(state_->timeout));
  auto r = co_await (inbox->async_receive(kTuple) || timer.async_wait(kTuple));
  // A message that arrived is delivered even if the step was cancelled meanwhile;
  // otherwise a cancelled step leaves the stream as it was, for the next request.
  const bool got_item = r.index() == 0 && !std::get<0>(std::get<0>(r));
  if (!got_item) co_await throw_if_cancelled();
  if (r.index() == 1) {
    std::fputs("stream timer ran out\n", stdout);
    std::fflush(stdout);
    end();
    co_return std::nullopt;
  }
  auto& received = std::get<0>(r);
  if (std::get<0>(received)) {
    end();
    co_return std::nullopt;
  }
  co_return finish(std::move(std::get<1>(received)));
}

asio::awaitable<std::expected<Connected, WebsocketError>> connect(HandshakeRequest request,
                                                                  std::chrono::nanoseconds heartbeat_interval,
                                                                  Callback on_connected, Callback on_heartbeat,
                                                                  ConnectOptions options) {
  QV_EXPECT(heartbeat_interval.count() > 0, "heartbeat interval must be positive");
  QV_INFO(kLog, "Connecting to ", request.uri, "...");
  auto dialled = co_await dial(request, options);
  if (!dialled) co_return std::unexpected(std::move(dialled.error()));
  std::shared_ptr<ConnectionBase> conn = std::move(*dialled);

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
  co_return Connected{ReadStream(std::move(state)), std::move(sender)};
}

}  // namespace qv::ws
