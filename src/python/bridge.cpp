// The async bridge.
//
// Native tasks hand their outcomes (and the Python awaitables they want run) to the
// event loop through a per-loop queue: a mutex-guarded list plus an eventfd that the
// loop watches with `add_reader`. A worker thread never waits for the GIL to
// complete an awaitable; the loop's thread, which holds the GIL anyway, drains the
// queue, converts results and settles futures. Every wake-up drains everything that
// accumulated, so a burst of completions costs one wake-up. Loops that cannot watch
// a file descriptor get the same queue drained through `call_soon_threadsafe`.
#include "python/bridge.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qv::py {
namespace {

using boost::asio::use_awaitable;

PyObject* g_task_fault = nullptr;

// Interned attribute names and cached callables, created once with the GIL.
struct Names {
  PyObject* create_future;
  PyObject* call_soon_threadsafe;
  PyObject* add_done_callback;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* cancelled;
  PyObject* done;
  PyObject* result;
  PyObject* add_reader;
  PyObject* call_exception_handler;
  PyObject* get_running_loop;  // asyncio.get_running_loop
  PyObject* copy_context;      // contextvars.copy_context
  PyObject* ensure_future;     // asyncio.ensure_future
  PyObject* cancelled_error;   // asyncio.CancelledError
  PyObject* thread_id;         // "_thread_id" of asyncio's loops
};
Names* g_names = nullptr;

Names* names() noexcept {
  if (g_names != nullptr) return g_names;
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  PyRef contextvars = PyRef::steal(PyImport_ImportModule("contextvars"));
  if (!asyncio || !contextvars) return nullptr;
  auto* n = new (std::nothrow) Names{};
  if (n == nullptr) return nullptr;
  n->create_future = PyUnicode_InternFromString("create_future");
  n->call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
  n->add_done_callback = PyUnicode_InternFromString("add_done_callback");
  n->set_result = PyUnicode_InternFromString("set_result");
  n->set_exception = PyUnicode_InternFromString("set_exception");
  n->cancelled = PyUnicode_InternFromString("cancelled");
  n->done = PyUnicode_InternFromString("done");
  n->result = PyUnicode_InternFromString("result");
  n->add_reader = PyUnicode_InternFromString("add_reader");
  n->call_exception_handler = PyUnicode_InternFromString("call_exception_handler");
  n->get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
  n->copy_context = PyObject_GetAttrString(contextvars.get(), "copy_context");
  n->ensure_future = PyObject_GetAttrString(asyncio.get(), "ensure_future");
  n->cancelled_error = PyObject_GetAttrString(asyncio.get(), "CancelledError");
  n->thread_id = PyUnicode_InternFromString("_thread_id");
  if (!n->create_future || !n->call_soon_threadsafe || !n->add_done_callback || !n->set_result || !n->set_exception ||
      !n->cancelled || !n->done || !n->result || !n->add_reader || !n->call_exception_handler || !n->get_running_loop ||
      !n->copy_context || !n->ensure_future || !n->cancelled_error || !n->thread_id) {
    return nullptr;  // leaks a few objects once, on an import failure
  }
  g_names = n;
  return n;
}

// The native state the bridge's callables carry (see capsule_of).
constexpr const char* kCapsule = "quillvane.bridge";
template <class T>
std::shared_ptr<T>* shared_in(PyObject* capsule) noexcept {
  return capsule_value<std::shared_ptr<T>>(capsule, kCapsule);
}

// ---- the per-loop queue -----------------------------------------------------------------

class Queue final : public detail::LoopQueue {
 public:
  ~Queue() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool push(Job job) noexcept override {
    bool first;
    try {
      std::lock_guard lk(mu_);
      first = jobs_.empty();
      jobs_.push_back(std::move(job));
    } catch (...) {
      return false;
    }
    if (first) wake();
    return true;
  }

  // On the loop's thread, with the GIL.
  void drain() noexcept {
    if (fd_ >= 0) {
      eventfd_t ignored;
      (void)::eventfd_read(fd_, &ignored);
    }
    // Only this thread drains, so `batch_` and its capacity are reused: a burst
    // allocates nothing here.
    std::vector<Job>& batch = batch_;
    {
      std::lock_guard lk(mu_);
      batch.swap(jobs_);
    }
    for (Job& job : batch) {
      try {
        job();
      } catch (...) {
        raise_current_exception_as_fault();
      }
      if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
      Job dropped = std::move(job);  // released here, with the GIL
    }
    batch.clear();
  }

