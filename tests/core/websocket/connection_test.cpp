#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <fstream>

#include "core/fault.hpp"
#include "websocket/connection.hpp"
#include "ws_test_support.hpp"

namespace qv::ws {
namespace {

using namespace std::chrono_literals;
using namespace qv::ws::test;
using Level = qv::log::Level;
using Result = std::expected<void, WebsocketError>;

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

HandshakeRequest req(const std::string& url) {
  auto r = build_handshake(url, {});
  EXPECT_TRUE(r.has_value());
  return *r;
}

const Callback kOk = succeed();
const ConnectOptions kDefaults{};

// Not a coroutine: callers' co_await expressions then hold no temporaries that
// g++ 12 would destroy twice (see the note in connection.cpp).
asio::awaitable<std::expected<Connected, WebsocketError>> open(const std::string& url,
                                                               const Callback& on_connected = kOk,
                                                               const Callback& on_heartbeat = kOk,
                                                               std::chrono::nanoseconds hb = 3600s,
                                                               const ConnectOptions& opts = kDefaults) {
  return connect(req(url), hb, on_connected, on_heartbeat, opts);
}

class Connection : public ::testing::Test {
 protected:
  void SetUp() override { sink().clear(); }
};

TEST_F(Connection, EchoesTextAndBinaryAndWritesOnConnectedMessagesFirst) {
  Server server(echo);
  Callback on_connected = [](QueueSender s) -> asio::awaitable<Result> {
    ProtocolMessage m = Text{"first"};  // named: see the note on temporaries in connection.cpp
    auto r = co_await s.send(std::move(m));
    if (!r) co_return std::unexpected(WebsocketError::unknown(r.error()));
    co_return Result{};
  };
  auto got = run([&]() -> asio::awaitable<std::vector<ProtocolMessage>> {
    auto c = co_await open(server.url(), on_connected);
    EXPECT_TRUE(c.has_value());
    std::vector<ProtocolMessage> out;
    if (!c) co_return out;
    ProtocolMessage a = Text{"héllo"};
    ProtocolMessage b = Binary{std::string("\0\x01\xff", 3)};
    auto sa = co_await c->sender.send(std::move(a));
    auto sb = co_await c->sender.send(std::move(b));
    EXPECT_TRUE(sa.has_value());
    EXPECT_TRUE(sb.has_value());
    for (int i = 0; i < 3; ++i) {
      auto m = co_await c->stream.next();
      if (!m) break;
      out.push_back(std::move(*m));
    }
    co_return out;
  }());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<Text>(got[0]).payload, "first");
  EXPECT_EQ(std::get<Text>(got[1]).payload, "héllo");
  EXPECT_EQ(std::get<Binary>(got[2]).payload, std::string("\0\x01\xff", 3));
  EXPECT_TRUE(sink().has(Level::Info, "Connecting to " + server.url() + "..."));
  EXPECT_TRUE(sink().has(Level::Debug, "Received TEXT frame"));
  EXPECT_TRUE(sink().has(Level::Debug, "Received BINARY frame"));
  EXPECT_TRUE(sink().has(Level::Debug, "Sent websocket message successfully"));
}

TEST_F(Connection, PingIsAnsweredWithTheSamePayloadAndDelivered) {
  std::promise<std::string> pong;
  Server server([&](ServerWs& ws) {
    ws.control_callback([&](websocket::frame_type k, beast::string_view p) {
      if (k == websocket::frame_type::pong) pong.set_value(std::string(p));
    });
    ws.ping(websocket::ping_data("abc"));
    beast::flat_buffer b;
    ws.read(b);  // runs the control callback when the pong arrives
  });
  auto fut = pong.get_future();
  auto m = run([&]() -> asio::awaitable<std::optional<ProtocolMessage>> {
    auto c = co_await open(server.url());
    if (!c) co_return std::nullopt;
    auto first = co_await c->stream.next();
    co_await sleep(200ms);  // keep the connection while the server reads the pong
    co_return first;
  }());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::get<Ping>(*m).payload, "abc");
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "abc");
  EXPECT_TRUE(sink().has(Level::Debug, "Received PING frame: abc"));
  EXPECT_TRUE(sink().has(Level::Debug, "Responded with an empty PONG frame"));
}

