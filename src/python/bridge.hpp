#pragma once
// The async bridge between asyncio and the native runtime.
//
//  * `current_task_context()` captures the running loop and a copy of the current
//    contextvars context at call time (RuntimeError when there is no running loop).
//  * `spawn_as_awaitable(ctx, task, convert)` runs a native coroutine on the runtime
//    and returns an asyncio future of ctx's loop. The outcome is handed to the loop
//    without the worker ever taking the GIL: a value is converted by `convert` on
//    the loop's thread and set as the result; an error text becomes the built-in `Exception`;
//    an internal fault becomes `TaskFault`. Nothing is set on a cancelled future.
//    Cancelling the future emits a terminal cancellation to the task, which is
//    dropped at its next suspension point (its co_await throws operation_aborted).
//  * `completed_future(loop, value)` / `failed_future(loop, message)`: a result
//    that is already there: an already-done future, no thread hop.
//  * `ready_awaitable(cache, value)`: the cheaper fast path where the caller needs
//    no future at all: an already-complete awaitable that never touches the loop.
//  * `await_python_with(ctx, awaitable)`: from a native task, schedules
//    `asyncio.ensure_future(awaitable)` on ctx's loop, in ctx's contextvars context,
//    and waits for its outcome: the value, or the exception object it raised
//    (`asyncio.CancelledError()` when it could not be scheduled or was cancelled).
//
// Python objects travel through native tasks as `WorkerRef`: they may be dropped on
// any thread (the GIL is taken for the decref, or the object is left to a process
// that is exiting). Touch them only with the GIL held (see WorkerGil).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "core/fault.hpp"
#include "core/runtime.hpp"
#include "python/binding.hpp"
#include "python/gil.hpp"

namespace qv::py {

// A Python reference that native code may carry across threads.
class WorkerRef {
 public:
  WorkerRef() noexcept = default;
  explicit WorkerRef(PyRef ref) noexcept : ref_(std::move(ref)) {}
  WorkerRef(WorkerRef&&) noexcept = default;
  WorkerRef& operator=(WorkerRef&& other) noexcept {
    if (this != &other) {
      release_anywhere(std::move(ref_));
      ref_ = std::move(other.ref_);
    }
    return *this;
  }
  WorkerRef(const WorkerRef&) = delete;
  WorkerRef& operator=(const WorkerRef&) = delete;
  ~WorkerRef() { release_anywhere(std::move(ref_)); }

  // GIL required for everything below.
  [[nodiscard]] PyObject* get() const noexcept { return ref_.get(); }
  [[nodiscard]] PyRef share() const noexcept { return PyRef::borrow(ref_.get()); }
  [[nodiscard]] PyObject* release() noexcept { return ref_.release(); }
  explicit operator bool() const noexcept { return static_cast<bool>(ref_); }

