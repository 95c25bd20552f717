#include "core/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fault.hpp"

namespace qv::rt {
namespace {

thread_local bool t_worker = false;

struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;  // workers not yet out of io.run()
  // Joinable, never detached: only a join proves that a worker has also run its
  // thread-local destructors (OpenSSL's per-thread state among them), which must
  // happen before the process's exit cleanup frees what they touch.
  std::vector<std::thread> threads;
};

Runtime* build(std::string& error) noexcept {
  try {
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    auto* rt = new Runtime();  // leaked on purpose
    rt->threads.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      rt->threads.emplace_back([rt] {
        t_worker = true;
        for (;;) {
          try {
            rt->io.run();
            break;
          } catch (...) {
            // A handler must never throw; if one does, keep the worker alive
            // rather than let the exception leave the thread.
          }
        }
        std::lock_guard lk(rt->mu);
        --rt->running;
        rt->cv.notify_all();
      });
      // Counted only once started; none can leave io.run() before shutdown().
      std::lock_guard lk(rt->mu);
      ++rt->running;
    }
    return rt;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  return nullptr;
}

std::string g_error;
std::atomic<bool> g_shut_down{false};
std::atomic<bool> g_built{false};
Runtime* instance() noexcept {
  static Runtime* rt = [] {
    Runtime* r = build(g_error);
    g_built.store(true);
    return r;
  }();
  return rt;
}

}  // namespace

std::expected<boost::asio::io_context*, std::string> try_runtime() noexcept {
  if (Runtime* rt = instance()) return &rt->io;
  return std::unexpected("Failed to build the native task runtime: " + g_error);
}

boost::asio::io_context& runtime() {
  auto r = try_runtime();
  if (!r) fault(r.error());
  return **r;
}

bool on_worker_thread() noexcept { return t_worker; }

void shutdown(std::chrono::milliseconds timeout) noexcept {
  Runtime* rt = g_built.load() ? instance() : nullptr;
  if (g_shut_down.exchange(true) || rt == nullptr) return;
  rt->io.stop();
  if (t_worker) return;  // cannot wait for ourselves
  bool left;
  {
    std::unique_lock lk(rt->mu);
    left = rt->cv.wait_for(lk, timeout, [rt] { return rt->running == 0; });
  }
  // Every worker is past its last handler, so each join is short. A worker stuck
  // in a handler past the timeout is left running rather than hang the exit.
  if (!left) return;
  for (auto& t : rt->threads) {
    if (t.joinable()) t.join();
  }
}

bool is_shut_down() noexcept { return g_shut_down.load(); }

}  // namespace qv::rt
