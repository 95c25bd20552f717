/*
 * Tests the reconnecting WebSocket stream against scripted loopback servers. Each test opens a
 * connection through the local `open` helper and drains `next()`, which yields either a message or
 * a `ReconnectMarker`. It then checks the item order, the shared connection map, the recorded log
 * lines and the stream's backoff. `fast()` shrinks the backoff unit, so a logged "Try again in N
 * second" waits N times 20ms. The fixture clears the recording sink before every test, so log
 * assertions see only that test's lines.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "websocket/persistent.hpp"
#include "ws_test_support.hpp"

namespace qv::ws {
namespace {

using namespace std::chrono_literals;
using namespace qv::ws::test;
using Level = qv::log::Level;
using Result = std::expected<void, WebsocketError>;

// Built once and passed both as the default `on_connected` and as the second callback of every
// `open_persistent` call.
const Callback kOk = succeed();

// The result of `build_handshake` is dereferenced unchecked, so only URLs it accepts may be given
// here.
HandshakeRequest req(const std::string& url) { return *build_handshake(url, {}); }

PersistOptions fast() {
  PersistOptions o;
  // With a 20ms unit, a logged backoff of 4 waits 80ms, which keeps the backoff tests within their
  // wait limits.
  o.backoff_unit = 20ms;  // one backoff "second"
  o.min_lifetime = 0s;    // these servers close at once; that case has tests of its own
  return o;
}

// Not a coroutine (see the note on temporaries in connection.cpp).
asio::awaitable<std::expected<Persistent, WebsocketError>> open(RequestSource source,
                                                                const Callback& on_connected = kOk,
                                                                PersistOptions opts = fast()) {
  // The 3600s argument and the second `kOk` are the same for every test here; only the source,
  // `on_connected` and options vary.
  return open_persistent(std::move(source), 3600s, on_connected, kOk, std::move(opts));
}

// Sends `n` numbered messages, then closes with a Close frame.
Server::Handler send_then_close(int n, std::atomic<int>* sent = nullptr) {
  // Runs on the server's worker thread, once for each accepted connection, so a reconnect gets the
  // same numbered messages again.
  return [n, sent](ServerWs& ws) {
    for (int i = 0; i < n; ++i) {
      ws.write(asio::buffer(std::to_string(i)));
      if (sent) ++*sent;
    }
    // The read below uses the `error_code` form, so it waits for the client's Close reply or a
    // failure without throwing, and the handler returns only after that.
    ws.close(websocket::close_reason(websocket::close_code::normal, "bye"));
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);
  };
}

// Gives markers a fixed token and Text messages their raw payload, so expected sequences can be
// written as plain strings; other message kinds go through `render`.
std::string describe(const PersistItem& item) {
  if (std::holds_alternative<ReconnectMarker>(item)) return "<marker>";
  const auto& m = std::get<ProtocolMessage>(item);
  if (const auto* t = std::get_if<Text>(&m)) return t->payload;
  return render(m);
}

// Polls the sink every 5ms, matching the message at any level and target, and returns false once
// `limit` passes without a match.
bool wait_for_log(const std::string& line, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (sink().count(line) > 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class Persistent : public ::testing::Test {
 protected:
  void SetUp() override { sink().clear(); }
};

TEST_F(Persistent, ReconnectsAfterACloseWhichIsNeverDelivered) {
  Server server(send_then_close(2));
  // Other streams may already be in the process-wide map, so sizes are checked relative to this
  // count.
  const std::size_t map_before = conn_map().size();
  std::uint64_t id = 0;
  auto items = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    RequestSource src = req(server.url());
    auto p = co_await open(std::move(src));
    if (!p) co_return out;
    id = p->stream->conn_id();
    EXPECT_EQ(conn_map().size(), map_before + 1);
    auto first_entry = conn_map().get(id);
    EXPECT_TRUE(first_entry && first_entry->same_queue(p->sender));
    // Six items: the first connection's "0", "1" and marker, then the same again from the
    // reconnected server.
    for (int i = 0; i < 6; ++i) {
      auto item = co_await p->stream->next();
      out.push_back(describe(item));
    }
    auto now = conn_map().get(id);
    // The entry keeps the same id across the reconnect but now holds the new connection's sender.
    EXPECT_TRUE(now && !now->same_queue(p->sender));  // replaced by the new connection's sender
    // The first Sender is bound to the first connection, which is over.
    ProtocolMessage m = Text{"late"};
    auto late = co_await p->sender.send(std::move(m));
    EXPECT_FALSE(late.has_value());
    co_return out;
  }());
  EXPECT_EQ(items, (std::vector<std::string>{"0", "1", "<marker>", "0", "1", "<marker>"}));
  // The coroutine frame, and with it `p`, is gone once `run` returns, so the entry must have been
  // erased.
  EXPECT_EQ(conn_map().size(), map_before);  // released with the stream
  EXPECT_FALSE(conn_map().get(id).has_value());
  EXPECT_TRUE(sink().has(Level::Warn, "Reconnecting to " + server.url() + "..."));
  EXPECT_TRUE(sink().has(Level::Warn, "Reconnected to " + server.url() + "..."));
  // The reconnect succeeded on its first attempt, so no backoff wait was logged.
  EXPECT_EQ(sink().count("Try again in 1 second"), 0u);
}

TEST_F(Persistent, ConnIdsAreFreshAndNeverReused) {
  Server server(send_then_close(1));
  auto ids = run([&]() -> asio::awaitable<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> out;
    for (int i = 0; i < 3; ++i) {
      RequestSource src = req(server.url());
      auto p = co_await open(std::move(src));
      // `p` is destroyed at the end of each pass, so each id comes from a separate open.
      if (p) out.push_back(p->stream->conn_id());
    }
    co_return out;
  }());
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_LT(ids[0], ids[1]);
  // Consecutive opens get consecutive ids, so nothing allocates an id between the second and third
  // open.
  EXPECT_EQ(ids[1] + 1, ids[2]);
}

TEST_F(Persistent, BackoffDoublesAndIsNeverSetBack) {
  auto server = std::make_unique<Server>(send_then_close(1));
  const unsigned short port = server->port();
  const std::string url = server->url();
  auto p = run(open(req(url)));
  ASSERT_TRUE(p.has_value());
  auto stream = p->stream;
  // Spawns each `next()` on its own strand and returns a future, so the test thread can restart
  // the server while a request is waiting.
  auto next = [&] { return asio::co_spawn(qv::rt::make_strand(), stream->next(), asio::use_future); };
  EXPECT_EQ(describe(next().get()), "0");
  // Destroying the server stops it and shuts its connections down, so the pending `next()` fails
  // to reconnect and backs off 1, 2, then 4 units.
  server.reset();  // down: the pending request keeps trying
  auto pending = next();
  ASSERT_TRUE(wait_for_log("Try again in 4 second", 3s));
  // Reusing the port lets the attempt after the 4-unit wait succeed, and that attempt yields the
  // marker.
  server = std::make_unique<Server>(send_then_close(1), port);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(describe(pending.get()), "<marker>");
  EXPECT_EQ(sink().count("Try again in 1 second"), 1u);
  EXPECT_EQ(sink().count("Try again in 2 second"), 1u);
  // Failures at 1, 2 and 4 left the next delay at 8, and the success kept it there.
  EXPECT_EQ(stream->backoff(), 8u);  // three failures; the success does not reset it
  EXPECT_EQ(describe(next().get()), "0");
  server.reset();
  auto again = next();
  ASSERT_TRUE(wait_for_log("Try again in 8 second", 3s));
  EXPECT_EQ(sink().count("Try again in 1 second"), 1u);  // not back to 1
  server = std::make_unique<Server>(send_then_close(1), port);
  ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
  // Each failed attempt logs an Error whose text starts with this prefix; the rest depends on the
  // socket error.
  bool failed_logged = false;
  for (const auto& l : sink().lines())
    failed_logged |=
        l.level == Level::Error && l.message.rfind("Failed to reconnect: Failed to connect: IO error: ", 0) == 0;
  EXPECT_TRUE(failed_logged);
  // Both copies of the shared stream are dropped so its connection entry is released before the
  // next test.
  stream.reset();
  p->stream.reset();
}

TEST_F(Persistent, BackoffIsCappedAtSixty) {
  // 1, 2, 4 ... 32, 60, 60: the cap, checked through the delays the stream reports.
  PersistOptions o;
  // A 1ms unit lets the doubling reach the cap within the 5s wait.
  o.backoff_unit = 1ms;
  o.min_lifetime = 0s;
  auto server = std::make_unique<Server>(send_then_close(1));
  const std::string url = server->url();
  auto p = run(open(req(url), kOk, o));
  ASSERT_TRUE(p.has_value());
  auto stream = p->stream;
  EXPECT_EQ(describe(run(stream->next())), "0");
  server.reset();
  // The request holds the stream, as the iterator's task does; cancelling it
  // abandons the attempt in progress.
  auto request = [](std::shared_ptr<PersistentStream> s) -> asio::awaitable<PersistItem> {
    auto item = co_await s->next();
    co_return item;
  };
  asio::cancellation_signal cancel;
  // The signal must be emitted on the strand the task runs on, hence this named strand and the
  // `post` below.
  auto strand = asio::make_strand(qv::rt::runtime());  // the signal is emitted where the task runs
  auto pending = asio::co_spawn(strand, request(stream), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(wait_for_log("Try again in 60 second", 5s));
  // The delay logged just before the cap was 32; 64 would exceed 60, so the cap applies.
  EXPECT_TRUE(wait_for_log("Try again in 32 second", 1s));
  EXPECT_EQ(stream->backoff(), 60u);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  // A terminal cancellation ends the request with an exception that the future rethrows.
  EXPECT_THROW(pending.get(), boost::system::system_error);
  const std::uint64_t id = stream->conn_id();
  stream.reset();
  p->stream.reset();
  EXPECT_FALSE(conn_map().get(id).has_value());
}

TEST_F(Persistent, MakeRequestIsAskedBeforeEveryAttemptAndItsFailureIsRetried) {
  Server server(send_then_close(1));
  auto calls = std::make_shared<std::atomic<int>>(0);
  const std::string url = server.url();
  MakeRequest make = [calls, url]() -> asio::awaitable<std::expected<HandshakeRequest, WebsocketError>> {
    // The counter is shared through a `shared_ptr` because `MakeRequest` can be copied. The second
    // call, made for the first reconnect, fails and is retried after a 1-unit backoff.
    int n = ++*calls;
    if (n == 2) co_return std::unexpected(WebsocketError::unknown("RuntimeError: boom"));
    co_return req(url + "?attempt=" + std::to_string(n));
  };
  auto items = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    RequestSource src = make;
    auto p = co_await open(std::move(src));
    if (!p) co_return out;
    for (int i = 0; i < 4; ++i) {
      auto item = co_await p->stream->next();
      out.push_back(describe(item));
    }
    co_return out;
  }());
  EXPECT_EQ(items, (std::vector<std::string>{"0", "<marker>", "0", "<marker>"}));
  EXPECT_EQ(calls->load(), 4);  // first, failed, retried, next reconnect
  EXPECT_TRUE(sink().has(Level::Error, "Failed to build reconnect request: Unknown error: RuntimeError: boom"));
  EXPECT_TRUE(sink().has(Level::Warn, "Try again in 1 second"));
  EXPECT_TRUE(sink().has(Level::Warn, "Reconnecting to " + url + "?attempt=3..."));
  EXPECT_TRUE(sink().has(Level::Warn, "Reconnected to " + url + "?attempt=4..."));
}

TEST_F(Persistent, OnConnectedFailureDuringReconnectIsAFailedAttempt) {
  Server server(send_then_close(1));
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The first call is the initial connect, so the failing second call turns the first reconnect
  // into a failed attempt. The third call succeeds, yielding the marker and then "0".
  Callback on_connected = [calls](QueueSender) -> asio::awaitable<Result> {
    if (++*calls == 2) co_return std::unexpected(WebsocketError::unknown("ValueError: boom"));
    co_return Result{};
  };
  auto items = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    RequestSource src = req(server.url());
    auto p = co_await open(std::move(src), on_connected);
    if (!p) co_return out;
    for (int i = 0; i < 3; ++i) {
      auto item = co_await p->stream->next();
      out.push_back(describe(item));
    }
    co_return out;
  }());
  EXPECT_EQ(items, (std::vector<std::string>{"0", "<marker>", "0"}));
  EXPECT_EQ(calls->load(), 3);
  EXPECT_TRUE(sink().has(Level::Error, "Failed to reconnect: Unknown error: ValueError: boom"));
  EXPECT_TRUE(sink().has(Level::Warn, "Try again in 1 second"));
}

TEST_F(Persistent, FirstConnectionFailureIsReturnedAtOnce) {
  unsigned short port;
  {
    // The server is destroyed at the end of this block, so nothing listens on `port` afterwards.
    Server s(echo);
    port = s.port();
  }
  const std::size_t before = conn_map().size();
  auto r = run(open(req("ws://127.0.0.1:" + std::to_string(port) + "/")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display().rfind("Failed to connect: ", 0), 0u);
  // A failed first connection never enters the map and is not retried, so no "Reconnecting" line
  // may appear.
  EXPECT_EQ(conn_map().size(), before);
  for (const auto& l : sink().lines()) EXPECT_EQ(l.message.find("Reconnecting"), std::string::npos);
}

TEST_F(Persistent, SilenceTriggersAReconnect) {
  std::atomic<int> accepted{0};
  Server server([&](ServerWs& ws) {
    // The first connection stays silent, so the 150ms stream timeout fires. Only the second
    // connection sends "after", which is why the marker comes first.
    if (++accepted > 1) ws.write(asio::buffer(std::string("after")));
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);
  });
  PersistOptions o = fast();
  o.connect.stream_timeout = 150ms;
  // The timeout message is printed to stdout rather than logged, so stdout is captured to check
  // it.
  testing::internal::CaptureStdout();
  auto items = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    RequestSource src = req(server.url());
    auto p = co_await open(std::move(src), kOk, o);
    if (!p) co_return out;
    for (int i = 0; i < 2; ++i) {
      auto item = co_await p->stream->next();
      out.push_back(describe(item));
    }
    co_return out;
  }());
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(items, (std::vector<std::string>{"<marker>", "after"}));
  EXPECT_NE(printed.find("stream timer ran out"), std::string::npos);
  EXPECT_TRUE(sink().has(Level::Warn, "Reconnected to " + server.url() + "..."));
}

TEST_F(Persistent, AbruptResetReconnectsAndKeepsOrder) {
  std::atomic<int> conns{0};
  Server server(Server::Handler([&](ServerWs& ws) {
    int c = ++conns;
    for (int i = 0; i < 3; ++i) ws.write(asio::buffer(std::to_string(c) + "." + std::to_string(i)));
    boost::system::error_code ec;
    // Linger with a zero timeout makes the close send a reset instead of a normal TCP close.
    ws.next_layer().set_option(asio::socket_base::linger(true, 0), ec);
    ws.next_layer().close(ec);
  }));
  auto items = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    RequestSource src = req(server.url());
    auto p = co_await open(std::move(src));
    if (!p) co_return out;
    // Eight items span at least three connections: three messages each, plus markers.
    while (out.size() < 8) {
      auto item = co_await p->stream->next();
      out.push_back(describe(item));
    }
    co_return out;
  }());
  // Messages in flight at a reset may be lost; those received are whole and in order.
  std::vector<std::string> msgs;
  for (const auto& s : items)
    if (s != "<marker>") msgs.push_back(s);
  // Payloads read "connection.index". With single-digit connection numbers they sort as strings in
  // arrival order, so a sorted list means no reordering.
  EXPECT_TRUE(std::is_sorted(msgs.begin(), msgs.end())) << ::testing::PrintToString(items);
  EXPECT_NE(std::find(items.begin(), items.end(), "<marker>"), items.end());
}

}  // namespace
}  // namespace qv::ws
