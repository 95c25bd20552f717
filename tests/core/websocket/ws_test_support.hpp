#pragma once
// Loopback WebSocket servers for the core tests (Beast, synchronous, one thread
// per connection) and a log sink that records what the client logs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "websocket/connection.hpp"

namespace qv::ws::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using ServerWs = websocket::stream<tcp::socket>;

struct LogLine {
  std::string target;
  qv::log::Level level;
  std::string message;
};

class RecordingSink final : public qv::log::Sink {
 public:
  int max_level(std::string_view) noexcept override { return static_cast<int>(qv::log::Level::Debug); }
  void write(const qv::log::Record& r) noexcept override {
    std::lock_guard lk(mu_);
    lines_.push_back({std::string(r.target), r.level, std::string(r.message)});
  }
  std::vector<LogLine> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  bool has(qv::log::Level level, const std::string& message) {
    for (const auto& l : lines())
      if (l.level == level && l.message == message && l.target == "quillvane_websocket") return true;
    return false;
  }
  std::size_t count(const std::string& message) {
    std::size_t n = 0;
    for (const auto& l : lines())
      if (l.message == message) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<LogLine> lines_;
};

inline RecordingSink& sink() {
  static RecordingSink* s = [] {
    auto* r = new RecordingSink();
    (void)qv::log::install(r);
    return r;
  }();
  return *s;
}

// A peer that completes the handshake and then sends nothing until the client goes.
inline void answer_nothing(ServerWs& ws) {
  beast::flat_buffer b;
  boost::system::error_code ec;
  ws.read(b, ec);
}

// Accepts connections on 127.0.0.1 and runs `handler` for each in its own thread.
// With `upgrade` false the handler gets the raw socket (for refusals and drops).
class Server {
 public:
  using Handler = std::function<void(ServerWs&)>;
  using RawHandler = std::function<void(tcp::socket&)>;

  explicit Server(Handler h, unsigned short port = 0) : handler_(std::move(h)) { start(port); }
  explicit Server(RawHandler h) : raw_(std::move(h)) { start(); }
  ~Server() { stop(); }

  unsigned short port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }
  int accepted() const { return accepted_.load(); }

  void stop() {
    if (stopped_.exchange(true)) return;
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    if (thread_.joinable()) thread_.join();
    acceptor_.close(ec);
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
      ts.swap(workers_);
    }
    for (auto& t : ts) t.join();
  }

 private:
  void start(unsigned short port = 0) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        auto sock = std::make_shared<tcp::socket>(io_);
        acceptor_.accept(*sock, ec);
        if (ec) return;
        ++accepted_;
        // stop() wakes a handler blocked on the connection through a descriptor of
        // its own (a dup of the socket's): the handler's thread owns the socket
        // object and may close it (Beast's teardown does) at any moment, so no
        // other thread may touch it. Shutting the dup down acts on the same
        // connection, and the dup stays open, so never names another socket, until
        // the handler is done.
        const int fd = ::dup(sock->native_handle());
        if (fd < 0) continue;
        std::lock_guard lk(mu_);
        sockets_.push_back(fd);
        workers_.emplace_back([this, sock, fd] {
          struct Registered {
            Server* server;
            int fd;
            ~Registered() {
              std::lock_guard lk(server->mu_);
              std::erase(server->sockets_, fd);
              ::close(fd);
            }
          };
          Registered registered{this, fd};
          try {
            if (raw_) {
              raw_(*sock);
            } else {
              ServerWs ws(std::move(*sock));
              ws.accept();
              handler_(ws);
            }
          } catch (...) {}
        });
      }
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  Handler handler_;
  RawHandler raw_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> sockets_;  // dups of the open connections' descriptors
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopped_{false};
};

// Runs a coroutine on a strand of the native runtime, as the module's own tasks
// run, and waits for its result.
template <class T>
T run(asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto fut = asio::co_spawn(qv::rt::make_strand(), std::move(a), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish in time";
    std::abort();
  }
  return fut.get();
}

inline void echo(ServerWs& ws) {
  beast::flat_buffer b;
  for (;;) {
    ws.read(b);
    ws.text(ws.got_text());
    ws.write(b.data());
    b.consume(b.size());
  }
}

// An on_connected / on_heartbeat callback that succeeds at once.
inline Callback succeed() {
  using Result = std::expected<void, WebsocketError>;
  return [](QueueSender) -> asio::awaitable<Result> { co_return Result{}; };
}

}  // namespace qv::ws::test
