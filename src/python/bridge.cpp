#include "python/bridge.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  PyObject* result;
  PyObject* context;
  PyObject* get_running_loop;  // asyncio.get_running_loop
  PyObject* copy_context;      // contextvars.copy_context
  PyObject* ensure_future;     // asyncio.ensure_future
  PyObject* cancelled_error;   // asyncio.CancelledError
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
  n->result = PyUnicode_InternFromString("result");
  n->context = PyUnicode_InternFromString("context");
  n->get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
  n->copy_context = PyObject_GetAttrString(contextvars.get(), "copy_context");
  n->ensure_future = PyObject_GetAttrString(asyncio.get(), "ensure_future");
  n->cancelled_error = PyObject_GetAttrString(asyncio.get(), "CancelledError");
  if (!n->create_future || !n->call_soon_threadsafe || !n->add_done_callback || !n->set_result ||
      !n->set_exception || !n->cancelled || !n->result || !n->context || !n->get_running_loop ||
      !n->copy_context || !n->ensure_future || !n->cancelled_error) {
    return nullptr;  // leaks a few objects once, on an import failure
  }
  g_names = n;
  return n;
}

// ---- delivering an outcome on the loop ------------------------------------------------

// deliver(future, is_error, value): runs on the loop thread.
PyObject* deliver_on_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "deliver expects 3 arguments");
    return nullptr;
  }
  Names* n = g_names;
  PyRef cancelled = PyRef::steal(PyObject_CallMethodNoArgs(args[0], n->cancelled));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) Py_RETURN_NONE;
  PyObject* method = args[1] == Py_True ? n->set_exception : n->set_result;
  return PyObject_CallMethodOneArg(args[0], method, args[2]);
}
PyMethodDef g_deliver_def = {"_deliver", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(deliver_on_loop)),
                             METH_FASTCALL, nullptr};
PyObject* g_deliver = nullptr;

// ---- cancellation from the future's side ------------------------------------------------

// A capsule owning a shared_ptr, released with the callback that carries it.
template <class T>
PyRef capsule_of(std::shared_ptr<T> p) noexcept {
  auto* holder = new (std::nothrow) std::shared_ptr<T>(std::move(p));
  if (holder == nullptr) {
    PyErr_NoMemory();
    return {};
  }
  PyRef cap = PyRef::steal(PyCapsule_New(holder, "quillvane.bridge", [](PyObject* c) {
    delete static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(c, "quillvane.bridge"));
  }));
  if (!cap) delete holder;
  return cap;
}
template <class T>
std::shared_ptr<T>& from_capsule(PyObject* c) noexcept {
  return *static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(c, "quillvane.bridge"));
}

PyObject* on_future_done(PyObject* capsule, PyObject* future) noexcept {
  auto& s = from_capsule<detail::Spawned>(capsule);
  PyRef cancelled = PyRef::steal(PyObject_CallMethodNoArgs(future, g_names->cancelled));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True && !s->cancelled.exchange(true)) {
    try {
      std::shared_ptr<detail::Spawned> keep = s;
      boost::asio::post(s->strand, [keep] { keep->cancel.emit(boost::asio::cancellation_type::terminal); });
    } catch (...) {
      // Out of memory: the task will still finish and deliver nothing.
    }
  }
  Py_RETURN_NONE;
}
PyMethodDef g_future_done_def = {"_native_task_done", on_future_done, METH_O, nullptr};

// ---- awaiting Python from native code -------------------------------------------------------

using PyOutcome = std::expected<WorkerRef, WorkerRef>;
using OneShot = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, PyOutcome)>;

struct Waiter {
  OneShot channel;
  explicit Waiter(boost::asio::io_context& io) : channel(io, 1) {}
  // The callback object is released after it ran, or unused when the awaitable
  // could not be scheduled; either way the channel closes then, and a receiver
  // that got no value sees the close.
  ~Waiter() = default;
};

struct WaiterHandle {
  explicit WaiterHandle(std::shared_ptr<Waiter> w) noexcept : waiter(std::move(w)) {}
  WaiterHandle(const WaiterHandle&) = delete;
  WaiterHandle& operator=(const WaiterHandle&) = delete;
  ~WaiterHandle() { waiter->channel.close(); }
  std::shared_ptr<Waiter> waiter;
};