TEST_F(Connection, ServerCloseIsDeliveredThenTheStreamEndsAndSendsAreRefused) {
  Server server([](ServerWs& ws) {
    ws.write(asio::buffer(std::string("x")));
    ws.close(websocket::close_reason(websocket::close_code::normal, "bye"));
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);
  });
  struct Seen {
    std::vector<std::optional<ProtocolMessage>> items;
    std::expected<void, std::string> late_send;
  };
  auto seen = run([&]() -> asio::awaitable<Seen> {
    Seen s;
    auto c = co_await open(server.url());
    if (!c) co_return s;
    for (int i = 0; i < 4; ++i) {
      auto m = co_await c->stream.next();
      s.items.push_back(std::move(m));
    }
    co_await sleep(50ms);
    ProtocolMessage late = Text{"late"};
    s.late_send = co_await c->sender.send(std::move(late));
    co_return s;
  }());
  ASSERT_EQ(seen.items.size(), 4u);
  EXPECT_EQ(std::get<Text>(*seen.items[0]).payload, "x");
  const auto& close = std::get<Close>(*seen.items[1]);
  ASSERT_TRUE(close.frame.has_value());
  EXPECT_EQ(close.frame->code, 1000);
  EXPECT_EQ(close.frame->reason, "bye");
  EXPECT_FALSE(seen.items[2].has_value());
  EXPECT_FALSE(seen.items[3].has_value());  // asking again after the end stays at the end
  ASSERT_FALSE(seen.late_send.has_value());
  EXPECT_EQ(seen.late_send.error(), "send failed because receiver is gone");
  EXPECT_TRUE(sink().has(Level::Warn, "Connection closed (received CLOSE frame): bye (1000)"));
  EXPECT_TRUE(sink().has(Level::Error, "Connection closed unexpectedly"));
  EXPECT_TRUE(sink().has(Level::Debug, "Websocket sender task has been exited"));
}

TEST_F(Connection, AbruptDropIsAReadError) {
  Server server(Server::Handler([](ServerWs& ws) {
    ws.write(asio::buffer(std::string("only")));
    boost::system::error_code ec;
    ws.next_layer().set_option(asio::socket_base::linger(true, 0), ec);
    ws.next_layer().close(ec);  // RST, no closing handshake
  }));
  auto items = run([&]() -> asio::awaitable<std::vector<std::optional<ProtocolMessage>>> {
    std::vector<std::optional<ProtocolMessage>> out;
    auto c = co_await open(server.url());
    if (!c) co_return out;
    for (int i = 0; i < 2; ++i) {
      auto m = co_await c->stream.next();
      out.push_back(std::move(m));
    }
    co_return out;
  }());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<Text>(*items[0]).payload, "only");
  EXPECT_FALSE(items[1].has_value());
  bool warned = false;
  for (const auto& l : sink().lines())
    warned |= l.level == Level::Warn && l.message.rfind("Connection closed: ", 0) == 0;
  EXPECT_TRUE(warned);
}

TEST_F(Connection, StreamTimerEndsTheStreamAndStopsTheSenderTask) {
  Server server(answer_nothing);
  ConnectOptions opts;
  opts.stream_timeout = 200ms;
  testing::internal::CaptureStdout();
  auto r = run([&]() -> asio::awaitable<std::pair<bool, std::chrono::milliseconds>> {
    auto c = co_await open(server.url(), kOk, kOk, 3600s, opts);
    if (!c) co_return std::pair{false, 0ms};
    auto t0 = std::chrono::steady_clock::now();
    auto m = co_await c->stream.next();
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    co_await sleep(100ms);
    co_return std::pair{!m.has_value(), waited};
  }());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.first);
  EXPECT_GE(r.second, 190ms);
  EXPECT_LT(r.second, 2000ms);
  EXPECT_NE(out.find("stream timer ran out\n"), std::string::npos);
  EXPECT_TRUE(sink().has(Level::Debug, "Websocket sender task has been exited"));
  for (const auto& l : sink().lines()) EXPECT_EQ(l.message.find("Connection closed"), std::string::npos) << l.message;
}