  // Watch an eventfd from the loop; or, for a loop that cannot, fall back to
  // call_soon_threadsafe. GIL held, on the loop's thread.
  bool attach(PyObject* loop, PyObject* drain_fn) noexcept {
    fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ >= 0) {
      PyRef r = PyRef::steal(PyObject_CallMethodObjArgs(loop, g_names->add_reader,
                                                        PyRef::steal(PyLong_FromLong(fd_)).get(), drain_fn, nullptr));
      if (r) return true;
      if (!PyErr_ExceptionMatches(PyExc_NotImplementedError)) return false;
      PyErr_Clear();
      ::close(fd_);
      fd_ = -1;
    }
    threadsafe_ = PyRef::steal(PyObject_GetAttr(loop, g_names->call_soon_threadsafe));
    drain_fn_ = PyRef::borrow(drain_fn);
    return static_cast<bool>(threadsafe_);
  }

 private:
  void wake() noexcept {
    if (fd_ >= 0) {
      (void)::eventfd_write(fd_, 1);
      return;
    }
    if (auto gil = WorkerGil::acquire()) {
      PyRef r = PyRef::steal(PyObject_CallOneArg(threadsafe_.get(), drain_fn_.get()));
      if (!r) PyErr_Clear();  // the loop is closed
    }
  }

  std::mutex mu_;  // never held while taking the GIL
  std::vector<Job> jobs_;
  std::vector<Job> batch_;  // the loop's thread only
  int fd_ = -1;
  PyRef threadsafe_;  // fallback only; creates a cycle that keeps such a loop alive
  PyRef drain_fn_;
};

PyObject* drain_queue(PyObject* capsule, PyObject*) noexcept {
  auto entry = PythonEntry::enter();
  if (!entry) return nullptr;
  std::shared_ptr<Queue>* queue = shared_in<Queue>(capsule);
  if (queue == nullptr) return nullptr;
  (*queue)->drain();
  Py_RETURN_NONE;
}
PyMethodDef g_drain_def = {"_quillvane_drain", drain_queue, METH_NOARGS, nullptr};

// Queues by loop, forgotten when the loop is collected. GIL-guarded.
struct LoopEntry {
  PyRef weakref;
  std::shared_ptr<Queue> queue;
};
std::unordered_map<PyObject*, LoopEntry>* g_loops = nullptr;
PyObject* g_last_loop = nullptr;
std::shared_ptr<Queue>* g_last_queue = nullptr;

PyObject* forget_loop(PyObject* key, PyObject*) noexcept {
  auto* loop = static_cast<PyObject*>(PyLong_AsVoidPtr(key));
  if (g_last_loop == loop) {
    g_last_loop = nullptr;
    g_last_queue->reset();
  }
  if (g_loops != nullptr) g_loops->erase(loop);
  Py_RETURN_NONE;
}
PyMethodDef g_forget_def = {"_quillvane_forget_loop", forget_loop, METH_O, nullptr};

std::shared_ptr<Queue> queue_for(PyObject* loop) noexcept {
  if (loop == g_last_loop && *g_last_queue) return *g_last_queue;
  try {
    if (g_loops == nullptr) {
      g_loops = new std::unordered_map<PyObject*, LoopEntry>();
      g_last_queue = new std::shared_ptr<Queue>();
    }
    std::shared_ptr<Queue> q;
    if (auto it = g_loops->find(loop); it != g_loops->end()) {
      q = it->second.queue;
    } else {
      q = std::make_shared<Queue>();
      PyRef cap = capsule_of(q, kCapsule);
      PyRef drain = cap ? PyRef::steal(PyCFunction_New(&g_drain_def, cap.get())) : PyRef();
      if (!drain || !q->attach(loop, drain.get())) return nullptr;
      PyRef key = PyRef::steal(PyLong_FromVoidPtr(loop));
      PyRef forget = key ? PyRef::steal(PyCFunction_New(&g_forget_def, key.get())) : PyRef();
      if (!forget) return nullptr;
      PyRef weak = PyRef::steal(PyWeakref_NewRef(loop, forget.get()));
      if (!weak) {
        // Not weakly referenceable: keep the entry for the life of the process.
        PyErr_Clear();
        weak = PyRef::borrow(loop);
      }
      g_loops->emplace(loop, LoopEntry{std::move(weak), q});
    }
    g_last_loop = loop;
    *g_last_queue = q;
    return q;
  } catch (...) {
    raise_current_exception_as_fault();
    return nullptr;
  }
}

