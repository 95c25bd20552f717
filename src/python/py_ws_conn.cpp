#include "python/py_ws_conn.hpp"

#include <datetime.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <deque>
#include <mutex>

#include "python/binding.hpp"
#include "python/bridge.hpp"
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

PyTypeObject* g_sender = nullptr;
PyTypeObject* g_conn_iter = nullptr;
PyTypeObject* g_persist_iter = nullptr;

// ---- an asynchronous lock, fair, for one request at a time -------------------------------------

// Waiters queue in order; each waits on a channel of its own, because Asio 1.81
// leaves a shared buffered channel refusing later sends once its only waiting
// receiver was cancelled (and a cancelled __anext__ cancels exactly such a wait).
class AsyncLock {
 public:
  bool try_lock() {
    std::lock_guard lk(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }
  // Throws operation_aborted when the waiting task is cancelled.
  asio::awaitable<void> lock() {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lk(mu_);
      if (!locked_) {
        locked_ = true;
        co_return;
      }
      w = std::make_shared<Waiter>(qv::rt::runtime());
      waiters_.push_back(w);
    }
    auto r = co_await w->granted.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!std::get<0>(r)) co_return;
    // Cancelled: leave the queue, or pass on a lock granted meanwhile.
    bool granted;
    {
      std::lock_guard lk(mu_);
      granted = w->given;
      std::erase(waiters_, w);
    }
    if (granted) unlock();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  void unlock() {
    std::lock_guard lk(mu_);
    while (!waiters_.empty()) {
      std::shared_ptr<Waiter> w = std::move(waiters_.front());
      waiters_.pop_front();
      if (w->granted.try_send(boost::system::error_code{})) {
        w->given = true;  // the lock passes to w
        return;
      }
    }
    locked_ = false;
  }