TEST_F(Connection, TimerCountsFromEachRequest) {
  // Messages every 150 ms never let a 400 ms timer run out, however long the stream
  // lives (the margins leave room for a loaded or sanitized run).
  Server server([](ServerWs& ws) {
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(150ms);
      ws.write(asio::buffer(std::to_string(i)));
    }
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);
  });
  ConnectOptions opts;
  opts.stream_timeout = 400ms;
  auto n = run([&]() -> asio::awaitable<int> {
    auto c = co_await open(server.url(), kOk, kOk, 3600s, opts);
    int got = 0;
    while (c) {
      auto m = co_await c->stream.next();
      if (!m) break;
      ++got;
    }
    co_return got;
  }());
  EXPECT_EQ(n, 6);
}

TEST_F(Connection, HeartbeatKeepsAFixedScheduleWithoutOverlap) {
  Server server([](ServerWs& ws) {
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);
  });
  struct Calls {
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> at;
    int inside = 0;
    int max_inside = 0;
  };
  auto calls = std::make_shared<Calls>();
  Callback on_heartbeat = [calls](QueueSender) -> asio::awaitable<Result> {
    std::size_t n;
    {
      std::lock_guard lk(calls->mu);
      calls->at.push_back(std::chrono::steady_clock::now());
      n = calls->at.size();
      calls->max_inside = std::max(calls->max_inside, ++calls->inside);
    }
    if (n == 2) co_await sleep(520ms);  // overruns two ticks
    {
      std::lock_guard lk(calls->mu);
      --calls->inside;
    }
    if (n == 4) co_return std::unexpected(WebsocketError::unknown("ValueError: boom"));
    co_return Result{};
  };
  std::chrono::steady_clock::time_point start;
  run([&]() -> asio::awaitable<void> {
    start = std::chrono::steady_clock::now();
    auto c = co_await open(server.url(), kOk, on_heartbeat, 200ms);
    co_await sleep(1500ms);
  }());
  std::lock_guard lk(calls->mu);
  ASSERT_GE(calls->at.size(), 6u);
  auto ms = [&](std::size_t i) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(calls->at[i] - start).count();
  };
  // Intervals of 200 ms, wide enough for a loaded or sanitized run.
  EXPECT_GE(ms(0), 195);  // one interval after the start, not at once
  EXPECT_LT(ms(0), 360);
  EXPECT_GE(ms(1), 395);
  // Ticks at 600 and 800 fell due during the long call (400..920): they follow at once.
  EXPECT_GE(ms(2), 900);
  EXPECT_LT(ms(3) - ms(2), 80);
  // Then the schedule resumes at 1000, 1200 ... without drift.
  EXPECT_GE(ms(4), 995);
  EXPECT_LT(ms(4), 1160);
  EXPECT_EQ(calls->max_inside, 1);
  EXPECT_TRUE(sink().has(Level::Error, "failed to execute on_heartbeat: Unknown error: ValueError: boom"));
  EXPECT_TRUE(sink().has(Level::Debug, "succesfully completed heartbeat"));
}