// ---- cancellation from the future's side ------------------------------------------------

PyObject* on_future_done(PyObject* capsule, PyObject* future) noexcept {
  std::shared_ptr<detail::Spawned>* spawned = shared_in<detail::Spawned>(capsule);
  if (spawned == nullptr) return nullptr;
  auto& s = *spawned;
  PyRef cancelled = PyRef::steal(PyObject_CallMethodNoArgs(future, g_names->cancelled));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True && !s->cancelled.exchange(true)) {
    try {
      std::shared_ptr<detail::Spawned> keep = s;
      boost::asio::post(s->strand, [keep] { keep->cancel.emit(boost::asio::cancellation_type::terminal); });
    } catch (...) {
      // Out of memory: the task still finishes, and delivers nothing.
    }
  }
  Py_RETURN_NONE;
}
PyMethodDef g_future_done_def = {"_native_task_done", on_future_done, METH_O, nullptr};

// ---- awaiting Python from native code -------------------------------------------------------

using PyOutcome = std::expected<WorkerRef, WorkerRef>;
using OneShot = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, PyOutcome)>;

// Owned by the Python done callback. When that callback is released (after it ran,
// or unused because the awaitable could not be scheduled) the channel closes, and
// a receiver that got no value sees the close.
struct WaiterHandle {
  explicit WaiterHandle(std::shared_ptr<OneShot> c) noexcept : channel(std::move(c)) {}
  WaiterHandle(const WaiterHandle&) = delete;
  WaiterHandle& operator=(const WaiterHandle&) = delete;
  // Closing discards a buffered value, so only a handle that delivered nothing
  // closes: a Python task that finished before the native side began to wait
  // would otherwise look cancelled.
  ~WaiterHandle() {
    if (!delivered) channel->close();
  }
  std::shared_ptr<OneShot> channel;
  bool delivered = false;
};

PyOutcome fetch_outcome(PyRef value) noexcept {
  if (value) return WorkerRef(std::move(value));
  return std::unexpected(WorkerRef(fetch_exception()));
}

PyObject* on_python_done(PyObject* capsule, PyObject* task) noexcept {
  std::shared_ptr<WaiterHandle>* handle = shared_in<WaiterHandle>(capsule);
  if (handle == nullptr) return nullptr;
  auto& h = *handle;
  PyOutcome out = fetch_outcome(PyRef::steal(PyObject_CallMethodNoArgs(task, g_names->result)));
  h->delivered = h->channel->try_send(boost::system::error_code{}, std::move(out));
  Py_RETURN_NONE;
}
PyMethodDef g_python_done_def = {"_python_task_done", on_python_done, METH_O, nullptr};

// On the loop's thread: ensure_future(awaitable) in the captured context, with
// `done` attached. False (with the error reported to the loop) when it cannot be.
void schedule_on_loop(const TaskContext& ctx, PyObject* awaitable, const std::shared_ptr<OneShot>& channel) noexcept {
  auto handle = std::make_shared<WaiterHandle>(channel);
  PyRef cap = capsule_of(std::move(handle), kCapsule);
  PyRef done = cap ? PyRef::steal(PyCFunction_New(&g_python_done_def, cap.get())) : PyRef();
  cap = PyRef();
  if (!done) return;  // releasing `done` (or never having it) closes the channel
  if (PyContext_Enter(ctx.context.get()) < 0) return;
  PyRef task = PyRef::steal(PyObject_CallOneArg(g_names->ensure_future, awaitable));
  // A failure to attach is left pending: the queue reports it as unraisable.
  if (task) (void)add_done_callback(task.get(), done.get());
  if (!task) {
    // Not awaitable: say so where the loop reports errors; the native side sees
    // the channel close without a value.
    PyRef value = fetch_exception();
    PyRef context = PyRef::steal(Py_BuildValue("{s:s,s:O}", "message", "quillvane could not schedule an awaitable",
                                               "exception", value ? value.get() : Py_None));
    if (context) {
      PyRef h = PyRef::steal(PyObject_CallMethodOneArg(ctx.loop.get(), g_names->call_exception_handler, context.get()));
    }
    PyErr_Clear();
  }
  if (PyContext_Exit(ctx.context.get()) < 0) PyErr_Clear();
}