PyObject* on_python_done(PyObject* capsule, PyObject* task) noexcept {
  auto& h = from_capsule<WaiterHandle>(capsule);
  PyRef value = PyRef::steal(PyObject_CallMethodNoArgs(task, g_names->result));
  PyOutcome out;
  if (value) {
    out = WorkerRef(std::move(value));
  } else {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (v != nullptr && tb != nullptr) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    out = std::unexpected(WorkerRef(PyRef::steal(v)));
  }
  h->waiter->channel.try_send(boost::system::error_code{}, std::move(out));
  Py_RETURN_NONE;
}
PyMethodDef g_python_done_def = {"_python_task_done", on_python_done, METH_O, nullptr};

// schedule(awaitable, done): on the loop thread, in the captured context.
PyObject* schedule_on_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "schedule expects 2 arguments");
    return nullptr;
  }
  PyRef task = PyRef::steal(PyObject_CallOneArg(g_names->ensure_future, args[0]));
  if (!task) {
    // Not awaitable: the waiter sees the channel close without a value, at once
    // rather than whenever the loop's handle (kept alive by the error's traceback)
    // is collected. The error itself still reaches the loop's exception handler.
    if (PyObject* cap = PyCFunction_GetSelf(args[1]); cap != nullptr && PyCapsule_CheckExact(cap)) {
      from_capsule<WaiterHandle>(cap)->waiter->channel.close();
    }
    return nullptr;
  }
  return PyObject_CallMethodOneArg(task.get(), g_names->add_done_callback, args[1]);
}
PyMethodDef g_schedule_def = {"_schedule", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(schedule_on_loop)),
                              METH_FASTCALL, nullptr};
PyObject* g_schedule = nullptr;

WorkerRef new_cancelled_error() noexcept {
  return WorkerRef(PyRef::steal(PyObject_CallNoArgs(g_names->cancelled_error)));
}

}  // namespace

// ---- public ----------------------------------------------------------------------------------

PyObject* task_fault_type() noexcept {
  if (g_task_fault == nullptr) {
    g_task_fault = PyErr_NewExceptionWithDoc(
        "quillvane.TaskFault",
        "An internal check failed inside a native task; the awaitable fails with this.",
        PyExc_Exception, nullptr);
  }
  return g_task_fault;
}

TaskContextPtr current_task_context() noexcept {
  Names* n = names();
  if (n == nullptr) return nullptr;
  PyRef loop = PyRef::steal(PyObject_CallNoArgs(n->get_running_loop));
  if (!loop) return nullptr;
  PyRef context = PyRef::steal(PyObject_CallNoArgs(n->copy_context));
  if (!context) return nullptr;
  try {
    return std::make_shared<const TaskContext>(TaskContext{WorkerRef(std::move(loop)), WorkerRef(std::move(context))});
  } catch (...) {
    raise_current_exception_as_fault();
    return nullptr;
  }
}

PyObject* completed_future(const TaskContext& ctx, PyObject* value) noexcept {
  Names* n = names();
  if (n == nullptr) return nullptr;
  PyRef fut = PyRef::steal(PyObject_CallMethodNoArgs(ctx.loop.get(), n->create_future));
  if (!fut) return nullptr;
  PyRef r = PyRef::steal(PyObject_CallMethodOneArg(fut.get(), n->set_result, value));
  if (!r) return nullptr;
  return fut.release();
}

PyObject* failed_future(const TaskContext& ctx, std::string_view message) noexcept {
  Names* n = names();
  if (n == nullptr) return nullptr;
  PyRef fut = PyRef::steal(PyObject_CallMethodNoArgs(ctx.loop.get(), n->create_future));
  PyRef exc = PyRef::steal(detail::make_exception(message));
  if (!fut || !exc) return nullptr;
  PyRef r = PyRef::steal(PyObject_CallMethodOneArg(fut.get(), n->set_exception, exc.get()));
  if (!r) return nullptr;
  return fut.release();
}

std::string describe_exception(PyObject* exc) noexcept {
  try {
    std::string out;
    PyRef qual = PyRef::steal(PyType_GetQualName(Py_TYPE(exc)));
    const char* q = qual ? PyUnicode_AsUTF8(qual.get()) : nullptr;
    out = q != nullptr ? q : "Exception";
    PyRef text = PyRef::steal(PyObject_Str(exc));
    const char* t = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (PyErr_Occurred()) PyErr_Clear();
    if (t != nullptr && *t != '\0') {
      out += ": ";
      out += t;
    }
    return out;
  } catch (...) {
    return "Exception";
  }
}