 private:
  struct Waiter {
    explicit Waiter(asio::io_context& io) : granted(io, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> granted;
    bool given = false;
  };
  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Releases the lock however the holding task ends (result, cancellation, frame destroyed).
struct Held {
  AsyncLock* lock;
  ~Held() {
    if (lock) lock->unlock();
  }
};

// ---- the fast path ----------------------------------------------------------------------------

// A result that is already there goes back in an already-completed future of the
// running loop. Only the loop is needed for that, so the fast path skips copying
// the contextvars context that a native task would carry.
struct FastNames {
  PyObject* get_running_loop;
  PyObject* create_future;
  PyObject* set_result;
  PyObject* set_exception;
};
FastNames* fast_names() noexcept {
  static FastNames* names = [] () -> FastNames* {
    PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    auto* n = new (std::nothrow) FastNames{PyObject_GetAttrString(asyncio.get(), "get_running_loop"),
                                           PyUnicode_InternFromString("create_future"),
                                           PyUnicode_InternFromString("set_result"),
                                           PyUnicode_InternFromString("set_exception")};
    if (n == nullptr || !n->get_running_loop || !n->create_future || !n->set_result || !n->set_exception) return nullptr;
    return n;
  }();
  return names;
}

// The running loop (new reference), or null with RuntimeError set.
PyRef running_loop() noexcept {
  FastNames* n = fast_names();
  if (n == nullptr) return {};
  return PyRef::steal(PyObject_CallNoArgs(n->get_running_loop));
}

PyObject* ready_future(PyObject* loop, PyObject* value) noexcept {
  FastNames* n = fast_names();
  PyRef fut = PyRef::steal(PyObject_CallMethodNoArgs(loop, n->create_future));
  if (!fut) return nullptr;
  PyRef r = PyRef::steal(PyObject_CallMethodOneArg(fut.get(), n->set_result, value));
  if (!r) return nullptr;
  return fut.release();
}

PyObject* failed_ready_future(PyObject* loop, std::string_view text) noexcept {
  FastNames* n = fast_names();
  PyRef fut = PyRef::steal(PyObject_CallMethodNoArgs(loop, n->create_future));
  PyRef msg = PyRef::steal(to_str(text));
  PyRef exc = msg ? PyRef::steal(PyObject_CallOneArg(PyExc_Exception, msg.get())) : PyRef();
  if (!fut || !exc) return nullptr;
  PyRef r = PyRef::steal(PyObject_CallMethodOneArg(fut.get(), n->set_exception, exc.get()));
  if (!r) return nullptr;
  return fut.release();
}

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
  return guard([&]() -> PyObject* {
    auto m = message_to_protocol(a[0], "message");
    if (!m) return nullptr;
    PyRef loop = running_loop();
    if (!loop) return nullptr;
    ws::QueueSender& sender = value_of<ws::QueueSender>(self);
    // The fast path: room in the queue means the message is queued now.
    switch (sender.try_send(*m)) {
      case ws::QueueSender::Try::Queued: return ready_future(loop.get(), Py_None);
      case ws::QueueSender::Try::Gone: return failed_ready_future(loop.get(), ws::kReceiverGone);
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

// "TypeName: str(exc)" for a raised Python exception (GIL held).
std::string exception_text(PyObject* exc) {
  if (exc == nullptr) return "interpreter is shutting down";
  std::string out;
  PyRef qual = PyRef::steal(PyType_GetQualName(Py_TYPE(exc)));
  const char* q = qual ? PyUnicode_AsUTF8(qual.get()) : nullptr;
  if (q == nullptr) PyErr_Clear();
  out = q != nullptr ? q : "Exception";
  PyRef text = PyRef::steal(PyObject_Str(exc));
  Py_ssize_t len = 0;
  const char* t = text ? PyUnicode_AsUTF8AndSize(text.get(), &len) : nullptr;
  if (t == nullptr) {
    PyErr_Clear();
    return out + ": <exception str() failed>";
  }
  return out + ": " + std::string(t, static_cast<std::size_t>(len));
}

std::string current_exception_text() {
  PyRef value = fetch_exception();
  return exception_text(value.get());
}

// Where `on_connected` runs: the task that drives the connection at that moment
// (the call of the connection function, then each pending __anext__).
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
    PyRef result;
    if (sender) {
      PyRef s = PyRef::steal(new_sender(std::move(*sender)));
      if (s) result = PyRef::steal(PyObject_CallOneArg(fn->fn.get(), s.get()));
    } else {
      result = PyRef::steal(PyObject_CallNoArgs(fn->fn.get()));
    }
    if (!result) co_return std::unexpected(current_exception_text());
    awaitable = WorkerRef(std::move(result));
  }
  auto out = co_await await_python_with(ctx, std::move(awaitable));
  if (out) co_return std::move(*out);
  auto gil = WorkerGil::acquire();
  if (!gil) co_return std::unexpected(std::string("interpreter is shutting down"));
  co_return std::unexpected(exception_text(out.error().get()));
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
  return [fn = std::move(fn), ctx = std::move(ctx)]() -> asio::awaitable<std::expected<ws::HandshakeRequest, ws::WebsocketError>> {
    std::optional<ws::QueueSender> none;
    auto out = co_await call_and_await(fn, std::move(none), ctx);
    if (!out) co_return std::unexpected(ws::WebsocketError::unknown(std::move(out.error())));
    std::optional<RequestValue> req;
    {
      auto gil = WorkerGil::acquire();
      if (!gil) co_return std::unexpected(ws::WebsocketError::unknown("interpreter is shutting down"));
      req = request_arg(out->get(), "request");
      if (!req) co_return std::unexpected(ws::WebsocketError::unknown(current_exception_text()));
    }
    co_return ws::build_handshake(req->uri, req->headers);
  };
}

// ---- handing a message to one request, without losing it to a cancellation --------------------

// Messages taken from a stream for a request that was cancelled before they reached
// Python come back here, and the next request delivers them first.
struct Stash {
  std::mutex mu;
  std::deque<ws::ProtocolMessage> items;
  void put_back(ws::ProtocolMessage m) {
    std::lock_guard lk(mu);
    items.push_front(std::move(m));
  }
  std::optional<ws::ProtocolMessage> take() {
    std::lock_guard lk(mu);
    if (items.empty()) return std::nullopt;
    std::optional<ws::ProtocolMessage> m(std::move(items.front()));
    items.pop_front();
    return m;
  }
};

// One pending request. The task leaves the message here instead of returning it;
// it reaches Python only if the future is still pending when the result is set
// (both happen on the loop's thread), and goes back to the stash otherwise. The
// iterator's lock passes to the delivery with the message and is released only
// once the message has reached Python or the stash, so the next request always
// finds a returned message before it reads on.
struct Delivery {
  std::mutex mu;
  bool cancelled = false;
  std::optional<ws::ProtocolMessage> in_flight;
  std::shared_ptr<Stash> stash;
  std::shared_ptr<void> keep;  // the iterator state that owns `lock`
  AsyncLock* lock = nullptr;
  bool owns_lock = false;

  // From the task, holding the lock: false (and the message is stashed) when the
  // request was already cancelled; true when the lock now belongs to the delivery.
  bool hand_over(ws::ProtocolMessage m) {
    std::lock_guard lk(mu);
    if (cancelled) {
      stash->put_back(std::move(m));
      return false;
    }
    in_flight = std::move(m);
    owns_lock = true;
    return true;
  }
  // From the future's done callback, when it was cancelled.
  void cancel() {
    std::lock_guard lk(mu);
    cancelled = true;
    if (in_flight) {
      stash->put_back(std::move(*in_flight));
      in_flight.reset();
    }
    release_locked();
  }
  // From the conversion: the message to deliver, or nothing when it went back.
  std::optional<ws::ProtocolMessage> take(bool future_cancelled) {
    std::lock_guard lk(mu);
    std::optional<ws::ProtocolMessage> m = std::move(in_flight);
    in_flight.reset();
    if (m && future_cancelled) {
      stash->put_back(std::move(*m));
      m.reset();
    }
    release_locked();
    return m;
  }

 private:
  void release_locked() {
    if (owns_lock) {
      owns_lock = false;
      lock->unlock();
    }
  }
};
using DeliveryPtr = std::shared_ptr<Delivery>;

PyObject* on_request_done(PyObject* capsule, PyObject* future) noexcept {
  auto* d = static_cast<DeliveryPtr*>(PyCapsule_GetPointer(capsule, "quillvane.delivery"));
  if (d == nullptr) return nullptr;
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) (*d)->cancel();
  Py_RETURN_NONE;
}
PyMethodDef g_request_done_def = {"_ws_request_done", on_request_done, METH_O, nullptr};

// Watches `future` (a new reference, returned as is) for cancellation. Null on error.
PyObject* watch(PyObject* future, const DeliveryPtr& d) noexcept {
  PyRef fut = PyRef::steal(future);
  if (!fut) return nullptr;
  auto* holder = new (std::nothrow) DeliveryPtr(d);
  if (holder == nullptr) return PyErr_NoMemory();
  PyRef cap = PyRef::steal(PyCapsule_New(holder, "quillvane.delivery", [](PyObject* c) {
    delete static_cast<DeliveryPtr*>(PyCapsule_GetPointer(c, "quillvane.delivery"));
  }));
  if (!cap) {
    delete holder;
    return nullptr;
  }
  PyRef cb = PyRef::steal(PyCFunction_New(&g_request_done_def, cap.get()));
  if (!cb) return nullptr;
  PyRef r = PyRef::steal(PyObject_CallMethod(fut.get(), "add_done_callback", "O", cb.get()));
  if (!r) return nullptr;
  return fut.release();
}

// Runs on the loop's thread right before the result is set.
struct DeliverMessage {
  DeliveryPtr d;
  PyObject* future = nullptr;  // borrowed: the bridge holds it until the result is set
  PyObject* operator()(Unit) const {
    PyRef cancelled = future ? PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr)) : PyRef();
    if (!cancelled) PyErr_Clear();
    std::optional<ws::ProtocolMessage> m = d->take(cancelled && cancelled.get() == Py_True);
    if (!m) Py_RETURN_NONE;  // back in the stash; the bridge drops this for a cancelled future
    return message_from_protocol(std::move(*m));
  }
};