WorkerRef new_cancelled_error() noexcept {
  return WorkerRef(PyRef::steal(PyObject_CallNoArgs(g_names->cancelled_error)));
}

// ---- the already-complete awaitable ----------------------------------------------------------

struct ReadyObject {
  PyObject_HEAD
  PyObject* value;
};

PyTypeObject* g_ready = nullptr;

void ready_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  Py_CLEAR(reinterpret_cast<ReadyObject*>(self)->value);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* ready_self(PyObject* self) noexcept { return Py_NewRef(self); }

PyObject* ready_next(PyObject* self) noexcept {
  PyObject* v = reinterpret_cast<ReadyObject*>(self)->value;
  if (v == nullptr) v = Py_None;
  if (PyTuple_Check(v) || PyExceptionInstance_Check(v)) {
    // Such a value would be taken for StopIteration's arguments: wrap it.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, v);
    if (stop == nullptr) return nullptr;
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
    return nullptr;
  }
  PyErr_SetObject(PyExc_StopIteration, v);  // taken as is by the awaiting frame
  return nullptr;
}

PyObject* ready_send(PyObject* self, PyObject*) noexcept { return ready_next(self); }

// What `await` calls (through PyIter_Send): the value is handed back as is, with no
// StopIteration to make and catch, the larger part of awaiting a ready value.
PySendResult ready_am_send(PyObject* self, PyObject*, PyObject** result) noexcept {
  PyObject* v = reinterpret_cast<ReadyObject*>(self)->value;
  *result = Py_NewRef(v != nullptr ? v : Py_None);
  return PYGEN_RETURN;
}
PyObject* ready_throw(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument");
    return nullptr;
  }
  if (PyExceptionClass_Check(args[0])) {
    PyErr_SetNone(args[0]);
  } else if (PyExceptionInstance_Check(args[0])) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(args[0])), args[0]);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
  }
  return nullptr;
}
PyObject* ready_close(PyObject*, PyObject*) noexcept { Py_RETURN_NONE; }

PyMethodDef g_ready_methods[] = {
    {"send", ready_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ready_throw)), METH_FASTCALL, nullptr},
    {"close", ready_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};
PyType_Slot g_ready_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(ready_dealloc)},
                               {Py_am_await, reinterpret_cast<void*>(ready_self)},
                               {Py_am_send, reinterpret_cast<void*>(ready_am_send)},
                               {Py_tp_iter, reinterpret_cast<void*>(ready_self)},
                               {Py_tp_iternext, reinterpret_cast<void*>(ready_next)},
                               {Py_tp_methods, g_ready_methods},
                               {0, nullptr}};
PyType_Spec g_ready_spec = {"ReadyAwaitable", sizeof(ReadyObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                            g_ready_slots};

// Handed out by quillvane.websocket alone so far, whose module it reports.
PyTypeObject* ready_type() noexcept { return lazy_type(g_ready, &g_ready_spec, nullptr, "quillvane.websocket"); }

}  // namespace

// ---- public ----------------------------------------------------------------------------------

PyObject* task_fault_type() noexcept {
  if (g_task_fault == nullptr) {
    g_task_fault = PyErr_NewExceptionWithDoc(
        "quillvane.TaskFault", "An internal check failed inside a native task; the awaitable fails with this.",
        PyExc_Exception, nullptr);
  }
  return g_task_fault;
}

PyObject* running_loop() noexcept {
  Names* n = names();
  if (n == nullptr) return nullptr;
  if (g_last_loop != nullptr && g_last_queue != nullptr && *g_last_queue) {
    PyObject* tid = PyObject_GetAttr(g_last_loop, n->thread_id);
    if (tid != nullptr) {
      const bool here = PyLong_CheckExact(tid) && PyLong_AsUnsignedLong(tid) == PyThread_get_thread_ident();
      Py_DECREF(tid);
      if (here) return g_last_loop;
    }
    PyErr_Clear();
  }
  PyRef loop = PyRef::steal(PyObject_CallNoArgs(n->get_running_loop));
  if (!loop) return nullptr;
  if (!queue_for(loop.get())) return nullptr;  // remembers it as the loop seen last
  return loop.get();                           // still referenced by the thread's running-loop holder
}