TEST_F(Connection, OnConnectedFailureFailsConnectAndNothingRuns) {
  std::atomic<int> frames{0};
  Server server([&](ServerWs& ws) {
    beast::flat_buffer b;
    boost::system::error_code ec;
    while (!ec) {
      ws.read(b, ec);
      if (!ec) ++frames;
    }
  });
  std::atomic<int> beats{0};
  Callback on_heartbeat = [&](QueueSender) -> asio::awaitable<Result> {
    ++beats;
    co_return Result{};
  };
  Callback on_connected = [](QueueSender s) -> asio::awaitable<Result> {
    ProtocolMessage m = Text{"never written"};
    (void)co_await s.send(std::move(m));
    co_return std::unexpected(WebsocketError::unknown("ValueError: boom"));
  };
  auto r = run([&]() -> asio::awaitable<std::optional<std::string>> {
    auto c = co_await open(server.url(), on_connected, on_heartbeat, 50ms);
    co_await sleep(250ms);
    if (c) co_return std::nullopt;
    co_return c.error().display();
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "Unknown error: ValueError: boom");
  EXPECT_EQ(beats.load(), 0);
  EXPECT_EQ(frames.load(), 0);
}

TEST_F(Connection, SendsBeyondCapacityInsideOnConnectedAreRefusedNotDeadlocked) {
  std::atomic<int> frames{0};
  Server server([&](ServerWs& ws) {
    beast::flat_buffer b;
    boost::system::error_code ec;
    for (;;) {
      ws.read(b, ec);
      if (ec) return;
      ++frames;
      b.consume(b.size());
    }
  });
  auto refusal = std::make_shared<std::string>();
  Callback on_connected = [refusal](QueueSender s) -> asio::awaitable<Result> {
    for (int i = 0; i < 101; ++i) {
      ProtocolMessage m = Text{std::to_string(i)};
      auto r = co_await s.send(std::move(m));
      if (!r) *refusal = r.error();
    }
    co_return Result{};
  };
  run([&]() -> asio::awaitable<void> {
    auto c = co_await open(server.url(), on_connected);
    EXPECT_TRUE(c.has_value());
    co_await sleep(300ms);
  }());
  EXPECT_EQ(*refusal, "send failed because channel is full");
  EXPECT_EQ(frames.load(), 100);
}

TEST_F(Connection, RefusedUpgradeIsAnHttpError) {
  Server server(Server::RawHandler([](tcp::socket& s) {
    beast::flat_buffer b;
    beast::http::request<beast::http::string_body> rq;
    beast::http::read(s, b, rq);
    beast::http::response<beast::http::string_body> rs{beast::http::status::forbidden, 11};
    rs.body() = "go away";
    rs.prepare_payload();
    beast::http::write(s, rs);
  }));
  auto r = run(open(server.url()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Failed to connect: HTTP error: 403 Forbidden");
}

TEST_F(Connection, DialFailureIsConnectFailed) {
  unsigned short port;
  {
    Server s(echo);
    port = s.port();
  }
  auto r = run(open("ws://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display().rfind("Failed to connect: IO error: ", 0), 0u) << r.error().display();
  // The cause, for a note on the exception: the address dialled and the OS error.
  EXPECT_EQ(r.error().note.rfind("connecting to 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << r.error().note;
  EXPECT_NE(r.error().note.find("error 111)"), std::string::npos) << r.error().note;
}

TEST_F(Connection, NoRootCertificatesFailsTheAttempt) {
  Server server(Server::RawHandler([](tcp::socket& s) {
    char c;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
  }));
  const std::string empty = testing::TempDir() + "/qv_empty_roots.pem";
  std::ofstream(empty) << "";
  const char* saved_file = std::getenv("SSL_CERT_FILE");
  const char* saved_dir = std::getenv("SSL_CERT_DIR");
  const std::string old_file = saved_file ? saved_file : "", old_dir = saved_dir ? saved_dir : "";
  ::setenv("SSL_CERT_FILE", empty.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  auto r = run(open("wss://127.0.0.1:" + std::to_string(server.port()) + "/"));
  if (saved_file)
    ::setenv("SSL_CERT_FILE", old_file.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
  if (saved_dir) ::setenv("SSL_CERT_DIR", old_dir.c_str(), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display().rfind("Failed to connect: IO error: no native root CA certificates found (errors: ", 0),
            0u)
      << r.error().display();
}

TEST_F(Connection, UntrustedCertificateIsATlsError) {
  // The system store does not trust a plain TCP peer that speaks no TLS at all,
  // and a peer that closes during the handshake fails the TLS layer.
  Server server(Server::RawHandler([](tcp::socket& s) {
    char buf[512];
    boost::system::error_code ec;
    s.read_some(asio::buffer(buf), ec);
    s.write_some(asio::buffer(std::string("HTTP/1.1 400 Bad Request\r\n\r\n")), ec);
  }));
  auto r = run(open("wss://127.0.0.1:" + std::to_string(server.port()) + "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display().rfind("Failed to connect: TLS error: ", 0), 0u) << r.error().display();
}

TEST_F(Connection, DroppingTheReadStreamStopsTheSenderTaskAndClosesTheSocket) {
  std::promise<void> closed;
  Server server([&](ServerWs& ws) {
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);
    closed.set_value();
  });
  auto late = run([&]() -> asio::awaitable<std::expected<void, std::string>> {
    auto c = co_await open(server.url());
    if (!c) co_return std::unexpected(std::string("no connection"));
    QueueSender s = c->sender;
    { ReadStream gone = std::move(c->stream); }
    co_await sleep(100ms);
    ProtocolMessage m = Text{"x"};
    co_return co_await s.send(std::move(m));
  }());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "send failed because receiver is gone");
  EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(Connection, SendWaitsWhileTheQueueIsFullAndFailsWhenTheConnectionEnds) {
  // The server never reads: TCP fills, the writer stalls, the queue fills up.
  std::promise<void> release;
  auto released = release.get_future().share();
  Server server([released](ServerWs&) { released.wait_for(20s); });
  struct Seen {
    int queued = 0;
    bool waited = false;
    std::expected<void, std::string> blocked;
  };
  auto seen = run([&]() -> asio::awaitable<Seen> {
    Seen s;
    auto c = co_await open(server.url());
    if (!c) co_return s;
    const std::string big(256 * 1024, 'b');
    // Fill the socket buffers and then the queue, until the writer makes no more
    // progress for a while; a send that would wait is then left pending.
    for (int full = 0, i = 0; full < 5 && i < 5000; ++i) {
      ProtocolMessage m = Binary{big};
      if (c->sender.try_send(m) == QueueSender::Try::Queued) {
        ++s.queued;
        full = 0;
      } else {
        ++full;
        co_await sleep(20ms);
      }
    }
    auto ex = co_await asio::this_coro::executor;
    QueueSender sender = c->sender;
    ProtocolMessage last = Binary{big};
    auto pending = asio::co_spawn(ex, sender.send(std::move(last)), asio::use_future);
    co_await sleep(200ms);
    s.waited = pending.wait_for(0s) == std::future_status::timeout;
    { ReadStream gone = std::move(c->stream); }  // ends the connection
    for (int i = 0; i < 100 && pending.wait_for(0s) != std::future_status::ready; ++i) co_await sleep(10ms);
    if (pending.wait_for(0s) == std::future_status::ready) s.blocked = pending.get();
    co_return s;
  }());
  release.set_value();
  EXPECT_GE(seen.queued, 100);
  EXPECT_TRUE(seen.waited);
  ASSERT_FALSE(seen.blocked.has_value());
  EXPECT_EQ(seen.blocked.error(), "send failed because receiver is gone");
}

TEST_F(Connection, SlowConsumerDoesNotLoseOrReorderMessages) {
  constexpr int kCount = 5000;
  Server server([](ServerWs& ws) {
    std::string payload(1000, 'p');
    for (int i = 0; i < kCount; ++i) ws.write(asio::buffer(std::to_string(i) + ":" + payload));
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);
  });
  ConnectOptions opts;
  opts.inbox_capacity = 16;
  auto ok_order = run([&]() -> asio::awaitable<bool> {
    auto c = co_await open(server.url(), kOk, kOk, 3600s, opts);
    if (!c) co_return false;
    co_await sleep(200ms);  // the reader fills the inbox and stops
    for (int i = 0; i < kCount; ++i) {
      auto m = co_await c->stream.next();
      if (!m) co_return false;
      const auto& t = std::get<Text>(*m).payload;
      if (t.substr(0, t.find(':')) != std::to_string(i)) co_return false;
    }
    co_return true;
  }());
  EXPECT_TRUE(ok_order);
}

// Messages the consumer has taken out of the inbox but not yet asked for still
// count against its capacity: the reader stays stopped until fewer than half remain.
TEST_F(Connection, MessagesTakenButNotYetAskedForStillCountAgainstTheInbox) {
  Server server([](ServerWs& ws) {
    for (int i = 0; i < 200; ++i) ws.write(asio::buffer(std::to_string(i)));
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);
  });
  ConnectOptions opts;
  opts.inbox_capacity = 16;
  opts.stats = std::make_shared<LiveStats>();
  std::array<std::uint64_t, 3> read{};
  auto ok = run([&]() -> asio::awaitable<bool> {
    auto c = co_await open(server.url(), kOk, kOk, 3600s, opts);
    if (!c) co_return false;
    co_await sleep(200ms);
    read[0] = opts.stats->messages.load();
    if (!co_await c->stream.next()) co_return false;  // takes all 16, asks for one
    co_await sleep(200ms);
    read[1] = opts.stats->messages.load();
    for (int i = 0; i < 8; ++i)  // 7 left: under half
      if (!co_await c->stream.next()) co_return false;
    co_await sleep(200ms);
    read[2] = opts.stats->messages.load();
    co_return true;
  }());
  ASSERT_TRUE(ok);
  EXPECT_EQ(read[0], 16u);
  EXPECT_EQ(read[1], 16u);
  // Read on, up to the capacity again (what the consumer holds is counted as of its
  // last look, so the reader may stop a little early, never late).
  EXPECT_GT(read[2], 16u);
  EXPECT_LE(read[2], 9u + 16u);
}

// ---- waiting without a coroutine, as an event loop's thread does ----------------------------

// Counts its wake-ups; the test thread waits for the next one.
class CountingWaker final : public Waker {
 public:
  void wake() noexcept override {
    std::lock_guard lk(mu_);
    ++wakes_;
    cv_.notify_all();
  }
  bool wait_for(int n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return wakes_ >= n; });
  }
  int wakes() {
    std::lock_guard lk(mu_);
    return wakes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int wakes_ = 0;
};

using Clock = ReadStream::Clock;

// A server that sends `n` numbered messages each time the client sends it a number n.
void on_demand(ServerWs& ws) {
  beast::flat_buffer b;
  int next = 0;
  for (;;) {
    ws.read(b);
    const int n = std::stoi(beast::buffers_to_string(b.data()));
    b.consume(b.size());
    for (int i = 0; i < n; ++i) ws.write(asio::buffer(std::to_string(next++)));
  }
}

void ask(QueueSender& s, int n) {
  ProtocolMessage m = Text{std::to_string(n)};
  ASSERT_EQ(s.try_send(m), QueueSender::Try::Queued);
}

// Every message the stream holds now, as text.
std::vector<std::string> poll_all(ReadStream& stream, Clock::time_point started) {
  std::vector<std::string> out;
  while (auto step = stream.poll(started, Clock::now())) {
    if (!*step) break;
    out.push_back(std::get<Text>(**step).payload);
  }
  return out;
}

TEST_F(Connection, ParkedRequestIsWokenOncePerBurstAndUnparkingLosesNothing) {
  Server server(on_demand);
  auto c = run(open(server.url()));
  ASSERT_TRUE(c.has_value());
  auto started = Clock::now();
  auto w = std::make_shared<CountingWaker>();
  ASSERT_TRUE(c->stream.park(w, started));
  ask(c->sender, 50);
  ASSERT_TRUE(w->wait_for(1, 5000ms));
  std::vector<std::string> got;
  while (got.size() < 50) {
    auto more = poll_all(c->stream, started);
    got.insert(got.end(), more.begin(), more.end());
    if (more.empty()) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(w->wakes(), 1);  // one wake-up for the burst, none per message

  // A withdrawn waker is not woken, and what arrives meanwhile waits in order.
  auto gone = std::make_shared<CountingWaker>();
  ASSERT_TRUE(c->stream.park(gone, Clock::now()));
  c->stream.unpark();
  ask(c->sender, 5);
  auto later = std::make_shared<CountingWaker>();
  while (c->stream.park(later, Clock::now()) == true) {
    ASSERT_TRUE(later->wait_for(1, 5000ms));
    later = std::make_shared<CountingWaker>();
  }
  std::vector<std::string> rest;
  while (rest.size() < 5) {
    auto more = poll_all(c->stream, Clock::now());
    rest.insert(rest.end(), more.begin(), more.end());
    if (more.empty()) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(gone->wakes(), 0);
  got.insert(got.end(), rest.begin(), rest.end());
  ASSERT_EQ(got.size(), 55u);
  for (std::size_t i = 0; i < 55; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

TEST_F(Connection, StreamTimerEndsAParkedRequestCountingFromTheLatestRequest) {
  Server server(answer_nothing);
  ConnectOptions opts;
  opts.stream_timeout = 200ms;
  auto c = run(open(server.url(), kOk, kOk, 3600s, opts));
  ASSERT_TRUE(c.has_value());
  testing::internal::CaptureStdout();
  // A first request, given up after 100 ms; the next one has its own 200 ms.
  auto first = std::make_shared<CountingWaker>();
  ASSERT_TRUE(c->stream.park(first, Clock::now()));
  std::this_thread::sleep_for(100ms);
  auto started = Clock::now();
  EXPECT_FALSE(c->stream.poll(started, started).has_value());  // nothing yet, not the end
  auto second = std::make_shared<CountingWaker>();
  ASSERT_TRUE(c->stream.park(second, started));
  ASSERT_TRUE(second->wait_for(1, 5000ms));
  const auto woke = Clock::now();
  auto step = c->stream.poll(started, woke);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(first->wakes(), 0);
  EXPECT_GE(woke - started, 195ms);
  EXPECT_LT(woke - started, 2000ms);
  ASSERT_TRUE(step.has_value());
  EXPECT_FALSE(step->has_value());  // the end
  EXPECT_TRUE(c->stream.ended());
  EXPECT_NE(out.find("stream timer ran out\n"), std::string::npos);
  // Ended: a further request gets the end at once and parks nothing.
  EXPECT_FALSE(c->stream.park(std::make_shared<CountingWaker>(), Clock::now()));
}

TEST_F(Connection, ParkedRequestIsWokenByTheEndOfTheConnection) {
  Server server([](ServerWs& ws) {
    std::this_thread::sleep_for(100ms);
    ws.close(websocket::close_reason(websocket::close_code::normal, "bye"));
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);
  });
  auto c = run(open(server.url()));
  ASSERT_TRUE(c.has_value());
  auto started = Clock::now();
  std::vector<std::optional<ProtocolMessage>> seen;
  while (seen.empty() || seen.back().has_value()) {
    auto w = std::make_shared<CountingWaker>();
    if (c->stream.park(w, started)) {
      ASSERT_TRUE(w->wait_for(1, 5000ms));
    }
    while (auto step = c->stream.poll(started, Clock::now())) {
      seen.push_back(std::move(*step));
      if (!seen.back()) break;
    }
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(std::get<Close>(*seen[0]).frame->reason, "bye");
  EXPECT_TRUE(sink().has(Level::Warn, "Connection closed (received CLOSE frame): bye (1000)"));
}

// The waits that race two operations refuse the bare multi-threaded context at
// once, rather than race their own cancellation hook one time in many.
TEST_F(Connection, RacingWaitsRefuseAnExecutorThatIsNotAStrand) {
  Server server(answer_nothing);
  auto c = run(open(server.url()));
  ASSERT_TRUE(c.has_value());
  auto next = asio::co_spawn(qv::rt::runtime(), c->stream.next(), asio::use_future);
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(next.get(), qv::InternalFault);
  auto close = asio::co_spawn(qv::rt::runtime(), close_gracefully(c->stream, c->sender, 1s), asio::use_future);
  ASSERT_EQ(close.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(close.get(), qv::InternalFault);
  EXPECT_FALSE(c->stream.ended());  // refused before anything was done
}

}  // namespace
}  // namespace qv::ws
