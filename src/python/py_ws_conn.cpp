#include "python/py_ws_conn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include "python/binding.hpp"
#include "python/bridge.hpp"
#include "python/datetime_api.hpp"
#include "python/gil.hpp"
#include "python/py_ws_message.hpp"
#include "websocket/connection.hpp"
#include "websocket/persistent.hpp"

namespace qv::py {
namespace {

namespace asio = boost::asio;
namespace ws = qv::ws;
using Result = std::expected<void, ws::WebsocketError>;

constexpr std::string_view kConnectionClosed = "Connection closed";
// How long aclose waits for the peer's answer to its Close.
constexpr std::chrono::seconds kCloseLimit{5};

PyTypeObject* g_sender = nullptr;
PyTypeObject* g_conn_iter = nullptr;
PyTypeObject* g_persist_iter = nullptr;

PyObject* g_sender_ready = nullptr;  // Sender.send's completed awaitable, reused (GIL)

// ---- Sender ---------------------------------------------------------------------------------

PyObject* new_sender(ws::QueueSender s) noexcept {
  PyTypeObject* type = ws_sender_type();
  if (type == nullptr) return nullptr;
  return box_new<ws::QueueSender>(type, std::move(s));
}

struct Unit {};
PyObject* none_of(Unit) { Py_RETURN_NONE; }

asio::awaitable<Outcome<Unit>> send_task(ws::QueueSender sender, ws::ProtocolMessage m) {
  auto r = co_await sender.send(std::move(m));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Unit{};
}

PyObject* sender_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  static constexpr std::array<const char*, 1> kNames{"message"};
  Bound<1> a;
  if (!qv::py::bind("send", kNames, 1, args, nargs, kwnames, a)) return nullptr;
  auto entry = PythonEntry::enter();  // making its future runs Python
  if (!entry) return nullptr;
  return guard([&]() -> PyObject* {
    auto m = message_to_protocol(a[0], "message");
    if (!m) return nullptr;
    PyObject* loop = running_loop();
    if (loop == nullptr) return nullptr;
    ws::QueueSender& sender = value_of<ws::QueueSender>(self);
    // The fast path: room in the queue means the message is queued now.
    switch (sender.try_send(*m)) {
      case ws::QueueSender::Try::Queued: return ready_awaitable(g_sender_ready, Py_None);
      case ws::QueueSender::Try::Gone: return failed_future(loop, ws::kReceiverGone);
      case ws::QueueSender::Try::Full: break;
    }
    auto ctx = current_task_context();
    if (!ctx) return nullptr;
    return spawn_as_awaitable<Unit>(std::move(ctx), send_task(sender, std::move(*m)), none_of);
  });
}

PyMethodDef g_sender_methods[] = {{"send", fastcall<sender_send>(), kFast, "send($self, message)\n--\n\n"},
                                  {nullptr, nullptr, 0, nullptr}};
PyType_Slot g_sender_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<ws::QueueSender>)},
                                {Py_tp_methods, g_sender_methods},
                                {0, nullptr}};