std::shared_ptr<detail::LoopQueue> loop_queue(PyObject* loop) noexcept { return queue_for(loop); }

TaskContextPtr current_task_context() noexcept {
  Names* n = names();
  if (n == nullptr) return nullptr;
  PyObject* running = running_loop();
  if (running == nullptr) return nullptr;
  PyRef loop = PyRef::borrow(running);
  PyRef context = PyRef::steal(PyObject_CallNoArgs(n->copy_context));
  if (!context) return nullptr;
  std::shared_ptr<Queue> queue = queue_for(loop.get());
  if (!queue) return nullptr;
  try {
    return std::make_shared<const TaskContext>(
        TaskContext{WorkerRef(std::move(loop)), WorkerRef(std::move(context)), std::move(queue)});
  } catch (...) {
    raise_current_exception_as_fault();
    return nullptr;
  }
}

PyRef new_future(PyObject* loop) noexcept {
  Names* n = names();
  if (n == nullptr) return {};
  return PyRef::steal(PyObject_CallMethodNoArgs(loop, n->create_future));
}

bool settle_future(PyObject* future, PyObject* value, bool is_error) noexcept {
  PyRef v = PyRef::steal(value);
  if (!v) {
    v = fetch_exception();
    if (!v) return false;
    is_error = true;
  }
  Names* n = names();
  if (n == nullptr) return false;
  PyRef r = PyRef::steal(PyObject_CallMethodOneArg(future, is_error ? n->set_exception : n->set_result, v.get()));
  return static_cast<bool>(r);
}

bool future_done(PyObject* future) noexcept {
  Names* n = names();
  PyRef r = n != nullptr ? PyRef::steal(PyObject_CallMethodNoArgs(future, n->done)) : PyRef();
  if (!r) {
    PyErr_Clear();
    return true;
  }
  return r.get() == Py_True;
}

bool add_done_callback(PyObject* future, PyObject* fn) noexcept {
  Names* n = names();
  if (n == nullptr) return false;
  return static_cast<bool>(PyRef::steal(PyObject_CallMethodOneArg(future, n->add_done_callback, fn)));
}

PyObject* completed_future(PyObject* loop, PyObject* value) noexcept {
  PyRef fut = new_future(loop);
  if (!fut || !settle_future(fut.get(), Py_NewRef(value), false)) return nullptr;
  return fut.release();
}

PyObject* failed_future(PyObject* loop, std::string_view message) noexcept {
  PyRef fut = new_future(loop);
  if (!fut) return nullptr;
  PyObject* exc = new_exception(message);
  if (exc == nullptr || !settle_future(fut.get(), exc, true)) return nullptr;
  return fut.release();
}

PyObject* ready_awaitable(PyObject*& cache, PyObject* value) noexcept {
  PyObject* r = cache;
  if (r == nullptr || Py_REFCNT(r) != 1) {
    PyTypeObject* type = ready_type();
    if (type == nullptr) return nullptr;
    r = type->tp_alloc(type, 0);
    if (r == nullptr) return nullptr;
    reinterpret_cast<ReadyObject*>(r)->value = nullptr;
    Py_XSETREF(cache, r);  // the cache keeps the newest one
  }
  Py_XSETREF(reinterpret_cast<ReadyObject*>(r)->value, Py_NewRef(value));
  return Py_NewRef(r);
}

std::string describe_exception(PyObject* exc) noexcept {
  try {
    if (exc == nullptr) return "interpreter is shutting down";
    PyRef qual = PyRef::steal(PyType_GetQualName(Py_TYPE(exc)));
    const char* q = qual ? PyUnicode_AsUTF8(qual.get()) : nullptr;
    if (q == nullptr) PyErr_Clear();
    std::string out = q != nullptr ? q : "Exception";
    PyRef text = PyRef::steal(PyObject_Str(exc));
    Py_ssize_t len = 0;
    const char* t = text ? PyUnicode_AsUTF8AndSize(text.get(), &len) : nullptr;
    if (t == nullptr) {
      PyErr_Clear();
      return out + ": <exception str() failed>";
    }
    return out + ": " + std::string(t, static_cast<std::size_t>(len));
  } catch (...) {
    return "Exception";  // out of memory
  }
}