 private:
  PyRef ref_;
};

namespace detail {
class LoopQueue;
}

struct TaskContext {
  WorkerRef loop;
  WorkerRef context;  // a contextvars.Context
  // How native tasks hand work back to this loop (see bridge.cpp).
  std::shared_ptr<detail::LoopQueue> queue;
};
using TaskContextPtr = std::shared_ptr<const TaskContext>;

// The caller's loop and a copy of its context. GIL required. Null with
// RuntimeError set when the thread has no running loop.
TaskContextPtr current_task_context() noexcept;

// The calling thread's running loop, borrowed (it runs, so it lives). The loop
// seen last is recognised by its `_thread_id` without asking asyncio, whose
// get_running_loop makes a getpid system call per call on 3.11. GIL required.
// Null with RuntimeError set when the thread has no running loop.
PyObject* running_loop() noexcept;
// The completion queue of `loop` (a running loop). GIL required. Null with an
// exception set on failure.
std::shared_ptr<detail::LoopQueue> loop_queue(PyObject* loop) noexcept;

// The error of a native task: the text of the built-in Exception it raises, and an
// optional note (the causes behind the text) attached with add_note, so that
// tracebacks show it while str(exc) stays the text alone. A plain string converts.
struct TaskError {
  std::string text;
  std::string note;
  TaskError() = default;
  TaskError(std::string t) : text(std::move(t)) {}  // NOLINT: implicit on purpose
  TaskError(std::string t, std::string n) : text(std::move(t)), note(std::move(n)) {}
};

// The result of a native task: a value (T must be default-constructible and
// movable) or an error, raised in Python as the built-in Exception.
template <class T>
using Outcome = std::expected<T, TaskError>;

// The TaskFault class (derived from Exception); also what the bridge's own module
// initialiser exports.
PyObject* task_fault_type() noexcept;

// ---- futures made on the loop's thread (GIL required) -----------------------------------

// A new pending future of `loop`; null with an exception set on failure.
PyRef new_future(PyObject* loop) noexcept;
// Sets `value` as the future's result or, when `is_error`, its exception. Steals
// `value`; null means the pending Python error is the exception. False with an
// exception set when that failed (a future already done refuses).
bool settle_future(PyObject* future, PyObject* value, bool is_error) noexcept;
// future.done(), or true when asking failed (the future is then best left alone).
bool future_done(PyObject* future) noexcept;
// future.add_done_callback(fn). False with an exception set on failure.
bool add_done_callback(PyObject* future, PyObject* fn) noexcept;

// An already-completed future of `loop` holding `value`.
PyObject* completed_future(PyObject* loop, PyObject* value) noexcept;
// An already-failed future of `loop` holding `Exception(message)`.
PyObject* failed_future(PyObject* loop, std::string_view message) noexcept;

// An already-complete awaitable of `value` (a ReadyAwaitable): awaiting it yields
// nothing to the loop and gives the value on the first step, so no future is made,
// no loop method is called and no callback is scheduled; awaiting it again gives
// the same value, as a done future would. `cache` (a strong reference or null,
// GIL-guarded) holds one for reuse: it goes back to work once nobody else refers
// to it, so a stream of completed requests allocates nothing here. A new
// reference, or null with an exception set.
PyObject* ready_awaitable(PyObject*& cache, PyObject* value) noexcept;

boost::asio::awaitable<std::expected<WorkerRef, WorkerRef>> await_python_with(TaskContextPtr ctx, WorkerRef awaitable);

// "TypeName: str(exc)" for a Python exception: the type's qualified name without
// its module, ": " and str(exc), or ": <exception str() failed>" when str() fails.
// A null `exc` is what a native task gets instead of an exception while the
// interpreter exits: "interpreter is shutting down". GIL required; never fails.
std::string describe_exception(PyObject* exc) noexcept;
// The same for the pending exception, which it clears.
std::string describe_current_exception() noexcept;

namespace detail {

// Work for one event loop, pushed from any thread without the GIL and run on the
// loop's own thread with the GIL held. A burst of pushes costs the loop one
// wake-up: only the push that finds the queue empty wakes it.
class LoopQueue {
 public:
  using Job = std::move_only_function<void()>;
  virtual ~LoopQueue() = default;
  // Never blocks on the GIL; false when the job could not be queued (it is then
  // dropped, which releases what it holds).
  virtual bool push(Job job) noexcept = 0;
};

// Shared between the native task and the future's done callback.
struct Spawned {
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  boost::asio::cancellation_signal cancel;
  WorkerRef future;
  TaskContextPtr ctx;
  std::atomic<bool> cancelled{false};  // set by the future's done callback
  explicit Spawned(boost::asio::io_context& io) : strand(boost::asio::make_strand(io)) {}
};

// Creates the future and hooks its cancellation to `s` (GIL required). False
// with an exception set on failure.
bool prepare_future(const std::shared_ptr<Spawned>& s) noexcept;
// On the loop thread: unless the future was cancelled, sets `value` as its result
// (or, when `is_error`, as its exception). Steals `value`; null means the pending
// Python error is the exception.
void settle(Spawned& s, PyObject* value, bool is_error) noexcept;
PyObject* make_task_fault(const char* what) noexcept;
PyObject* make_noted_exception(const TaskError& error) noexcept;
boost::asio::io_context* runtime_or_raise() noexcept;
std::string fault_text(std::exception_ptr ep) noexcept;

}  // namespace detail

template <class T, class Conv>
PyObject* spawn_as_awaitable(TaskContextPtr ctx, boost::asio::awaitable<Outcome<T>> task, Conv convert) noexcept {
  boost::asio::io_context* io = detail::runtime_or_raise();
  if (io == nullptr || !ctx) return nullptr;
  std::shared_ptr<detail::Spawned> s;
  try {
    s = std::make_shared<detail::Spawned>(*io);
  } catch (...) {
    raise_current_exception_as_fault();
    return nullptr;
  }
  s->ctx = std::move(ctx);
  if (!detail::prepare_future(s)) return nullptr;
  PyObject* result = s->future.share().release();
  try {
    boost::asio::co_spawn(
        s->strand, std::move(task),
        boost::asio::bind_cancellation_slot(
            s->cancel.slot(),
            [s, convert = std::move(convert)](std::exception_ptr ep, Outcome<T> out) mutable noexcept {
              if (s->cancelled.load(std::memory_order_acquire)) return;
              // The outcome is converted on the loop's thread, where the GIL is
              // at hand anyway: the worker never waits for it.
              std::string fault;
              const bool faulted = static_cast<bool>(ep);
              if (faulted) fault = detail::fault_text(ep);
              auto queue = s->ctx->queue;
              queue->push([s = std::move(s), convert = std::move(convert), out = std::move(out), faulted,
                           fault = std::move(fault)]() mutable {
                if (faulted) {
                  detail::settle(*s, detail::make_task_fault(fault.empty() ? nullptr : fault.c_str()), true);
                } else if (!out) {
                  detail::settle(*s, detail::make_noted_exception(out.error()), true);
                } else {
                  PyObject* value = nullptr;
                  try {
                    value = convert(std::move(*out));
                  } catch (...) {
                    raise_current_exception_as_fault();
                  }
                  detail::settle(*s, value, value == nullptr);
                }
              });
            }));
  } catch (...) {
    Py_DECREF(result);
    raise_current_exception_as_fault();
    return nullptr;
  }
  return result;
}

}  // namespace qv::py
