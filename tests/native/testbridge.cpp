// A test-only extension exposing a few native operations through the async bridge,
// so the bridge can be exercised before (and independently of) the network classes.
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "core/log.hpp"
#include "python/bridge.hpp"
#include "python/module.hpp"

namespace {

using namespace qv::py;
namespace asio = boost::asio;

std::atomic<long> g_dropped{0};

struct DropCounter {
  bool finished = false;
  ~DropCounter() {
    if (!finished) g_dropped.fetch_add(1);
  }
};

asio::awaitable<void> sleep_for(double seconds) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
  co_await t.async_wait(asio::use_awaitable);
}

auto pass_through = [](WorkerRef v) -> PyObject* { return v.release(); };

bool parse_seconds(PyObject* o, double& out) {
  out = PyFloat_AsDouble(o);
  return !(out == -1.0 && PyErr_Occurred());
}

// sleep_value(seconds, value)
PyObject* sleep_value(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  double secs;
  if (nargs != 2 || !parse_seconds(args[0], secs)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "sleep_value(seconds, value)");
    return nullptr;
  }
  auto ctx = current_task_context();
  if (!ctx) return nullptr;
  WorkerRef value(PyRef::borrow(args[1]));
  auto task = [](double s, WorkerRef v) -> asio::awaitable<Outcome<WorkerRef>> {
    co_await sleep_for(s);
    co_return std::move(v);
  };
  return spawn_as_awaitable<WorkerRef>(ctx, task(secs, std::move(value)), pass_through);
}

// noop(): completes at once on a worker, the round trip and nothing else.
PyObject* noop(PyObject*, PyObject*) noexcept {
  auto ctx = current_task_context();
  if (!ctx) return nullptr;
  auto task = []() -> asio::awaitable<Outcome<int>> { co_return 0; };
  return spawn_as_awaitable<int>(ctx, task(), [](int) -> PyObject* { Py_RETURN_NONE; });
}

// ready_value(value): the fast path.
PyObject* ready_value(PyObject*, PyObject* value) noexcept {
  PyObject* loop = running_loop();
  if (loop == nullptr) return nullptr;
  return completed_future(loop, value);
}

// fail(message, seconds): a native error after a sleep.
PyObject* fail(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  double secs;
  auto msg = nargs == 2 ? arg_str(args[0], "message") : std::nullopt;
  if (!msg || !parse_seconds(args[1], secs)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "fail(message, seconds)");
    return nullptr;
  }
  auto ctx = current_task_context();
  if (!ctx) return nullptr;
  auto task = [](std::string m, double s) -> asio::awaitable<Outcome<WorkerRef>> {
    co_await sleep_for(s);
    co_return std::unexpected(std::move(m));
  };
  return spawn_as_awaitable<WorkerRef>(ctx, task(std::string(*msg), secs), pass_through);
}

// fault(message): an internal fault inside the task ("" for one without text).
PyObject* fault(PyObject*, PyObject* arg) noexcept {
  auto msg = arg_str(arg, "message");
  if (!msg) return nullptr;
  auto ctx = current_task_context();
  if (!ctx) return nullptr;
  auto task = [](std::string m) -> asio::awaitable<Outcome<WorkerRef>> {
    co_await sleep_for(0.001);
    if (m.empty()) throw 42;  // a fault that carries no text
    qv::fault(m);
  };
  return spawn_as_awaitable<WorkerRef>(ctx, task(std::string(*msg)), pass_through);
}

// await_coro(awaitable): awaits it from a native task; returns ("ok", value) or
// ("err", exception).
PyObject* await_coro(PyObject*, PyObject* awaitable) noexcept {
  auto ctx = current_task_context();
  if (!ctx) return nullptr;
  auto task = [](TaskContextPtr c, WorkerRef aw) -> asio::awaitable<Outcome<std::pair<bool, WorkerRef>>> {
    auto r = co_await await_python_with(c, std::move(aw));
    if (r) co_return std::pair{true, std::move(*r)};
    co_return std::pair{false, std::move(r.error())};
  };
  return spawn_as_awaitable<std::pair<bool, WorkerRef>>(ctx, task(ctx, WorkerRef(PyRef::borrow(awaitable))),
                                                        [](std::pair<bool, WorkerRef> p) -> PyObject* {
                                                          PyObject* v = p.second ? p.second.get() : Py_None;
                                                          return Py_BuildValue("(sO)", p.first ? "ok" : "err", v);
                                                        });
}

// run_until_cancelled(): sleeps for an hour; counts itself in dropped_count()
// when it is dropped before finishing.
PyObject* run_until_cancelled(PyObject*, PyObject*) noexcept {
  auto ctx = current_task_context();
  if (!ctx) return nullptr;
  auto task = []() -> asio::awaitable<Outcome<WorkerRef>> {
    DropCounter guard;
    co_await sleep_for(3600);
    guard.finished = true;
    co_return WorkerRef();
  };
  return spawn_as_awaitable<WorkerRef>(ctx, task(), pass_through);
}

PyObject* dropped_count(PyObject*, PyObject*) noexcept { return PyLong_FromLong(g_dropped.load()); }

// This module carries its own copy of the log facade; these two give tests a
// native log source wired through the very same bridge code as quillvane's.
PyObject* install_bridge(PyObject*, PyObject*) noexcept {
  if (!install_log_bridge()) return nullptr;
  Py_RETURN_NONE;
}

constinit qv::log::Target g_fixed_target{"quillvane_testbridge::fixed"};

// log(target, level, message): level 1..5 = error, warn, info, debug, trace.
// The target "fixed" uses a compiled-in target whose level the facade caches.
PyObject* log_record(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "log(target, level, message)");
    return nullptr;
  }
  auto target = arg_str(args[0], "target");
  long level = PyLong_AsLong(args[1]);
  auto message = arg_str(args[2], "message");
  if (!target || (level == -1 && PyErr_Occurred()) || !message) return nullptr;
  const auto lvl = static_cast<qv::log::Level>(level);
  // Logged from a worker thread, as the network code does.
  std::string t(*target), m(*message);
  Py_BEGIN_ALLOW_THREADS std::thread([&] {
    if (t == "fixed") {
      QV_LOG(g_fixed_target, lvl, m);
    } else {
      qv::log::write_dynamic(t, lvl, m);
    }
  }).join();
  Py_END_ALLOW_THREADS Py_RETURN_NONE;
}

PyMethodDef g_methods[] = {{"install_log_bridge", install_bridge, METH_NOARGS, nullptr},
                           {"log", fastcall<log_record>(), METH_FASTCALL, nullptr},
                           {"sleep_value", fastcall<sleep_value>(), METH_FASTCALL, nullptr},
                           {"ready_value", ready_value, METH_O, nullptr},
                           {"noop", noop, METH_NOARGS, nullptr},
                           {"fail", fastcall<fail>(), METH_FASTCALL, nullptr},
                           {"fault", fault, METH_O, nullptr},
                           {"await_coro", await_coro, METH_O, nullptr},
                           {"run_until_cancelled", run_until_cancelled, METH_NOARGS, nullptr},
                           {"dropped_count", dropped_count, METH_NOARGS, nullptr},
                           {nullptr, nullptr, 0, nullptr}};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, "_quillvane_testbridge", nullptr, -1, g_methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quillvane_testbridge() {
  PyRef m = PyRef::steal(PyModule_Create(&g_def));
  if (!m || PyModule_AddObjectRef(m.get(), "TaskFault", task_fault_type()) < 0) return nullptr;
  return m.release();
}