// ---- ConnIter -----------------------------------------------------------------------------------

struct ConnIterState {
  ws::ReadStream stream;
  AsyncLock lock;
  std::shared_ptr<Stash> stash = std::make_shared<Stash>();
};
using ConnIterPtr = std::shared_ptr<ConnIterState>;

asio::awaitable<Outcome<Unit>> conn_next(ConnIterPtr st, DeliveryPtr d) {
  co_await st->lock.lock();
  Held held{&st->lock};
  std::optional<ws::ProtocolMessage> m = st->stash->take();
  if (!m) m = co_await st->stream.next();
  if (!m) co_return std::unexpected(std::string(kConnectionClosed));
  if (d->hand_over(std::move(*m))) held.lock = nullptr;
  co_return Unit{};
}

PyObject* iter_self(PyObject* self) noexcept { return Py_NewRef(self); }

// Spawns `task` for a request whose message goes through `d`.
PyObject* spawn_request(TaskContextPtr ctx, asio::awaitable<Outcome<Unit>> task, const DeliveryPtr& d) noexcept {
  auto convert = std::make_shared<DeliverMessage>(DeliverMessage{d, nullptr});
  PyObject* fut = spawn_as_awaitable<Unit>(std::move(ctx), std::move(task),
                                           [convert](Unit u) { return (*convert)(u); });
  if (fut == nullptr) return nullptr;
  convert->future = fut;  // before the loop can run the conversion: we hold its thread
  return watch(fut, d);
}