PyType_Spec g_sender_spec = {"Sender", sizeof(Boxed<ws::QueueSender>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             g_sender_slots};

// ---- callbacks ---------------------------------------------------------------------------------

// Where `on_connected` runs: the context of whoever drives the connection at that
// moment (the call of the connection function, then the request a reconnect is for).
struct Driver {
  std::mutex mu;
  TaskContextPtr ctx;
  void set(TaskContextPtr c) {
    std::lock_guard lk(mu);
    ctx = std::move(c);
  }
  TaskContextPtr get() {
    std::lock_guard lk(mu);
    return ctx;
  }
};

struct Callable {
  WorkerRef fn;
};

// Calls `fn` (with a new Sender around `sender`, or with no argument) and awaits
// the awaitable it returns on `ctx`'s loop. The value, or "TypeName: message".
asio::awaitable<std::expected<WorkerRef, std::string>> call_and_await(std::shared_ptr<Callable> fn,
                                                                      std::optional<ws::QueueSender> sender,
                                                                      TaskContextPtr ctx) {
  WorkerRef awaitable;
  {
    auto gil = WorkerGil::acquire();
    if (!gil) co_return std::unexpected(std::string("interpreter is shutting down"));
    // Dropped by the cycle collector along with its iterator: the connection is closing.
    if (!fn->fn) co_return std::unexpected(std::string(kConnectionClosed));
    PyRef result;
    if (sender) {
      PyRef s = PyRef::steal(new_sender(std::move(*sender)));
      if (s) result = PyRef::steal(PyObject_CallOneArg(fn->fn.get(), s.get()));
    } else {
      result = PyRef::steal(PyObject_CallNoArgs(fn->fn.get()));
    }
    if (!result) co_return std::unexpected(describe_current_exception());
    awaitable = WorkerRef(std::move(result));
  }
  auto out = co_await await_python_with(ctx, std::move(awaitable));
  if (out) co_return std::move(*out);
  auto gil = WorkerGil::acquire();
  if (!gil) co_return std::unexpected(std::string("interpreter is shutting down"));
  co_return std::unexpected(describe_exception(out.error().get()));
}

ws::Callback sender_callback(std::shared_ptr<Callable> fn, std::function<TaskContextPtr()> where) {
  return [fn = std::move(fn), where = std::move(where)](ws::QueueSender s) -> asio::awaitable<Result> {
    TaskContextPtr ctx = where();
    std::optional<ws::QueueSender> arg(std::move(s));
    auto out = co_await call_and_await(fn, std::move(arg), std::move(ctx));
    if (!out) co_return std::unexpected(ws::WebsocketError::unknown(std::move(out.error())));
    co_return Result{};
  };
}

ws::MakeRequest make_request_callback(std::shared_ptr<Callable> fn, TaskContextPtr ctx) {
  return [fn = std::move(fn),
          ctx = std::move(ctx)]() -> asio::awaitable<std::expected<ws::HandshakeRequest, ws::WebsocketError>> {
    std::optional<ws::QueueSender> none;
    auto out = co_await call_and_await(fn, std::move(none), ctx);
    if (!out) co_return std::unexpected(ws::WebsocketError::unknown(std::move(out.error())));
    std::optional<RequestValue> req;
    {
      auto gil = WorkerGil::acquire();
      if (!gil) co_return std::unexpected(ws::WebsocketError::unknown("interpreter is shutting down"));
      req = request_arg(out->get(), "request");
      if (!req) co_return std::unexpected(ws::WebsocketError::unknown(describe_current_exception()));
    }
    co_return ws::build_handshake(req->uri, req->headers);
  };
}

// ---- delivery on the loop's thread --------------------------------------------------------------
//
// A request that finds a message buffered completes at once. One that finds none
// parks its future on the iterator, in call order, and the iterator parks a waker
// on the connection's inbox. The reader, pushing into an inbox with a waker, queues
// one drain of the iterator on the loop's completion queue; the drain converts what
// arrived and completes the parked futures in order, on the loop's thread. Until a
// message is handed to a future it stays in the inbox, so a cancelled request
// loses nothing: a parked future that is done is simply skipped.

using Clock = std::chrono::steady_clock;

struct Parked {
  WorkerRef future;
  Clock::time_point started;  // its stream timer counts from here (or from when it comes first)
  Py_ssize_t batch = 0;       // next_batch's limit; 0 for one message
  TaskContextPtr ctx;         // PersistConnIter: where on_connected runs if it waits for a reconnect
};

// One step of a stream: a message, the end (an empty inner optional) or nothing yet.
using Step = std::optional<std::optional<ws::ProtocolMessage>>;

struct IterCore;
void drain(IterCore& it) noexcept;

class LoopWaker final : public ws::Waker {
 public:
  LoopWaker(std::shared_ptr<detail::LoopQueue> q, std::weak_ptr<IterCore> t) noexcept
      : queue(std::move(q)), target(std::move(t)) {}
  void wake() noexcept override;
  std::atomic<bool> pending{false};  // a drain is queued and has not started
  const std::shared_ptr<detail::LoopQueue> queue;
  const std::weak_ptr<IterCore> target;
};

// The loop-side state of an iterator; everything but the waker's flag is touched
// only with the GIL held.
struct IterCore : std::enable_shared_from_this<IterCore> {
  // The stream's side.
  virtual Step poll(Clock::time_point started, Clock::time_point now) = 0;
  virtual Step try_now() = 0;  // for a request that has just begun: no timer to check
  virtual bool park(Clock::time_point started) = 0;
  virtual void unpark() noexcept = 0;
  // True when the head request must wait for something other than the inbox.
  virtual bool hold(Parked&) noexcept { return false; }
  virtual bool holding() const noexcept { return false; }
  virtual void parked_while_holding(PyObject*) noexcept {}

  // Closing, on the loop's thread: from now on nothing of the stream is touched
  // here; it belongs to the returned task, which ends the connection.
  virtual asio::awaitable<void> take_for_close() = 0;

  // Ends every waiting request with "Connection closed".
  void fail_parked() noexcept {
    for (Parked& p : parked) {
      if (future_done(p.future.get())) continue;
      if (!settle_future(p.future.get(), new_exception(kConnectionClosed), true)) PyErr_Clear();
    }
    parked.clear();
    unpark();
    keep.reset();
  }

  // Marks the iterator closed and returns the task that closes the connection,
  // or nothing when it was closed already.
  std::optional<asio::awaitable<void>> begin_close() noexcept {
    if (closed) return std::nullopt;
    fail_parked();
    closed = true;
    try {
      return take_for_close();
    } catch (...) {
      return std::nullopt;  // out of memory: dropping the stream still closes the socket
    }
  }

  void pop_head(Clock::time_point now) noexcept {
    PyRef done = PyRef::steal(parked.front().future.release());
    parked.pop_front();
    if (!parked.empty() && parked.front().started < now) parked.front().started = now;
  }

  std::deque<Parked> parked;
  std::shared_ptr<LoopWaker> waker;
  std::shared_ptr<IterCore> keep;  // itself, while requests are parked: they hold the stream
  PyObject* ready = nullptr;       // the awaitable of completed requests, reused (GIL)
  bool closed = false;             // by aclose or the cycle collector
  WorkerRef close_future;          // what aclose returned, returned again by later calls
  std::shared_ptr<ws::LiveStats> stats;
  // The Python callables the connection keeps, reported to the cycle collector.
  std::vector<std::shared_ptr<Callable>> callables;

  IterCore() = default;
  IterCore(const IterCore&) = delete;
  IterCore& operator=(const IterCore&) = delete;
  virtual ~IterCore() { release_anywhere(PyRef::steal(ready)); }
};

void LoopWaker::wake() noexcept {
  if (pending.exchange(true, std::memory_order_acq_rel)) return;
  std::shared_ptr<IterCore> t = target.lock();
  if (!t) return;
  LoopWaker* self = this;
  const bool queued = queue->push([t = std::move(t), self]() {
    if (t->waker.get() != self) return;  // the iterator moved to another loop meanwhile
    self->pending.store(false, std::memory_order_release);
    drain(*t);
  });
  if (!queued) pending.store(false, std::memory_order_release);
}

// A message for Python: one object, or for next_batch a list of it and of what
// else is buffered, up to `batch`. Null with an exception set on failure.
PyObject* take_value(IterCore& it, ws::ProtocolMessage&& first, Py_ssize_t batch, Clock::time_point started,
                     Clock::time_point now, bool timed) {
  PyRef msg = PyRef::steal(message_from_protocol(std::move(first)));
  if (!msg || batch == 0) return msg.release();
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list || PyList_Append(list.get(), msg.get()) < 0) return nullptr;
  while (PyList_GET_SIZE(list.get()) < batch) {
    Step more = timed ? it.poll(started, now) : it.try_now();
    // Nothing more, or the end: an ended stream keeps answering the end, so the
    // next request still gets it.
    if (!more || !*more) break;
    PyRef next = PyRef::steal(message_from_protocol(std::move(**more)));
    if (!next || PyList_Append(list.get(), next.get()) < 0) return nullptr;
  }
  return list.release();
}

