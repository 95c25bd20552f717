#pragma once
// Taking the interpreter lock from a native worker thread.
//
// Once the interpreter starts to exit, workers must not touch Python at all: a
// thread that blocks on the lock during finalisation is torn down by CPython in a
// way C++ cannot survive. `WorkerGil::acquire` therefore refuses once the exit hook
// has run, and the exit hook waits for the workers already inside Python to leave
// before it stops the runtime.
#include "python/pyref.hpp"

#include <optional>

namespace qv::py {

class WorkerGil {
 public:
  // The lock, or nothing when the interpreter is exiting. Nests like
  // PyGILState_Ensure. Never call it while holding a lock of ours that a thread
  // holding the interpreter lock could wait for.
  static std::optional<WorkerGil> acquire() noexcept;

  WorkerGil(WorkerGil&& other) noexcept : state_(other.state_), active_(other.active_) { other.active_ = false; }
  WorkerGil(const WorkerGil&) = delete;
  WorkerGil& operator=(const WorkerGil&) = delete;
  WorkerGil& operator=(WorkerGil&&) = delete;
  ~WorkerGil();

 private:
  explicit WorkerGil(PyGILState_STATE s) noexcept : state_(s), active_(true) {}
  PyGILState_STATE state_;
  bool active_;
};

// Marks native code entered from Python that may itself run Python code: loop
// methods, future callbacks, the completion queue's drain. CPython ends a daemon
// thread that wants the interpreter lock after finalisation has begun by unwinding
// it, and that unwinding cannot cross our noexcept frames (std::terminate). So the
// exit hook waits for every such stretch to be left, as it does for workers, and
// after it no thread starts one: the main thread gets RuntimeError, any other
// thread stays parked without the lock until the process is gone, as it would in
// a CPython that no longer unwinds daemon threads. GIL required.
class PythonEntry {
 public:
  // The entry, or nothing with RuntimeError set (on the main thread) once the
  // exit hook has begun.
  static std::optional<PythonEntry> enter() noexcept;

  PythonEntry(PythonEntry&& other) noexcept : active_(other.active_) { other.active_ = false; }
  PythonEntry(const PythonEntry&) = delete;
  PythonEntry& operator=(const PythonEntry&) = delete;
  PythonEntry& operator=(PythonEntry&&) = delete;
  ~PythonEntry();

 private:
  PythonEntry() noexcept = default;
  bool active_ = true;
};

// Registers the exit hook with `atexit` (once per shared library). Needs the GIL.
bool install_exit_hook() noexcept;

// Releases a reference from any thread: with the interpreter lock when it can be
// had, otherwise (at exit) the object is left to the dying process.
void release_anywhere(PyRef&& ref) noexcept;

}  // namespace qv::py