PyObject* conn_anext(PyObject* self) noexcept {
  return guard([&]() -> PyObject* {
    PyRef loop = running_loop();
    if (!loop) return nullptr;
    ConnIterState* st = value_of<ConnIterPtr>(self).get();
    if (st->lock.try_lock()) {
      Held held{&st->lock};
      std::optional<std::optional<ws::ProtocolMessage>> step;
      if (auto stashed = st->stash->take()) step.emplace(std::move(stashed));
      if (!step) step = st->stream.try_next();
      if (step) {
        if (!*step) return failed_ready_future(loop.get(), kConnectionClosed);
        PyRef msg = PyRef::steal(message_from_protocol(std::move(**step)));
        if (!msg) return nullptr;
        return ready_future(loop.get(), msg.get());
      }
    }
    auto ctx = current_task_context();
    if (!ctx) return nullptr;
    auto d = std::make_shared<Delivery>();
    d->stash = st->stash;
    d->keep = value_of<ConnIterPtr>(self);
    d->lock = &st->lock;
    return spawn_request(std::move(ctx), conn_next(value_of<ConnIterPtr>(self), d), d);
  });
}

PyType_Slot g_conn_iter_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<ConnIterPtr>)},
                                   {Py_am_aiter, reinterpret_cast<void*>(iter_self)},
                                   {Py_am_anext, reinterpret_cast<void*>(conn_anext)},
                                   {0, nullptr}};
PyType_Spec g_conn_iter_spec = {"ConnIter", sizeof(Boxed<ConnIterPtr>), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                g_conn_iter_slots};

// ---- PersistConnIter ---------------------------------------------------------------------------------

struct PersistIterState {
  std::shared_ptr<ws::PersistentStream> stream;
  std::shared_ptr<Driver> driver;
  AsyncLock lock;
  std::shared_ptr<Stash> stash = std::make_shared<Stash>();
};
using PersistIterPtr = std::shared_ptr<PersistIterState>;

asio::awaitable<Outcome<Unit>> persist_next(PersistIterPtr st, TaskContextPtr ctx, DeliveryPtr d) {
  co_await st->lock.lock();
  Held held{&st->lock};
  if (auto stashed = st->stash->take()) {
    if (d->hand_over(std::move(*stashed))) held.lock = nullptr;
    co_return Unit{};
  }
  st->driver->set(std::move(ctx));  // a reconnect inside this request runs on_connected here
  for (;;) {
    auto item = co_await st->stream->next();
    if (auto* m = std::get_if<ws::ProtocolMessage>(&item)) {
      if (d->hand_over(std::move(*m))) held.lock = nullptr;
      co_return Unit{};
    }
  }
}

