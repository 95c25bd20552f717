// Peers that misbehave around the opening and closing handshakes: each case is a
// small server of its own.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/case_name.hpp"
#include "websocket/connection.hpp"
#include "websocket/persistent.hpp"
#include "ws_test_support.hpp"

namespace qv::ws {
namespace {

using namespace std::chrono_literals;
using namespace qv::ws::test;
using Level = qv::log::Level;
using Clock = std::chrono::steady_clock;

// One success callback, passed to both callback slots of connect and open_persistent throughout
// the file.
const Callback kOk = succeed();

// Elapsed steady-clock time since t0, truncated to whole milliseconds, for comparison with bounds
// such as 250ms and 2000ms.
std::chrono::milliseconds since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

// Reads what comes and answers nothing; after the client's end of the stream it
// still holds TCP open for a while, as a peer that never closes would.
constexpr auto kSilence = 2500ms;
// The loop ends on any read error, which comes once the client shuts its side or resets. The sleep
// then keeps the socket open for kSilence. That is longer than the 2000ms bounds checked below, so
// a test that ends sooner shows the client gave up on its own timeout rather than waiting for the
// server to drop TCP.
void stay_silent(tcp::socket& s) {
  char b[512];
  boost::system::error_code ec;
  while (!ec) s.read_some(asio::buffer(b), ec);
  std::this_thread::sleep_for(kSilence);
}

std::string close_frame(std::uint16_t code, const std::string& reason) {  // unmasked, as a server sends it
  // The first byte sets FIN and opcode 8 as in RFC 6455. The payload length sits in the single
  // second byte, so the frame holds together only while 2 + reason.size() stays below 126.
  // Example: close_frame(1001, "away") gives 0x88, 6, 0x03, 0xE9, then "away".
  std::string f{'\x88', static_cast<char>(2 + reason.size()), static_cast<char>(code >> 8),
                static_cast<char>(code & 0xFF)};
  return f + reason;
}

// Reads one masked client frame; returns its opcode.
int read_client_frame(tcp::socket& s) {
  unsigned char h[2];
  asio::read(s, asio::buffer(h));
  // The low seven bits hold the payload length; the value 126 means a 16-bit big-endian length
  // follows.
  std::size_t len = h[1] & 0x7F;
  if (len == 126) {
    unsigned char e[2];
    asio::read(s, asio::buffer(e));
    len = (std::size_t{e[0]} << 8) | e[1];
  }
  // Every client frame carries a four-byte masking key before the payload, so key and payload are
  // read together and discarded. Example: the client's Close 1000 "bye" has a 5-byte payload, so 9
  // bytes are read here and 8 is returned.
  std::string rest(4 + len, '\0');
  asio::read(s, asio::buffer(rest));
  return h[0] & 0x0F;
}

// A short close timeout, so tests that wait on it end well inside the peer's kSilence hold.
ConnectOptions quick_close() {
  ConnectOptions o;
  o.close_timeout = 300ms;
  return o;
}

// Not a coroutine (see the note on temporaries in connection.cpp).
asio::awaitable<std::expected<Connected, WebsocketError>> open(const std::string& url, ConnectOptions opts,
                                                               HeaderList headers = {}) {
  // The result of build_handshake is dereferenced without a check, so callers pass only URLs it
  // accepts. The awaitable from connect is handed back as it is, with no co_await here.
  return connect(*build_handshake(url, headers), 3600s, kOk, kOk, opts);
}

// What drain collected: the items in arrival order, the last being std::nullopt when the stream
// ended within the limit, plus the time taken.
struct Ending {
  std::vector<std::optional<ProtocolMessage>> items;  // up to and including the end
  std::chrono::milliseconds took{};
};

// Takes items until the end (at most `limit`), timing the whole.
asio::awaitable<Ending> drain(ReadStream& stream, int limit = 5) {
  // The loop stops at the first empty item, so items.size() is the number of messages plus one for
  // the end. A full limit with no empty last item means the stream was still open.
  Ending e;
  auto t0 = Clock::now();
  for (int i = 0; i < limit; ++i) {
    auto m = co_await stream.next();
    const bool end = !m.has_value();
    e.items.push_back(std::move(m));
    if (end) break;
  }
  e.took = since(t0);
  co_return e;
}

// True if any captured line at exactly this level begins with prefix; rfind(prefix, 0) == 0 is the
// usual starts-with test.
bool logged_starting(Level level, const std::string& prefix) {
  for (const auto& l : sink().lines())
    if (l.level == level && l.message.rfind(prefix, 0) == 0) return true;
  return false;
}

// Joins every captured message on its own indented line, so a failed expectation prints the whole
// log.
std::string all_lines() {
  std::string out;
  for (const auto& l : sink().lines()) out += "\n  " + l.message;
  return out;
}

class HostilePeer : public ::testing::Test {
 protected:
  // Clearing the shared sink before each test keeps log checks from seeing lines left by earlier
  // tests.
  void SetUp() override { sink().clear(); }
};

TEST_F(HostilePeer, SilentAfterAProtocolErrorEndsWithinTheCloseTimeout) {
  // The server sends one frame with a reserved opcode and then goes quiet. The client must fail
  // the connection and stop waiting for the closing handshake after close_timeout.
  Server server(Server::Handler([](ServerWs& ws) {
    const std::string bad_opcode{'\x83', '\x00'};  // opcode 3 is reserved
    asio::write(ws.next_layer(), asio::buffer(bad_opcode));
    stay_silent(ws.next_layer());
  }));
  // Stdout is captured so the test can check that no timer message is printed while the stream
  // ends.
  testing::internal::CaptureStdout();
  auto e = run([&]() -> asio::awaitable<Ending> {
    auto c = co_await open(server.url(), quick_close());
    if (!c) co_return Ending{};
    co_return co_await drain(c->stream);
  }());
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(e.items.size(), 1u);
  EXPECT_FALSE(e.items[0].has_value());
  // The lower bound leaves slack under the 300ms close_timeout. The upper bound sits below
  // kSilence, so the end came from the client's own timeout.
  EXPECT_GE(e.took, 250ms);
  EXPECT_LT(e.took, 2000ms);
  EXPECT_EQ(out.find("stream timer ran out"), std::string::npos);
  EXPECT_TRUE(logged_starting(Level::Warn, "Connection closed: WebSocket protocol error: "));
}

TEST_F(HostilePeer, CloseWithoutTcpCloseEndsWithinTheCloseTimeout) {
  // The peer starts the closing handshake with 1001 "away" but never closes TCP. Its Close must
  // still arrive as an item before the end.
  Server server(Server::Handler([](ServerWs& ws) {
    asio::write(ws.next_layer(), asio::buffer(close_frame(1001, "away")));
    stay_silent(ws.next_layer());
  }));
  auto e = run([&]() -> asio::awaitable<Ending> {
    auto c = co_await open(server.url(), quick_close());
    if (!c) co_return Ending{};
    co_return co_await drain(c->stream);
  }());
  // Two items: the peer's Close, then the empty end.
  ASSERT_EQ(e.items.size(), 2u);
  const auto& close = std::get<Close>(*e.items[0]);
  ASSERT_TRUE(close.frame.has_value());
  EXPECT_EQ(close.frame->code, 1001);
  EXPECT_EQ(close.frame->reason, "away");
  EXPECT_FALSE(e.items[1].has_value());
  EXPECT_LT(e.took, 2000ms);
  EXPECT_TRUE(sink().has(Level::Error, "Connection closed unexpectedly"));
}

// Our Close through the queue: the peer's answer reaches the read stream as a
// Close, then the stream ends; the pending read is not reported as an error.
struct AnswerCase {
  const char* name;
  std::string answer;  // the server's Close frame
  bool close_tcp;      // false: the server stays silent after answering
  // nullopt when the answer carries no code, as the two-byte empty Close does.
  std::optional<CloseFrame> expected;
};

// Adds one AnswerCase row per instance to the fixture's log clearing.
class CloseAnswer : public HostilePeer, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(CloseAnswer, IsDeliveredThenTheStreamEnds) {
  const AnswerCase& p = GetParam();
  // Atomic because the handler writes it on the server's thread, while the check reads it after
  // run returns.
  std::atomic<int> opcode{-1};
  Server server(Server::Handler([&](ServerWs& ws) {
    // Waits for the client's first frame, so the answer is sent only after the client's Close is
    // on the wire.
    opcode = read_client_frame(ws.next_layer());
    asio::write(ws.next_layer(), asio::buffer(p.answer));
    if (p.close_tcp) {
      boost::system::error_code ec;
      // A send-side shutdown gives the client an end of stream right after the Close, while
      // stay_silent keeps reading until the client hangs up. The error is ignored.
      ws.next_layer().shutdown(tcp::socket::shutdown_send, ec);
    }
    stay_silent(ws.next_layer());
  }));
  auto e = run([&]() -> asio::awaitable<Ending> {
    auto c = co_await open(server.url(), quick_close());
    if (!c) co_return Ending{};
    ProtocolMessage bye = Close{CloseFrame{1000, "bye"}};
    // The Close goes through the same sender queue as ordinary messages, behind anything already
    // queued.
    auto sent = co_await c->sender.send(std::move(bye));
    EXPECT_TRUE(sent.has_value());
    co_return co_await drain(c->stream);
  }());
  // 8 is the Close opcode, so the first frame the client wrote was its Close.
  EXPECT_EQ(opcode.load(), 8);
  ASSERT_EQ(e.items.size(), 2u);
  const auto& close = std::get<Close>(*e.items[0]);
  ASSERT_EQ(close.frame.has_value(), p.expected.has_value());
  if (p.expected) {
    EXPECT_EQ(close.frame->code, p.expected->code);
    EXPECT_EQ(close.frame->reason, p.expected->reason);
  }
  EXPECT_FALSE(e.items[1].has_value());
  EXPECT_LT(e.took, 2000ms);
  // Neither the peer's answer nor the end may be logged as a closed connection or a failed send;
  // all_lines prints the log if one is.
  EXPECT_FALSE(logged_starting(Level::Warn, "Connection closed: ")) << all_lines();
  EXPECT_FALSE(logged_starting(Level::Error, "Failed to send websocket message: ")) << all_lines();
}

// One peer answers with a code and reason and then half-closes. One answers with an empty Close
// and then half-closes. One answers with a code and reason and then stays silent. Each row's name
// field becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Peers, CloseAnswer,
    ::testing::Values(AnswerCase{"code_and_reason", close_frame(4001, "later"), true, CloseFrame{4001, "later"}},
                      AnswerCase{"empty", std::string{'\x88', '\x00'}, true, std::nullopt},
                      AnswerCase{"then_silent", close_frame(1000, "ok"), false, CloseFrame{1000, "ok"}}),
    qv::test::named([](const auto& row) { return std::string(row.name); }));

TEST_F(HostilePeer, CallerHeadersReplaceTheHandshakesOwn) {
  std::promise<std::vector<std::pair<std::string, std::string>>> seen;
  // A raw handler reads the request by hand before the upgrade, capturing every header field the
  // client sent. The fields reach the test thread through the promise.
  Server server(Server::RawHandler([&](tcp::socket& s) {
    beast::flat_buffer b;
    beast::http::request<beast::http::string_body> req;
    beast::http::read(s, b, req);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : req) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    seen.set_value(std::move(fields));
    ServerWs ws(std::move(s));
    // Accepting the request already read completes the upgrade. The read after it only blocks
    // until the client goes away, and its error is ignored.
    ws.accept(req);
    beast::flat_buffer r;
    boost::system::error_code ec;
    ws.read(r, ec);
  }));
  HeaderList headers;
  // Lower-case "host" checks that the caller's Host replaces the handshake's own whatever its
  // case. The two X-Tag entries check that duplicates are both sent.
  for (const auto& [n, v] : {std::pair{"host", "feed.example"}, std::pair{"User-Agent", "bot/1"},
                             std::pair{"X-Tag", "a"}, std::pair{"X-Tag", "b"}})
    headers.emplace_back(n, v);
  auto ok = run([&]() -> asio::awaitable<bool> {
    auto c = co_await open(server.url(), ConnectOptions{}, headers);
    co_return c.has_value();
  }());
  ASSERT_TRUE(ok);
  // set_value runs before accept, so by the time ok is true the fields are ready and this get does
  // not block.
  auto fields = seen.get_future().get();
  // Gathers the value of every field whose name matches without regard to case, in the order the
  // fields were sent.
  auto values = [&](std::string name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : fields)
      if (beast::iequals(n, name)) out.push_back(v);
    return out;
  };
  EXPECT_EQ(values("Host"), std::vector<std::string>{"feed.example"});
  EXPECT_EQ(values("User-Agent"), std::vector<std::string>{"bot/1"});
  EXPECT_EQ(values("X-Tag"), (std::vector<std::string>{"a", "b"}));
  // The handshake's own key is still sent exactly once beside the caller's headers.
  EXPECT_EQ(values("Sec-WebSocket-Key").size(), 1u);
  EXPECT_EQ(values("Upgrade"), std::vector<std::string>{"websocket"});
}

