// A local WebSocket server for the WebSocket benchmark and the soak run, written
// with Beast so that the server is never what limits a client.
//
// Each connection chooses its behaviour by the request target:
//   /push?n=N&size=S   sends N text messages of S bytes as fast as TCP allows
//                      (frames pre-built and written in large batches), then a Close;
//   /rate?r=R&n=N      sends N text messages of 120 bytes, R per second on a fixed
//                      schedule, each starting with its send time ("<ns>,": the
//                      steady clock in nanoseconds, as Python's time.monotonic_ns()
//                      reads it), then a Close;
//   /echo              echoes every message back;
//   /soak?every=K      sends K numbered messages ("<seq>:" padded to 100 bytes; the
//                      sequence runs across connections), then drops the connection,
//                      alternately with a Close frame and with a TCP reset;
//   /stats             answers one text message: the number of soak messages sent.
// Prints "port <n>" on standard output once listening; runs until killed.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::atomic<unsigned long> g_soak_sent{0};
std::atomic<unsigned long> g_soak_seq{0};
std::atomic<unsigned long> g_soak_conns{0};

unsigned long param(const std::string& target, const std::string& key, unsigned long def) {
  auto pos = target.find(key + "=");
  if (pos == std::string::npos) return def;
  unsigned long v = def;
  const char* b = target.data() + pos + key.size() + 1;
  std::from_chars(b, target.data() + target.size(), v);
  return v;
}

// An unmasked server text frame.
void append_frame(std::string& out, const std::string& payload) {
  out.push_back(static_cast<char>(0x81));
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  out += payload;
}

asio::awaitable<void> push(websocket::stream<tcp::socket>& ws, unsigned long n, unsigned long size) {
  std::string payload =
      "{\"topic\":\"publicTrade.BTCUSDT\",\"ts\":1700000000000,\"data\":[{\"p\":\"43000.5\",\"v\":\"0.01\",\"S\":"
      "\"Buy\"}]}";
  payload.resize(size, ' ');
  std::string batch;
  const unsigned long per_batch = std::max<unsigned long>(1, 65536 / (size + 10));
  for (unsigned long i = 0; i < per_batch; ++i) append_frame(batch, payload);
  unsigned long sent = 0;
  while (sent < n) {
    const unsigned long k = std::min(per_batch, n - sent);
    std::size_t bytes = k == per_batch ? batch.size() : batch.size() / per_batch * k;
    auto [ec, w] = co_await asio::async_write(ws.next_layer(), asio::buffer(batch.data(), bytes), kTuple);
    (void)w;
    if (ec) co_return;
    sent += k;
  }
  co_await ws.async_close(websocket::close_code::normal, kTuple);
}

asio::awaitable<void> paced(websocket::stream<tcp::socket>& ws, unsigned long rate, unsigned long n) {
  asio::steady_timer timer(ws.get_executor());
  const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max<unsigned long>(rate, 1));
  const auto start = std::chrono::steady_clock::now();
  ws.text(true);
  std::string msg;
  for (unsigned long i = 0; i < n; ++i) {
    timer.expires_at(start + period * i);
    auto [tec] = co_await timer.async_wait(kTuple);
    (void)tec;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    msg = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + ",";
    msg.resize(120, 'x');
    auto [ec, w] = co_await ws.async_write(asio::buffer(msg), kTuple);
    (void)w;
    if (ec) co_return;
  }
  co_await ws.async_close(websocket::close_code::normal, kTuple);
}

asio::awaitable<void> echo(websocket::stream<tcp::socket>& ws) {
  beast::flat_buffer b;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(b, kTuple);
    (void)n;
    if (ec) co_return;
    ws.binary(!ws.got_text());
    auto [wec, m] = co_await ws.async_write(b.data(), kTuple);
    (void)m;
    if (wec) co_return;
    b.consume(b.size());
  }
}

asio::awaitable<void> soak(websocket::stream<tcp::socket>& ws, unsigned long every) {
  const unsigned long conn = ++g_soak_conns;
  for (unsigned long i = 0; i < every; ++i) {
    std::string msg = std::to_string(++g_soak_seq) + ":";
    msg.resize(100, 'x');
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(msg), kTuple);
    (void)n;
    if (ec) co_return;
    ++g_soak_sent;
  }
  if (conn % 2 == 0) {
    co_await ws.async_close(websocket::close_reason(websocket::close_code::going_away, "soak"), kTuple);
  } else {
    boost::system::error_code ec;
    ws.next_layer().set_option(asio::socket_base::linger(true, 0), ec);
    ws.next_layer().close(ec);
  }
}

asio::awaitable<void> session(tcp::socket socket) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.read_message_max(64u << 20);
  beast::flat_buffer buf;
  beast::http::request<beast::http::string_body> req;
  auto [rec, rn] = co_await beast::http::async_read(ws.next_layer(), buf, req, kTuple);
  (void)rn;
  if (rec) co_return;
  auto [aec] = co_await ws.async_accept(req, kTuple);
  if (aec) co_return;
  boost::system::error_code nd;
  ws.next_layer().set_option(tcp::no_delay(true), nd);
  const std::string target(req.target());
  if (target.rfind("/push", 0) == 0) {
    co_await push(ws, param(target, "n", 1000000), param(target, "size", 120));
  } else if (target.rfind("/rate", 0) == 0) {
    co_await paced(ws, param(target, "r", 1000), param(target, "n", 1000));
  } else if (target.rfind("/echo", 0) == 0) {
    co_await echo(ws);
  } else if (target.rfind("/soak", 0) == 0) {
    co_await soak(ws, param(target, "every", 5));
  } else if (target.rfind("/stats", 0) == 0) {
    std::string s = std::to_string(g_soak_sent.load());
    co_await ws.async_write(asio::buffer(s), kTuple);
    co_await ws.async_close(websocket::close_code::normal, kTuple);
  }
  // Wait for the peer to go, so that its last reads see our frames.
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, kTuple);
    (void)n;
    if (ec) break;
    buf.consume(buf.size());
  }
}

asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    // No structured bindings of co_await results here: g++ 12 destroys them twice.
    auto accepted = co_await acceptor.async_accept(kTuple);
    if (std::get<0>(accepted)) co_return;
    tcp::socket s = std::move(std::get<1>(accepted));
    asio::co_spawn(acceptor.get_executor(), session(std::move(s)), asio::detached);
  }
}

int main(int argc, char** argv) {
  unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::printf("port %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(io, listen(acceptor), asio::detached);
  io.run();
}