boost::asio::awaitable<std::expected<WorkerRef, WorkerRef>> await_python_with(TaskContextPtr ctx,
                                                                             WorkerRef awaitable) {
  boost::asio::io_context& io = qv::rt::runtime();
  auto waiter = std::make_shared<Waiter>(io);
  {
    auto gil = WorkerGil::acquire();
    if (!gil) {
      // Exiting: nothing will ever run this awaitable; the task just stops here.
      co_return std::unexpected(WorkerRef());
    }
    bool scheduled = false;
    {
      PyRef done_cap = capsule_of(std::make_shared<WaiterHandle>(waiter));
      PyRef done = done_cap ? PyRef::steal(PyCFunction_New(&g_python_done_def, done_cap.get())) : PyRef();
      if (done && g_names != nullptr && g_schedule != nullptr) {
        PyRef args = PyRef::steal(PyTuple_Pack(3, g_schedule, awaitable.get(), done.get()));
        PyRef kwargs = PyRef::steal(PyDict_New());
        if (args && kwargs && PyDict_SetItem(kwargs.get(), g_names->context, ctx->context.get()) == 0) {
          PyRef meth = PyRef::steal(PyObject_GetAttr(ctx->loop.get(), g_names->call_soon_threadsafe));
          PyRef r = meth ? PyRef::steal(PyObject_Call(meth.get(), args.get(), kwargs.get())) : PyRef();
          scheduled = static_cast<bool>(r);
        }
      }
      if (PyErr_Occurred()) PyErr_Clear();  // a closed loop: reported as cancellation below
    }
    if (!scheduled) co_return std::unexpected(new_cancelled_error());
  }
  auto [ec, out] = co_await waiter->channel.async_receive(
      boost::asio::as_tuple(use_awaitable));
  if (ec) {
    auto gil = WorkerGil::acquire();
    if (!gil) co_return std::unexpected(WorkerRef());
    co_return std::unexpected(new_cancelled_error());
  }
  co_return std::move(out);
}

namespace detail {

boost::asio::io_context* runtime_or_raise() noexcept {
  if (names() == nullptr) return nullptr;
  if (g_deliver == nullptr) {
    g_deliver = PyCFunction_New(&g_deliver_def, nullptr);
    g_schedule = PyCFunction_New(&g_schedule_def, nullptr);
    if (g_deliver == nullptr || g_schedule == nullptr) return nullptr;
  }
  auto rt = qv::rt::try_runtime();
  if (!rt) {
    raise_native_fault(rt.error().c_str());
    return nullptr;
  }
  if (!install_exit_hook()) return nullptr;
  return *rt;
}

bool prepare_future(const std::shared_ptr<Spawned>& s) noexcept {
  Names* n = g_names;
  PyRef fut = PyRef::steal(PyObject_CallMethodNoArgs(s->ctx->loop.get(), n->create_future));
  if (!fut) return false;
  PyRef cap = capsule_of(s);
  PyRef cb = cap ? PyRef::steal(PyCFunction_New(&g_future_done_def, cap.get())) : PyRef();
  if (!cb) return false;
  PyRef r = PyRef::steal(PyObject_CallMethodOneArg(fut.get(), n->add_done_callback, cb.get()));
  if (!r) return false;
  s->future = WorkerRef(std::move(fut));
  return true;
}

void deliver(Spawned& s, PyObject* value, bool is_error) noexcept {
  PyRef v = PyRef::steal(value);
  if (!v) {
    PyErr_Clear();
    v = PyRef::steal(make_task_fault(nullptr));
    is_error = true;
    if (!v) {
      PyErr_Clear();
      return;
    }
  }
  PyRef r = PyRef::steal(PyObject_CallMethodObjArgs(s.ctx->loop.get(), g_names->call_soon_threadsafe,
                                                    g_deliver, s.future.get(),
                                                    is_error ? Py_True : Py_False, v.get(), nullptr));
  if (!r) PyErr_Clear();  // the loop is closed: nobody can await the future any more
}

PyObject* make_exception(std::string_view text) noexcept {
  PyRef msg = PyRef::steal(to_str(text));
  if (!msg) return nullptr;
  return PyObject_CallOneArg(PyExc_Exception, msg.get());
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

}  // namespace detail
}  // namespace qv::py

// The bridge's own module: it holds only TaskFault. Nothing imports it; it exists
// so that the class has a module of its own to live in.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quillvane_bridge() {
  static PyModuleDef def = {PyModuleDef_HEAD_INIT, "_quillvane_bridge", nullptr, -1, nullptr,
                            nullptr, nullptr, nullptr, nullptr};
  static PyObject* module = nullptr;
  if (module == nullptr) {
    qv::py::PyRef m = qv::py::PyRef::steal(PyModule_Create(&def));
    if (!m || !qv::py::add_to_module(m.get(), "TaskFault", qv::py::task_fault_type())) return nullptr;
    module = m.release();
  }
  Py_INCREF(module);
  return module;
}