// A server that completes every handshake and closes at once.
void close_at_once(ServerWs& ws) {
  boost::system::error_code ec;
  // Any error from the close is ignored; the handler only needs the connection ended.
  ws.close(websocket::close_code::normal, ec);
}

// Options shared by the reconnect tests. Each test sets min_lifetime to decide whether a
// connection that ends quickly counts as a failed attempt.
PersistOptions storm_options(std::chrono::nanoseconds min_lifetime) {
  PersistOptions o;
  o.backoff_unit = 20ms;
  o.min_lifetime = min_lifetime;
  o.connect.close_timeout = 300ms;
  return o;
}

TEST_F(HostilePeer, CloseAtOnceCountsAsAFailedAttempt) {
  Server server(close_at_once);
  auto r = run([&]() -> asio::awaitable<std::pair<int, std::uint64_t>> {
    RequestSource src = *build_handshake(server.url(), {});
    // With min_lifetime at 1s, each connection closed at once falls short, so each counts as
    // failed and the backoff doubles from 1.
    auto p = co_await open_persistent(std::move(src), 3600s, kOk, kOk, storm_options(1s));
    if (!p) co_return std::pair{0, std::uint64_t{0}};
    int markers = 0;
    // Each of the three items is expected to be a ReconnectMarker, one per reconnect.
    for (int i = 0; i < 3; ++i) {
      auto item = co_await p->stream->next();
      markers += std::holds_alternative<ReconnectMarker>(item) ? 1 : 0;
    }
    co_return std::pair{markers, p->stream->backoff()};
  }());
  EXPECT_EQ(r.first, 3);
  EXPECT_EQ(r.second, 8u);  // 1, 2 and 4 were waited
  EXPECT_EQ(sink().count("Try again in 1 second"), 1u);
  EXPECT_EQ(sink().count("Try again in 2 second"), 1u);
  EXPECT_EQ(sink().count("Try again in 4 second"), 1u);
  // Four handshakes: the first connect and three reconnects.
  EXPECT_EQ(server.accepted(), 4);
  EXPECT_FALSE(logged_starting(Level::Error, "Failed to reconnect: "));
}