// On the loop's thread, with the GIL; the caller keeps `it` alive.
void drain(IterCore& it) noexcept {
  if (it.closed) return;  // the stream belongs to the closing task
  try {
    Clock::time_point now = Clock::now();
    for (;;) {
      while (!it.parked.empty() && future_done(it.parked.front().future.get())) it.pop_head(now);
      if (it.parked.empty()) {
        it.unpark();
        it.keep.reset();
        return;
      }
      Parked& head = it.parked.front();
      if (it.hold(head)) return;
      Step step = it.poll(head.started, now);
      if (!step) {
        if (it.park(head.started)) return;
        now = Clock::now();  // something came meanwhile
        continue;
      }
      PyObject* fut = head.future.get();
      if (!*step) {
        if (!settle_future(fut, new_exception(kConnectionClosed), true)) PyErr_Clear();
      } else {
        PyObject* value = take_value(it, std::move(**step), head.batch, head.started, now, true);
        if (!settle_future(fut, value, value == nullptr)) PyErr_Clear();
      }
      it.pop_head(now);
    }
  } catch (...) {
    // Out of memory: what was not delivered stays buffered for the next drain.
    raise_current_exception_as_fault();
    PyErr_WriteUnraisable(nullptr);
  }
}

// __anext__ (batch 0) and next_batch.
PyObject* request(IterCore& it, Py_ssize_t batch, bool with_context) noexcept {
  auto entry = PythonEntry::enter();  // settling earlier requests and making futures run Python
  if (!entry) return nullptr;
  return guard([&]() -> PyObject* {
    PyObject* loop = running_loop();
    if (loop == nullptr) return nullptr;
    if (it.closed) return failed_future(loop, kConnectionClosed);
    if (!it.parked.empty()) drain(it);  // earlier requests come first
    if (it.parked.empty() && !it.holding()) {
      Step step = it.try_now();
      if (step) {
        if (!*step) return failed_future(loop, kConnectionClosed);
        const auto now = Clock::now();
        PyRef value = PyRef::steal(take_value(it, std::move(**step), batch, now, now, false));
        if (!value) return nullptr;
        return ready_awaitable(it.ready, value.get());
      }
    }
    std::shared_ptr<detail::LoopQueue> queue = loop_queue(loop);
    if (!queue) return nullptr;
    if (!it.waker || it.waker->queue != queue) {
      if (!it.parked.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "the iterator is already awaited from another event loop");
        return nullptr;
      }
      it.unpark();
      it.waker = std::make_shared<LoopWaker>(std::move(queue), it.weak_from_this());
    }
    TaskContextPtr ctx;
    if (with_context) {
      ctx = current_task_context();
      if (!ctx) return nullptr;
    }
    PyRef fut = new_future(loop);
    if (!fut) return nullptr;
    const bool first = it.parked.empty();
    it.parked.push_back(Parked{WorkerRef(fut), Clock::now(), batch, std::move(ctx)});
    if (it.holding()) it.parked_while_holding(fut.get());
    if (first) {
      it.keep = it.shared_from_this();
      drain(it);
    }
    return fut.release();
  });
}

std::optional<Py_ssize_t> batch_arg(const char* fname, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) noexcept {
  static constexpr std::array<const char*, 1> kNames{"max_messages"};
  Bound<1> a;
  if (!qv::py::bind(fname, kNames, 0, args, nargs, kwnames, a)) return std::nullopt;
  if (a[0] == nullptr) return 1024;
  if (!PyLong_Check(a[0])) {
    raise_conversion_error(a[0], "int");
    prefix_argument_error("max_messages");
    return std::nullopt;
  }
  const Py_ssize_t n = PyLong_AsSsize_t(a[0]);
  if (n == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return std::nullopt;
    PyErr_Clear();
    // Beyond any buffer: as many as there are. A huge negative is still refused below.
    PyRef zero = PyRef::steal(PyLong_FromLong(0));
    if (!zero || PyObject_RichCompareBool(a[0], zero.get(), Py_GT) != 1) {
      if (PyErr_Occurred()) return std::nullopt;
      PyErr_SetString(PyExc_ValueError, "max_messages must be at least 1");
      return std::nullopt;
    }
    return PY_SSIZE_T_MAX;
  }
  if (n < 1) {
    PyErr_SetString(PyExc_ValueError, "max_messages must be at least 1");
    return std::nullopt;
  }
  return n;
}

