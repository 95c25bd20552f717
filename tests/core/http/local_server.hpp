#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for the client tests: every request is
// recorded, and a handler decides the raw bytes of the answer. It runs on its own
// io_context thread and stops in its destructor.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ascii.hpp"

namespace qv::http::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  // The value of a header (name compared without case), or "<absent>".
  [[nodiscard]] std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (ascii::iequals(k, name)) return v;
    return "<absent>";
  }
};

// What the handler answers: raw bytes, or `hang` to keep the connection silent, or
// `close` to drop it without a word.
struct Reply {
  std::string bytes;
  bool hang = false;
  bool close = false;
  bool close_after = false;  // write the bytes, then end the connection
  bool hang_after = false;   // write the bytes, then stay silent
  // After the bytes, writes what this returns again and again until it returns
  // nothing or the peer stops reading: an endless body.
  std::function<std::string()> stream = {};
};

inline std::string response(int status, std::vector<std::pair<std::string, std::string>> headers = {},
                            std::string body = "", bool add_length = true) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (add_length) out += "content-length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

class LocalServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&, int index)>;

  explicit LocalServer(Handler handler) : handler_(std::move(handler)), acceptor_(io_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LocalServer() {
    io_.stop();
    thread_.join();
  }

  [[nodiscard]] unsigned short port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  [[nodiscard]] std::vector<SeenRequest> requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  [[nodiscard]] std::size_t count() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }
  [[nodiscard]] int connections() const { return connections_.load(); }
  [[nodiscard]] int closed() const { return closed_.load(); }                // ended by either side
  [[nodiscard]] std::uint64_t streamed() const { return streamed_.load(); }  // bytes of endless bodies

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(io_, counted(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> counted(tcp::socket sock) {
    co_await session(std::move(sock));
    ++closed_;
  }

  asio::awaitable<void> session(tcp::socket sock) {
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      SeenRequest rq;
      std::string head = buf.substr(0, n);
      buf.erase(0, n);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      rq.method = first.substr(0, sp1);
      rq.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end + 2;
      size_t length = 0;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == pos || e == std::string::npos) break;
        std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        rq.headers.emplace_back(name, value);
      }
      if (auto cl = rq.header("content-length"); cl != "<absent>") length = std::stoul(cl);
      while (buf.size() < length) {
        char tmp[4096];
        auto [ec2, got] = co_await sock.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
        if (ec2) co_return;
        buf.append(tmp, got);
      }
      rq.body = buf.substr(0, length);
      buf.erase(0, length);
      int index;
      {
        std::lock_guard lk(mu_);
        index = static_cast<int>(seen_.size());
        seen_.push_back(rq);
      }
      Reply reply = handler_(rq, index);
      if (reply.close) co_return;
      if (reply.hang) {
        asio::steady_timer t(io_, std::chrono::hours(1));
        (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      auto [ec3, w] = co_await asio::async_write(sock, asio::buffer(reply.bytes), asio::as_tuple(asio::use_awaitable));
      if (ec3) co_return;
      if (reply.stream) {
        for (;;) {
          std::string more = reply.stream();
          if (more.empty()) break;
          auto [ec4, m] = co_await asio::async_write(sock, asio::buffer(more), asio::as_tuple(asio::use_awaitable));
          if (ec4) co_return;
          streamed_ += m;
        }
      }
      if (reply.close_after) co_return;
      if (reply.hang_after) {
        asio::steady_timer t(io_, std::chrono::hours(1));
        (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
    }
  }

  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::atomic<int> connections_{0};
  std::atomic<int> closed_{0};
  std::atomic<std::uint64_t> streamed_{0};
};

// A port on 127.0.0.1 with nothing listening (bound, then released).
inline unsigned short closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace qv::http::testing