TEST_F(HostilePeer, ConnectionThatLivedLongerReconnectsAtOnce) {
  Server server([](ServerWs& ws) {
    // Each connection is held 400ms, past the 100ms min_lifetime, so its end does not count as a
    // failure.
    std::this_thread::sleep_for(400ms);
    close_at_once(ws);
  });
  auto r = run([&]() -> asio::awaitable<std::uint64_t> {
    RequestSource src = *build_handshake(server.url(), {});
    auto p = co_await open_persistent(std::move(src), 3600s, kOk, kOk, storm_options(100ms));
    if (!p) co_return 0;
    for (int i = 0; i < 2; ++i) (void)co_await p->stream->next();
    co_return p->stream->backoff();
  }());
  // The backoff stays at 1, and no "Try again in" line appears.
  EXPECT_EQ(r, 1u);
  for (const auto& l : sink().lines()) EXPECT_EQ(l.message.rfind("Try again in ", 0), std::string::npos) << l.message;
}

TEST_F(HostilePeer, PasswordIsHiddenInEveryConnectionLogLine) {
  Server server(close_at_once);
  // The URL carries user info with a password, which every log line must show as *** instead.
  const std::string url = "ws://trader:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/feed";
  const std::string shown = "ws://trader:***@127.0.0.1:" + std::to_string(server.port()) + "/feed";
  auto ok = run([&]() -> asio::awaitable<bool> {
    RequestSource src = *build_handshake(url, {});
    auto p = co_await open_persistent(std::move(src), 3600s, kOk, kOk, storm_options(0s));
    if (!p) co_return false;
    // Two items are awaited so that a reconnect and its log lines have happened before the checks.
    for (int i = 0; i < 2; ++i) (void)co_await p->stream->next();
    co_return true;
  }());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(sink().has(Level::Info, "Connecting to " + shown + "..."));
  EXPECT_TRUE(sink().has(Level::Warn, "Reconnecting to " + shown + "..."));
  EXPECT_TRUE(sink().has(Level::Warn, "Reconnected to " + shown + "..."));
  // Beyond the three lines above, no captured line may contain the password anywhere.
  for (const auto& l : sink().lines()) EXPECT_EQ(l.message.find("s3cret"), std::string::npos) << l.message;
}