PyObject* iter_self(PyObject* self) noexcept { return Py_NewRef(self); }

// Both iterators' requests; a core's kRequestContext says whether each request
// keeps its caller's context (for on_connected, when it waits for a reconnect).
template <class Ptr>
PyObject* iter_anext(PyObject* self) noexcept {
  return request(*value_of<Ptr>(self), 0, Ptr::element_type::kRequestContext);
}

template <class Ptr>
PyObject* iter_next_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  auto n = batch_arg("next_batch", args, nargs, kwnames);
  if (!n) return nullptr;
  return request(*value_of<Ptr>(self), *n, Ptr::element_type::kRequestContext);
}

// ---- lifetime, stats and the cycle collector (both iterators) ----------------------------------

asio::awaitable<Outcome<Unit>> closing(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return Unit{};
}

template <class Ptr>
PyObject* iter_aclose(PyObject* self, PyObject*) noexcept {
  return guard([&]() -> PyObject* {
    IterCore& it = *value_of<Ptr>(self);
    PyObject* loop = running_loop();
    if (loop == nullptr) return nullptr;
    if (it.close_future) return it.close_future.share().release();
    auto ctx = current_task_context();
    if (!ctx) return nullptr;
    auto task = it.begin_close();
    if (!task) return ready_awaitable(it.ready, Py_None);  // closed by the cycle collector
    PyRef fut = PyRef::steal(spawn_as_awaitable<Unit>(std::move(ctx), closing(std::move(*task)), none_of));
    if (!fut) return nullptr;
    it.close_future = WorkerRef(PyRef::borrow(fut.get()));
    return fut.release();
  });
}

template <class Ptr>
PyObject* iter_aenter(PyObject* self, PyObject*) noexcept {
  PyObject* loop = running_loop();
  if (loop == nullptr) return nullptr;
  // Not the iterator's cached awaitable: that one would keep the iterator alive.
  PyObject* own = nullptr;
  PyObject* r = ready_awaitable(own, self);
  Py_XDECREF(own);
  return r;
}

template <class Ptr>
PyObject* iter_aexit(PyObject* self, PyObject* const*, Py_ssize_t) noexcept {
  return iter_aclose<Ptr>(self, nullptr);
}

// Without a loop at hand (the cycle collector): the close runs on the runtime alone.
void close_detached(IterCore& it) noexcept {
  auto task = it.begin_close();
  if (!task) return;
  auto io = qv::rt::try_runtime();
  if (!io) return;  // the runtime is gone: dropping the stream closes the socket
  try {
    asio::co_spawn(asio::make_strand(**io), std::move(*task), asio::detached);
  } catch (...) {}
}

template <class Ptr>
int iter_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  const Ptr& p = value_of<Ptr>(self);
  if (!p) return 0;
  for (const auto& c : p->callables) Py_VISIT(c->fn.get());
  return 0;
}

// The iterator is part of a garbage cycle (finalized already): the callables are
// let go so that the cycle falls apart.
template <class Ptr>
int iter_clear(PyObject* self) noexcept {
  const Ptr& p = value_of<Ptr>(self);
  if (!p) return 0;
  close_detached(*p);
  for (const auto& c : p->callables) {
    WorkerRef gone = std::move(c->fn);
  }
  return 0;
}

// Run only for an iterator found in a garbage cycle (dealloc does not call it),
// before anything of the cycle is cleared: whichever member the collector clears
// first, the connection ends as by aclose. An iterator that is simply dropped
// keeps its plain ending.
template <class Ptr>
void iter_finalize(PyObject* self) noexcept {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  const Ptr& p = value_of<Ptr>(self);
  if (p) close_detached(*p);
  PyErr_Restore(type, value, tb);
}

template <class Ptr>
void iter_dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  box_dealloc<Ptr>(self);
}

// ---- Stats: a read-only view of a connection's live figures -------------------------------------

using StatsPtr = std::shared_ptr<ws::LiveStats>;
PyTypeObject* g_stats = nullptr;

const ws::LiveStats& live(PyObject* self) noexcept { return *value_of<StatsPtr>(self); }

// Seconds from a mark to now (one clock read), or None for no mark.
PyObject* seconds_since(std::int64_t mark) noexcept {
  if (mark == 0) Py_RETURN_NONE;
  const std::int64_t now = ws::LiveStats::ticks(Clock::now());
  const auto elapsed = Clock::duration(now - mark);
  return PyFloat_FromDouble(std::chrono::duration<double>(elapsed).count());
}

template <std::atomic<std::uint64_t> ws::LiveStats::* Count>
PyObject* stats_count(PyObject* self, void*) noexcept {
  return PyLong_FromUnsignedLongLong((live(self).*Count).load(std::memory_order_relaxed));
}
template <std::atomic<std::int64_t> ws::LiveStats::* Mark>
PyObject* stats_seconds_since(PyObject* self, void*) noexcept {
  return seconds_since((live(self).*Mark).load(std::memory_order_relaxed));
}
PyObject* stats_connected(PyObject* self, void*) noexcept {
  return PyBool_FromLong(live(self).connected_since.load(std::memory_order_relaxed) != 0 ? 1 : 0);
}
PyObject* stats_repr(PyObject* self) noexcept {
  const ws::LiveStats& s = live(self);
  return PyUnicode_FromFormat("Stats(messages=%llu, bytes=%llu, reconnects=%llu, connected=%s)",
                              static_cast<unsigned long long>(s.messages.load(std::memory_order_relaxed)),
                              static_cast<unsigned long long>(s.bytes.load(std::memory_order_relaxed)),
                              static_cast<unsigned long long>(s.reconnects.load(std::memory_order_relaxed)),
                              s.connected_since.load(std::memory_order_relaxed) != 0 ? "True" : "False");
}

