#pragma once
// Running client calls from a test: each call is a native task on the runtime,
// waited for with a generous bound so that a hang fails instead of blocking.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "core/runtime.hpp"
#include "http/capture.hpp"
#include "http/client.hpp"
#include "text/url.hpp"

namespace qv::http::testing {

using Result = std::expected<RawResponse, HttpError>;

template <class T>
T run(boost::asio::awaitable<T> aw) {
  auto fut = boost::asio::co_spawn(boost::asio::make_strand(rt::runtime()), std::move(aw), boost::asio::use_future);
  if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    throw std::runtime_error("call did not complete");
  return fut.get();
}

inline text::Url url_of(const std::string& s) {
  auto u = text::parse_url(s);
  if (!u) throw std::runtime_error("bad test URL " + s);
  return *u;
}

inline Result call(const HttpClient& c, const std::string& url, std::string method = "GET",
                   std::optional<HeaderList> headers = std::nullopt, std::optional<std::string> body = std::nullopt) {
  return run(c.request(std::move(method), url_of(url), std::move(headers), std::move(body)));
}

// Injected time: a clock that moves only when told, and a sleep that records the
// wait and advances that clock instead of waiting.
struct FakeTime {
  std::mutex mu;
  WallClock::time_point now_ = WallClock::time_point(std::chrono::hours(24 * 365 * 50));
  std::vector<std::chrono::nanoseconds> waits;
  std::chrono::nanoseconds per_sleep{0};  // extra advance per sleep (0: advance by the wait)

  void install(ClientOptions& o) {
    o.now = [this] {
      std::lock_guard lk(mu);
      return now_;
    };
    o.sleep = [this](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lk(mu);
        waits.push_back(d);
        now_ += std::chrono::duration_cast<WallClock::duration>(per_sleep.count() ? per_sleep : d);
      }
      co_return;
    };
  }
};

inline HttpClient make_client(ClientOptions o = {}) {
  auto c = HttpClient::create(std::move(o));
  if (!c) throw std::runtime_error(c.error());
  return *c;
}

}  // namespace qv::http::testing