std::string describe_current_exception() noexcept {
  PyRef exc = fetch_exception();
  return describe_exception(exc.get());
}

boost::asio::awaitable<std::expected<WorkerRef, WorkerRef>> await_python_with(TaskContextPtr ctx, WorkerRef awaitable) {
  auto channel = std::make_shared<OneShot>(co_await boost::asio::this_coro::executor, 1);
  const bool queued = ctx->queue->push(
      [ctx, channel, aw = std::move(awaitable)]() mutable { schedule_on_loop(*ctx, aw.get(), channel); });
  if (!queued) channel->close();
  // No structured binding of a co_await result: g++ 12 miscompiles it.
  auto received = co_await channel->async_receive(boost::asio::as_tuple(use_awaitable));
  if (std::get<0>(received)) {
    auto gil = WorkerGil::acquire();
    if (!gil) co_return std::unexpected(WorkerRef());  // exiting: nothing will run it
    co_return std::unexpected(new_cancelled_error());
  }
  co_return std::move(std::get<1>(received));
}

namespace detail {

boost::asio::io_context* runtime_or_raise() noexcept {
  if (names() == nullptr) return nullptr;
  auto rt = qv::rt::try_runtime();
  if (!rt) {
    raise_native_fault(rt.error().c_str());
    return nullptr;
  }
  if (!install_exit_hook()) return nullptr;
  return *rt;
}

bool prepare_future(const std::shared_ptr<Spawned>& s) noexcept {
  auto entry = PythonEntry::enter();  // create_future and add_done_callback may run Python
  if (!entry) return false;
  PyRef fut = new_future(s->ctx->loop.get());
  if (!fut) return false;
  PyRef cap = capsule_of(s, kCapsule);
  PyRef cb = cap ? PyRef::steal(PyCFunction_New(&g_future_done_def, cap.get())) : PyRef();
  if (!cb || !add_done_callback(fut.get(), cb.get())) return false;
  s->future = WorkerRef(std::move(fut));
  return true;
}

void settle(Spawned& s, PyObject* value, bool is_error) noexcept {
  PyRef v = PyRef::steal(value);
  if (!v) {
    v = fetch_exception();
    if (!v) v = PyRef::steal(make_task_fault(nullptr));
    if (!v) {
      PyErr_Clear();
      return;
    }
    is_error = true;
  }
  PyObject* future = s.future.get();
  PyRef cancelled = PyRef::steal(PyObject_CallMethodNoArgs(future, g_names->cancelled));
  if (!cancelled) {
    PyErr_Clear();
    return;
  }
  if (cancelled.get() == Py_True) return;
  if (!settle_future(future, v.release(), is_error)) PyErr_Clear();
}

PyObject* make_noted_exception(const TaskError& error) noexcept {
  PyObject* exc = new_exception(error.text);
  if (exc == nullptr || error.note.empty()) return exc;
  PyRef note = PyRef::steal(to_str(error.note));
  PyRef done = note ? PyRef::steal(PyObject_CallMethod(exc, "add_note", "O", note.get())) : PyRef();
  if (!done) PyErr_Clear();  // the exception still says what failed, without its causes
  return exc;
}

PyObject* make_task_fault(const char* what) noexcept {
  PyObject* type = task_fault_type();
  if (type == nullptr) return nullptr;
  std::string text = "native task failed: ";
  text += (what != nullptr && *what != '\0') ? what : "unknown error";
  PyRef msg = PyRef::steal(to_str(text));
  if (!msg) return nullptr;
  return PyObject_CallOneArg(type, msg.get());
}

std::string fault_text(std::exception_ptr ep) noexcept {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    try {
      return e.what();
    } catch (...) {}
  } catch (...) {}
  return {};
}

}  // namespace detail
}  // namespace qv::py

// The bridge's own module: it holds only TaskFault. Nothing imports it; it exists
// so that the class has a module of its own to live in.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quillvane_bridge() {
  static PyModuleDef def = {
      PyModuleDef_HEAD_INIT, "_quillvane_bridge", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
  static PyObject* module = nullptr;
  if (module == nullptr) {
    qv::py::PyRef m = qv::py::PyRef::steal(PyModule_Create(&def));
    if (!m || !qv::py::add_to_module(m.get(), "TaskFault", qv::py::task_fault_type())) return nullptr;
    module = m.release();
  }
  Py_INCREF(module);
  return module;
}