PyGetSetDef g_stats_getset[] = {
    {"messages", stats_count<&ws::LiveStats::messages>, nullptr, "Messages received, control frames included.",
     nullptr},
    {"bytes", stats_count<&ws::LiveStats::bytes>, nullptr, "Payload bytes received.", nullptr},
    {"reconnects", stats_count<&ws::LiveStats::reconnects>, nullptr, "Successful reconnects.", nullptr},
    {"seconds_since_last_message", stats_seconds_since<&ws::LiveStats::last_message>, nullptr,
     "Seconds since the last message arrived (monotonic), or None before the first.", nullptr},
    {"seconds_connected", stats_seconds_since<&ws::LiveStats::connected_since>, nullptr,
     "Seconds since the current connection was established, or None while none is up.", nullptr},
    {"connected", stats_connected, nullptr, "Whether a connection is up.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyType_Slot g_stats_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<StatsPtr>)},
                               {Py_tp_getset, g_stats_getset},
                               {Py_tp_repr, reinterpret_cast<void*>(stats_repr)},
                               {0, nullptr}};
PyType_Spec g_stats_spec = {"Stats", sizeof(Boxed<StatsPtr>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                            g_stats_slots};

template <class Ptr>
PyObject* iter_stats(PyObject* self, void*) noexcept {
  const StatsPtr& s = value_of<Ptr>(self)->stats;
  if (!s) Py_RETURN_NONE;
  return box_new<StatsPtr>(lazy_type(g_stats, &g_stats_spec, nullptr, "quillvane.websocket"), s);
}

constexpr const char* kAcloseDoc =
    "aclose($self, /)\n--\n\n"
    "Ends the connection: a Close with code 1000, up to 5 seconds for the server's\n"
    "answer, then the socket is closed. Waiting requests end with \"Connection\n"
    "closed\"; a persistent iterator stops reconnecting. Calling it again is harmless.";

// ---- ConnIter -----------------------------------------------------------------------------------

asio::awaitable<void> close_conn(ws::ReadStream stream, ws::QueueSender sender) {
  co_await ws::close_gracefully(stream, sender, kCloseLimit);
}

struct ConnCore final : IterCore {
  static constexpr bool kRequestContext = false;  // nothing runs on a request's behalf
  ws::ReadStream stream;
  ws::QueueSender sender;

  asio::awaitable<void> take_for_close() override { return close_conn(std::move(stream), std::move(sender)); }

  Step poll(Clock::time_point started, Clock::time_point now) override { return stream.poll(started, now); }
  Step try_now() override { return stream.try_next(); }
  bool park(Clock::time_point started) override { return stream.park(waker, started); }
  void unpark() noexcept override { stream.unpark(); }
};
using ConnIterPtr = std::shared_ptr<ConnCore>;

constexpr const char* kNextBatchDoc =
    "next_batch($self, /, max_messages=1024)\n--\n\n"
    "An awaitable of a list of 1 to `max_messages` messages: every message already\n"
    "buffered, or else the next one to arrive. Ends, is cancelled and skips like\n"
    "`__anext__`.";

// clang-format off: one method table row per line reads better than what it makes of them.
#define QV_LIFETIME_METHODS(Ptr)                                                             \
  {"aclose", iter_aclose<Ptr>, METH_NOARGS, kAcloseDoc},                                      \
  {"__aenter__", iter_aenter<Ptr>, METH_NOARGS, nullptr},                                     \
  {"__aexit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(iter_aexit<Ptr>)), \
   METH_FASTCALL, nullptr}
// clang-format on

PyMethodDef g_conn_iter_methods[] = {{"next_batch", fastcall<iter_next_batch<ConnIterPtr>>(), kFast, kNextBatchDoc},
                                     QV_LIFETIME_METHODS(ConnIterPtr),
                                     {nullptr, nullptr, 0, nullptr}};
PyGetSetDef g_conn_iter_getset[] = {
    {"stats", iter_stats<ConnIterPtr>, nullptr, "The connection's live figures (a Stats view).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyType_Slot g_conn_iter_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc<ConnIterPtr>)},
                                   {Py_tp_traverse, reinterpret_cast<void*>(iter_traverse<ConnIterPtr>)},
                                   {Py_tp_clear, reinterpret_cast<void*>(iter_clear<ConnIterPtr>)},
                                   {Py_tp_finalize, reinterpret_cast<void*>(iter_finalize<ConnIterPtr>)},
                                   {Py_am_aiter, reinterpret_cast<void*>(iter_self)},
                                   {Py_am_anext, reinterpret_cast<void*>(iter_anext<ConnIterPtr>)},
                                   {Py_tp_methods, g_conn_iter_methods},
                                   {Py_tp_getset, g_conn_iter_getset},
                                   {0, nullptr}};
PyType_Spec g_conn_iter_spec = {
    "ConnIter", sizeof(Boxed<ConnIterPtr>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
    g_conn_iter_slots};

// ---- PersistConnIter ---------------------------------------------------------------------------------

// The reconnect of a persistent stream runs as a native task; it is cancelled
// when every request waiting for it has been cancelled (nothing is dialled while
// nobody asks for an item).
struct Reconnect {
  explicit Reconnect(asio::io_context& io) : strand(asio::make_strand(io)), finished(io, 0) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal cancel;
  // Closed when the task has ended: a close waits for that before it takes the stream.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> finished;
};

asio::awaitable<void> close_persist(std::shared_ptr<Reconnect> running, std::shared_ptr<ws::PersistentStream> s) {
  if (running) co_await running->finished.async_receive(asio::as_tuple(asio::use_awaitable));
  co_await s->close(kCloseLimit);
}

asio::awaitable<void> reconnect_task(std::shared_ptr<ws::PersistentStream> s) { co_await s->reconnect_now(); }

struct PersistCore final : IterCore {
  static constexpr bool kRequestContext = true;
  std::shared_ptr<ws::PersistentStream> stream;
  std::shared_ptr<Driver> driver;
  std::shared_ptr<Reconnect> reconnecting;  // while a reconnect runs: nothing else touches `stream`
  bool cancel_sent = false;
  WorkerRef on_parked_done;  // made once, with the first reconnect

  asio::awaitable<void> take_for_close() override {
    std::shared_ptr<Reconnect> running = reconnecting;
    if (running && !cancel_sent) {
      cancel_sent = true;
      asio::post(running->strand, [running] { running->cancel.emit(asio::cancellation_type::terminal); });
    }
    return close_persist(std::move(running), stream);
  }

  Step poll(Clock::time_point started, Clock::time_point now) override {
    auto m = stream->poll(started, now);
    if (!m) return std::nullopt;
    return Step(std::in_place, std::move(*m));
  }
  Step try_now() override {
    auto m = stream->try_next_message();
    if (!m) return std::nullopt;
    return Step(std::in_place, std::move(*m));
  }
  bool park(Clock::time_point started) override { return stream->park(waker, started); }
  void unpark() noexcept override {
    if (!reconnecting) stream->unpark();
  }
  bool holding() const noexcept override { return static_cast<bool>(reconnecting); }
  bool hold(Parked& head) noexcept override {
    if (reconnecting) return true;
    if (!stream->needs_reconnect()) return false;
    start_reconnect(head);
    return true;
  }
  void parked_while_holding(PyObject* fut) noexcept override { watch(fut); }

  void watch(PyObject* fut) noexcept {
    if (!on_parked_done) return;
    if (!add_done_callback(fut, on_parked_done.get())) PyErr_Clear();
  }

  // When a watched future ends: a reconnect nobody waits for any more is cancelled.
  void on_done() noexcept {
    if (!reconnecting || cancel_sent) return;
    for (const Parked& p : parked) {
      if (!future_done(p.future.get())) return;
    }
    cancel_sent = true;
    try {
      std::shared_ptr<Reconnect> r = reconnecting;
      asio::post(r->strand, [r] { r->cancel.emit(asio::cancellation_type::terminal); });
    } catch (...) {}
  }

  void start_reconnect(Parked& head) noexcept;
  void reconnect_ended(std::string fault) noexcept;
};
using PersistIterPtr = std::shared_ptr<PersistCore>;

constexpr const char* kPersistCapsule = "quillvane.persist";

PyObject* on_parked_done(PyObject* capsule, PyObject*) noexcept {
  auto* weak = capsule_value<std::weak_ptr<PersistCore>>(capsule, kPersistCapsule);
  if (weak == nullptr) return nullptr;
  if (auto core = weak->lock()) core->on_done();
  Py_RETURN_NONE;
}
PyMethodDef g_parked_done_def = {"_ws_parked_done", on_parked_done, METH_O, nullptr};

void PersistCore::start_reconnect(Parked& head) noexcept {
  try {
    if (!on_parked_done) {
      PyRef cap = capsule_of(std::weak_ptr<PersistCore>(std::static_pointer_cast<PersistCore>(shared_from_this())),
                             kPersistCapsule);
      if (!cap) {
        PyErr_Clear();
      } else {
        PyRef fn = PyRef::steal(PyCFunction_New(&g_parked_done_def, cap.get()));
        if (!fn) PyErr_Clear();
        on_parked_done = WorkerRef(std::move(fn));
      }
    }
    driver->set(head.ctx);  // on_connected runs in the context of the request that waits
    auto task = std::make_shared<Reconnect>(qv::rt::runtime());
    reconnecting = task;
    cancel_sent = false;
    for (const Parked& p : parked) watch(p.future.get());
    std::weak_ptr<PersistCore> self = std::static_pointer_cast<PersistCore>(shared_from_this());
    std::shared_ptr<detail::LoopQueue> queue = waker->queue;
    asio::co_spawn(
        task->strand, reconnect_task(stream),
        asio::bind_cancellation_slot(task->cancel.slot(), [self, queue, task](std::exception_ptr ep) noexcept {
          std::string fault;
          bool cancelled = false;
          if (ep) {
            try {
              std::rethrow_exception(ep);
            } catch (const boost::system::system_error& e) {
              cancelled = e.code() == asio::error::operation_aborted;
              if (!cancelled) fault = e.what();
            } catch (...) {
              fault = detail::fault_text(ep);
              if (fault.empty()) fault = "unknown error";
            }
          }
          task->finished.close();
          auto core = self.lock();
          if (!core) return;
          (void)queue->push([core = std::move(core), fault = std::move(fault)]() mutable {
            core->reconnect_ended(std::move(fault));
          });
        }));
  } catch (...) {
    reconnecting.reset();
    raise_current_exception_as_fault();
    PyErr_WriteUnraisable(nullptr);
  }
}

void PersistCore::reconnect_ended(std::string fault) noexcept {
  reconnecting.reset();
  if (closed) return;  // the stream belongs to the closing task
  if (!fault.empty()) {
    // Not expected: a fault ends the requests that waited for it.
    for (Parked& p : parked) {
      if (future_done(p.future.get())) continue;
      if (!settle_future(p.future.get(), detail::make_task_fault(fault.c_str()), true)) PyErr_Clear();
    }
  }
  drain(*this);
}

// The current connection's Sender: the conn map's entry, which every reconnect replaces.
PyObject* persist_sender(PyObject* self, void*) noexcept {
  return guard([&]() -> PyObject* {
    auto s = ws::conn_map().get(value_of<PersistIterPtr>(self)->stream->conn_id());
    if (!s) {
      raise_exception(ws::kConnMapMissing);
      return nullptr;
    }
    return new_sender(std::move(*s));
  });
}

PyMethodDef g_persist_iter_methods[] = {
    {"next_batch", fastcall<iter_next_batch<PersistIterPtr>>(), kFast, kNextBatchDoc},
    QV_LIFETIME_METHODS(PersistIterPtr),
    {nullptr, nullptr, 0, nullptr}};
PyGetSetDef g_persist_iter_getset[] = {
    {"stats", iter_stats<PersistIterPtr>, nullptr, "The live figures of the connections (a Stats view).", nullptr},
    {"sender", persist_sender, nullptr, "The Sender of the current connection.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyType_Slot g_persist_iter_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc<PersistIterPtr>)},
                                      {Py_tp_traverse, reinterpret_cast<void*>(iter_traverse<PersistIterPtr>)},
                                      {Py_tp_clear, reinterpret_cast<void*>(iter_clear<PersistIterPtr>)},
                                      {Py_tp_finalize, reinterpret_cast<void*>(iter_finalize<PersistIterPtr>)},
                                      {Py_am_aiter, reinterpret_cast<void*>(iter_self)},
                                      {Py_am_anext, reinterpret_cast<void*>(iter_anext<PersistIterPtr>)},
                                      {Py_tp_methods, g_persist_iter_methods},
                                      {Py_tp_getset, g_persist_iter_getset},
                                      {0, nullptr}};
PyType_Spec g_persist_iter_spec = {
    "PersistConnIter", sizeof(Boxed<PersistIterPtr>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
    g_persist_iter_slots};

// ---- connection functions -----------------------------------------------------------------------------

std::optional<std::chrono::nanoseconds> interval_arg(PyObject* obj) noexcept {
  if (!ensure_datetime()) return std::nullopt;
  if (!PyDelta_Check(obj)) {
    raise_conversion_error(obj, "PyDelta");
    prefix_argument_error("heartbeat_interval");
    return std::nullopt;
  }
  const long long days = PyDateTime_DELTA_GET_DAYS(obj);
  const long long secs = PyDateTime_DELTA_GET_SECONDS(obj);
  const long long micros = PyDateTime_DELTA_GET_MICROSECONDS(obj);
  if (days < 0) {
    PyErr_SetString(PyExc_ValueError, "negative timedelta cannot be converted to a duration");
    return std::nullopt;
  }
  const auto total = std::chrono::seconds(days * 86400 + secs) + std::chrono::microseconds(micros);
  if (total.count() == 0) {
    // A zero period would make the heartbeat loop spin; refuse it before dialling.
    PyErr_SetString(PyExc_ValueError, "heartbeat_interval must be longer than zero");
    return std::nullopt;
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(total);
}

struct Opened {
  ws::QueueSender sender;
  ConnIterPtr iter;
};

struct PersistOpened {
  ws::QueueSender sender;
  PersistIterPtr iter;
};

PyObject* pair(PyObject* sender, PyObject* iter) noexcept {
  PyRef s = PyRef::steal(sender), i = PyRef::steal(iter);
  if (!s || !i) return nullptr;
  return PyTuple_Pack(2, s.get(), i.get());
}

PyObject* convert_opened(Opened&& o) {
  return pair(new_sender(std::move(o.sender)),
              box_new<ConnIterPtr>(lazy_type(g_conn_iter, &g_conn_iter_spec, nullptr, "quillvane.websocket"),
                                   std::move(o.iter)));
}

PyObject* convert_persist_opened(PersistOpened&& o) {
  return pair(new_sender(std::move(o.sender)),
              box_new<PersistIterPtr>(lazy_type(g_persist_iter, &g_persist_iter_spec, nullptr, "quillvane.websocket"),
                                      std::move(o.iter)));
}

using Callables = std::vector<std::shared_ptr<Callable>>;

// The error text, with the cause behind it (a refused connection, a failed
// certificate check) as the exception's note.
TaskError task_error(const ws::WebsocketError& e) { return TaskError(e.display(), e.note); }

asio::awaitable<Outcome<Opened>> conn_body(RequestValue request, std::chrono::nanoseconds interval,
                                           ws::Callback on_connected, ws::Callback on_heartbeat, Callables callables) {
  auto hs = ws::build_handshake(request.uri, request.headers);
  if (!hs) co_return std::unexpected(hs.error().display());
  ws::HandshakeRequest h = std::move(*hs);
  ws::ConnectOptions options;
  options.stats = std::make_shared<ws::LiveStats>();
  auto c = co_await ws::connect(std::move(h), interval, on_connected, on_heartbeat, options);
  if (!c) co_return std::unexpected(task_error(c.error()));
  auto st = std::make_shared<ConnCore>();
  st->stream = std::move(c->stream);
  st->sender = c->sender;
  st->stats = std::move(options.stats);
  st->callables = std::move(callables);
  co_return Opened{std::move(c->sender), std::move(st)};
}

asio::awaitable<Outcome<PersistOpened>> persist_body(ws::RequestSource source, std::chrono::nanoseconds interval,
                                                     ws::Callback on_connected, ws::Callback on_heartbeat,
                                                     std::shared_ptr<Driver> driver, Callables callables) {
  ws::PersistOptions options;
  auto stats = std::make_shared<ws::LiveStats>();
  options.connect.stats = stats;
  auto p = co_await ws::open_persistent(std::move(source), interval, on_connected, on_heartbeat, options);
  if (!p) co_return std::unexpected(task_error(p.error()));
  auto st = std::make_shared<PersistCore>();
  st->stream = std::move(p->stream);
  st->driver = std::move(driver);
  st->stats = std::move(stats);
  st->callables = std::move(callables);
  co_return PersistOpened{std::move(p->sender), std::move(st)};
}

enum class Flavour { Conn, Persist, PersistWith };

PyObject* open_connection(Flavour flavour, const char* fname, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
  static constexpr std::array<const char*, 4> kConn{"request", "heartbeat_interval", "on_connected", "on_heartbeat"};
  static constexpr std::array<const char*, 4> kWith{"make_request", "heartbeat_interval", "on_connected",
                                                    "on_heartbeat"};
  Bound<4> a;
  if (!qv::py::bind(fname, flavour == Flavour::PersistWith ? kWith : kConn, 4, args, nargs, kwnames, a)) return nullptr;
  return guard([&]() -> PyObject* {
    std::optional<RequestValue> request;
    if (flavour != Flavour::PersistWith) {
      request = request_arg(a[0], "request");
      if (!request) return nullptr;
    }
    auto interval = interval_arg(a[1]);
    if (!interval) return nullptr;
    auto ctx = current_task_context();
    if (!ctx) return nullptr;

    auto driver = std::make_shared<Driver>();
    driver->set(ctx);
    auto on_connected_fn = std::make_shared<Callable>(Callable{WorkerRef(PyRef::borrow(a[2]))});
    auto on_heartbeat_fn = std::make_shared<Callable>(Callable{WorkerRef(PyRef::borrow(a[3]))});
    ws::Callback on_connected = sender_callback(on_connected_fn, [driver] { return driver->get(); });
    ws::Callback on_heartbeat = sender_callback(on_heartbeat_fn, [ctx] { return ctx; });
    Callables callables{on_connected_fn, on_heartbeat_fn};

    switch (flavour) {
      case Flavour::Conn:
        return spawn_as_awaitable<Opened>(ctx,
                                          conn_body(std::move(*request), *interval, std::move(on_connected),
                                                    std::move(on_heartbeat), std::move(callables)),
                                          convert_opened);
      case Flavour::Persist: {
        // Built once and reused for every attempt.
        auto hs = ws::build_handshake(request->uri, request->headers);
        if (!hs) return failed_future(ctx->loop.get(), hs.error().display());
        ws::RequestSource source = std::move(*hs);
        return spawn_as_awaitable<PersistOpened>(
            ctx,
            persist_body(std::move(source), *interval, std::move(on_connected), std::move(on_heartbeat),
                         std::move(driver), std::move(callables)),
            convert_persist_opened);
      }
      case Flavour::PersistWith: {
        auto make_fn = std::make_shared<Callable>(Callable{WorkerRef(PyRef::borrow(a[0]))});
        callables.push_back(make_fn);
        ws::RequestSource source = make_request_callback(std::move(make_fn), ctx);
        return spawn_as_awaitable<PersistOpened>(
            ctx,
            persist_body(std::move(source), *interval, std::move(on_connected), std::move(on_heartbeat),
                         std::move(driver), std::move(callables)),
            convert_persist_opened);
      }
    }
    return nullptr;
  });
}

PyObject* conn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return open_connection(Flavour::Conn, "conn", args, nargs, kwnames);
}
PyObject* persist_conn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return open_connection(Flavour::Persist, "persist_conn", args, nargs, kwnames);
}
PyObject* persist_conn_with(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return open_connection(Flavour::PersistWith, "persist_conn_with", args, nargs, kwnames);
}

PyMethodDef g_functions[] = {
    {"conn", fastcall<conn>(), kFast, "conn(request, heartbeat_interval, on_connected, on_heartbeat)\n--\n\n"},
    {"persist_conn", fastcall<persist_conn>(), kFast,
     "persist_conn(request, heartbeat_interval, on_connected, on_heartbeat)\n--\n\n"},
    {"persist_conn_with", fastcall<persist_conn_with>(), kFast,
     "persist_conn_with(make_request, heartbeat_interval, on_connected, on_heartbeat)\n--\n\n"
     "Like [`persist_conn`], but takes an async callable returning the `Request` to\n"
     "dial, invoked once per connect attempt (initial and every reconnect).\n"
     "\n"
     "This is what lets a Python stream whose URL carries an expiring credential \xe2\x80\x94\n"
     "a Binance user-data `listenKey`, say \xe2\x80\x94 recover from an outage long enough to\n"
     "have killed that credential, instead of reconnecting forever to a dead URL."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyTypeObject* ws_sender_type() noexcept { return lazy_type(g_sender, &g_sender_spec, nullptr, "quillvane.websocket"); }
PyMethodDef* ws_connection_functions() noexcept { return g_functions; }

}  // namespace qv::py