// The consumer's own close: a Close 1000 behind what is queued, the peer's answer
// read, then the socket closed; the figures follow the connection.
TEST_F(HostilePeer, GracefulCloseRunsTheHandshakeAndTheFiguresFollow) {
  std::atomic<int> code{0};
  Server server(Server::Handler([&](ServerWs& ws) {
    // The server sends "hello" as text and then reads until error. The client's Close ends the
    // read, after which ws.reason() holds the code the client sent.
    ws.text(true);
    ws.write(asio::buffer(std::string("hello")));
    beast::flat_buffer b;
    boost::system::error_code ec;
    while (!ec) ws.read(b, ec);
    code = static_cast<int>(ws.reason().code);
  }));
  auto opts = quick_close();
  // The same LiveStats object is also kept in stats, so its figures can be read after the
  // connection is gone.
  opts.stats = std::make_shared<LiveStats>();
  auto stats = opts.stats;
  auto took = run([&]() -> asio::awaitable<std::chrono::milliseconds> {
    auto c = co_await open(server.url(), opts);
    if (!c) co_return std::chrono::milliseconds(-1);
    // connected_since is nonzero once connect has succeeded.
    EXPECT_NE(stats->connected_since.load(), 0);
    auto first = co_await c->stream.next();
    EXPECT_TRUE(first && std::holds_alternative<Text>(*first));
    const auto t0 = Clock::now();
    co_await close_gracefully(c->stream, c->sender, 5s);
    EXPECT_TRUE(c->stream.ended());
    ProtocolMessage late{Text{"late"}};
    // After the graceful close, the sender reports Gone for any further message.
    EXPECT_EQ(c->sender.try_send(late), QueueSender::Try::Gone);
    co_return since(t0);
  }());
  EXPECT_GE(took.count(), 0);
  EXPECT_LT(took, 2000ms);  // the answer came: no wait for the limit
  // The server thread records the code on its own time, so the test polls up to 200 times at 10ms
  // before checking.
  for (int i = 0; i < 200 && code == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(code, 1000);
  EXPECT_EQ(stats->messages.load(), 2u);  // "hello" and the answering Close
  EXPECT_EQ(stats->bytes.load(), 7u);     // 5, and the Close's code
  EXPECT_NE(stats->last_message.load(), 0);
  // connected_since goes back to 0 when the connection ends, which can lag behind close_gracefully
  // returning, hence the poll.
  for (int i = 0; i < 200 && stats->connected_since.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stats->connected_since.load(), 0);
}

TEST_F(HostilePeer, GracefulCloseWithASilentPeerEndsAtTheLimit) {
  Server server(Server::RawHandler([](tcp::socket& s) {
    // Completes the upgrade by hand, then answers nothing.
    beast::websocket::stream<tcp::socket> ws(std::move(s));
    ws.accept();
    stay_silent(ws.next_layer());
  }));
  auto took = run([&]() -> asio::awaitable<std::chrono::milliseconds> {
    ConnectOptions slow;
    slow.close_timeout = 10s;  // only the graceful close's own limit applies
    auto c = co_await open(server.url(), slow);
    if (!c) co_return std::chrono::milliseconds(-1);
    const auto t0 = Clock::now();
    // The 300ms passed here bounds the wait for an answer that never comes, so took lands between
    // 250ms and 2000ms.
    co_await close_gracefully(c->stream, c->sender, 300ms);
    EXPECT_TRUE(c->stream.ended());
    co_return since(t0);
  }());
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2000ms);
}

}  // namespace
}  // namespace qv::ws