PyObject* persist_anext(PyObject* self) noexcept {
  return guard([&]() -> PyObject* {
    PyRef loop = running_loop();
    if (!loop) return nullptr;
    PersistIterPtr st = value_of<PersistIterPtr>(self);
    if (st->lock.try_lock()) {
      Held held{&st->lock};
      std::optional<ws::ProtocolMessage> m = st->stash->take();
      if (!m) m = st->stream->try_next_message();
      if (m) {
        PyRef msg = PyRef::steal(message_from_protocol(std::move(*m)));
        if (!msg) return nullptr;
        return ready_future(loop.get(), msg.get());
      }
    }
    auto ctx = current_task_context();
    if (!ctx) return nullptr;
    TaskContextPtr driver_ctx = ctx;
    auto d = std::make_shared<Delivery>();
    d->stash = st->stash;
    d->keep = st;
    d->lock = &st->lock;
    return spawn_request(std::move(ctx), persist_next(std::move(st), std::move(driver_ctx), d), d);
  });
}

PyType_Slot g_persist_iter_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<PersistIterPtr>)},
                                      {Py_am_aiter, reinterpret_cast<void*>(iter_self)},
                                      {Py_am_anext, reinterpret_cast<void*>(persist_anext)},
                                      {0, nullptr}};
PyType_Spec g_persist_iter_spec = {"PersistConnIter", sizeof(Boxed<PersistIterPtr>), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                   g_persist_iter_slots};

// ---- connection functions -----------------------------------------------------------------------------

bool datetime_ready() noexcept {
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

std::optional<std::chrono::nanoseconds> interval_arg(PyObject* obj) noexcept {
  if (!datetime_ready()) return std::nullopt;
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
              box_new<ConnIterPtr>(lazy_type(g_conn_iter, &g_conn_iter_spec, nullptr, "quillvane.websocket"), std::move(o.iter)));
}

PyObject* convert_persist_opened(PersistOpened&& o) {
  return pair(new_sender(std::move(o.sender)),
              box_new<PersistIterPtr>(lazy_type(g_persist_iter, &g_persist_iter_spec, nullptr, "quillvane.websocket"), std::move(o.iter)));
}

asio::awaitable<Outcome<Opened>> conn_body(RequestValue request, std::chrono::nanoseconds interval,
                                           ws::Callback on_connected, ws::Callback on_heartbeat) {
  auto hs = ws::build_handshake(request.uri, request.headers);
  if (!hs) co_return std::unexpected(hs.error().display());
  ws::HandshakeRequest h = std::move(*hs);
  auto c = co_await ws::connect(std::move(h), interval, on_connected, on_heartbeat);
  if (!c) co_return std::unexpected(c.error().display());
  auto st = std::make_shared<ConnIterState>();
  st->stream = std::move(c->stream);
  co_return Opened{std::move(c->sender), std::move(st)};
}

asio::awaitable<Outcome<PersistOpened>> persist_body(ws::RequestSource source, std::chrono::nanoseconds interval,
                                                     ws::Callback on_connected, ws::Callback on_heartbeat,
                                                     std::shared_ptr<Driver> driver) {
  auto p = co_await ws::open_persistent(std::move(source), interval, on_connected, on_heartbeat);
  if (!p) co_return std::unexpected(p.error().display());
  auto st = std::make_shared<PersistIterState>();
  st->stream = std::move(p->stream);
  st->driver = std::move(driver);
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

    switch (flavour) {
      case Flavour::Conn:
        return spawn_as_awaitable<Opened>(ctx, conn_body(std::move(*request), *interval, std::move(on_connected),
                                                         std::move(on_heartbeat)),
                                          convert_opened);
      case Flavour::Persist: {
        // Built once and reused for every attempt.
        auto hs = ws::build_handshake(request->uri, request->headers);
        if (!hs) return failed_future(*ctx, hs.error().display());
        ws::RequestSource source = std::move(*hs);
        return spawn_as_awaitable<PersistOpened>(ctx,
                                                 persist_body(std::move(source), *interval, std::move(on_connected),
                                                              std::move(on_heartbeat), std::move(driver)),
                                                 convert_persist_opened);
      }
      case Flavour::PersistWith: {
        auto make_fn = std::make_shared<Callable>(Callable{WorkerRef(PyRef::borrow(a[0]))});
        ws::RequestSource source = make_request_callback(std::move(make_fn), ctx);
        return spawn_as_awaitable<PersistOpened>(ctx,
                                                 persist_body(std::move(source), *interval, std::move(on_connected),
                                                              std::move(on_heartbeat), std::move(driver)),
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
