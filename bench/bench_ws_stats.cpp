// What the live connection figures cost the reader. A native client drains a local
// push feed (ws_bench_server's /push) once with a LiveStats attached and once
// without, in alternating order round after round, so that a busy machine weighs
// on both alike. The reader thread is what limits a push feed, and the counters
// run on it, once per message.
//
//   bench_ws_stats <port> [messages=400000] [rounds=5]
//
// Prints each round's messages per second with and without the counters, then the
// median ratio, and the counters' own cost in a tight loop (nanoseconds per message).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/runtime.hpp"
#include "websocket/connection.hpp"
#include "websocket/uri.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qv::ws::LiveStats;

// Messages per second over one drain of the feed, or a negative figure when the
// connection failed or the feed came short.
asio::awaitable<double> drain(std::string url, std::size_t expected, bool with_stats) {
  auto request = qv::ws::build_handshake(url, {});
  if (!request) co_return -1.0;
  qv::ws::ConnectOptions options;
  if (with_stats) options.stats = std::make_shared<LiveStats>();
  qv::ws::Callback ok = [](qv::ws::QueueSender) -> asio::awaitable<std::expected<void, qv::ws::WebsocketError>> {
    co_return std::expected<void, qv::ws::WebsocketError>{};
  };
  auto c = co_await qv::ws::connect(std::move(*request), 3600s, ok, ok, options);
  if (!c) co_return -1.0;
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t got = 0;
  for (;;) {
    std::optional<qv::ws::ProtocolMessage> m = co_await c->stream.next();
    if (!m || std::holds_alternative<qv::ws::Close>(*m)) break;
    ++got;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (got != expected || (with_stats && options.stats->messages.load() < expected)) co_return -2.0;
  co_return static_cast<double>(got) / s;
}

double run_round(const std::string& url, std::size_t n, bool with_stats) {
  auto fut = asio::co_spawn(qv::rt::make_strand(), drain(url, n, with_stats), asio::use_future);
  if (fut.wait_for(120s) != std::future_status::ready) {
    std::fprintf(stderr, "a drain did not finish in 120 s\n");
    std::exit(1);
  }
  const double rate = fut.get();
  if (rate < 0) {
    std::fprintf(stderr, rate == -1.0 ? "could not connect to %s\n" : "the feed at %s came short\n", url.c_str());
    std::exit(1);
  }
  return rate;
}

// The counters alone, as the reader updates them per message.
double counters_ns_per_message() {
  LiveStats stats;
  constexpr int kN = 5'000'000;
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kN; ++i) {
      stats.messages.fetch_add(1, std::memory_order_relaxed);
      stats.bytes.fetch_add(120, std::memory_order_relaxed);
      stats.last_message.store(LiveStats::ticks(std::chrono::steady_clock::now()), std::memory_order_relaxed);
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kN;
    best = std::min(best, ns);
  }
  if (stats.messages.load() != 5u * kN) std::exit(1);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_ws_stats <port> [messages] [rounds]\n");
    return 2;
  }
  const std::size_t n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 400'000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::string url = std::string("ws://127.0.0.1:") + argv[1] + "/push?n=" + std::to_string(n) + "&size=120";

  run_round(url, n, true);  // warms the runtime, the allocator and the server
  std::vector<double> ratios;
  std::printf("%-6s %16s %16s %8s\n", "round", "with, msg/s", "without, msg/s", "ratio");
  for (int r = 0; r < rounds; ++r) {
    // Alternate which goes first: whatever the machine does meanwhile falls on both.
    double with = 0, without = 0;
    if (r % 2 == 0) {
      with = run_round(url, n, true);
      without = run_round(url, n, false);
    } else {
      without = run_round(url, n, false);
      with = run_round(url, n, true);
    }
    ratios.push_back(with / without);
    std::printf("%-6d %16.0f %16.0f %8.3f\n", r + 1, with, without, with / without);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median ratio, with counters / without: %.3f\n", ratios[ratios.size() / 2]);
  std::printf("counters alone: %.1f ns per message\n", counters_ns_per_message());
  return 0;
}
