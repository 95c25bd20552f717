#include "python/gil.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "core/runtime.hpp"

namespace qv::py {
namespace {

std::atomic<bool> g_exiting{false};
std::atomic<int> g_inside{0};  // workers between the exit check and releasing the lock
bool g_hook_installed = false;

PyObject* on_exit(PyObject*, PyObject*) noexcept {
  g_exiting.store(true, std::memory_order_seq_cst);
  Py_BEGIN_ALLOW_THREADS
  // Workers that passed the check before the flag was set finish their Python
  // work (they need the lock we just released); bounded so that a Python handler
  // that never returns cannot hang the exit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (g_inside.load(std::memory_order_seq_cst) > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // With no worker left in Python, stop them altogether, so that no native code
  // runs while the process tears down its static state.
  qv::rt::shutdown(std::chrono::milliseconds(1000));
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef g_exit_def = {"_quillvane_exit", on_exit, METH_NOARGS, nullptr};

}  // namespace

std::optional<WorkerGil> WorkerGil::acquire() noexcept {
  g_inside.fetch_add(1, std::memory_order_seq_cst);
  if (g_exiting.load(std::memory_order_seq_cst) || !Py_IsInitialized()) {
    g_inside.fetch_sub(1, std::memory_order_seq_cst);
    return std::nullopt;
  }
  return WorkerGil(PyGILState_Ensure());
}

WorkerGil::~WorkerGil() {
  if (!active_) return;
  PyGILState_Release(state_);
  g_inside.fetch_sub(1, std::memory_order_seq_cst);
}

bool python_exiting() noexcept { return g_exiting.load(std::memory_order_relaxed); }

bool install_exit_hook() noexcept {
  if (g_hook_installed) return true;
  PyRef fn = PyRef::steal(PyCFunction_New(&g_exit_def, nullptr));
  if (!fn) return false;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef r = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  if (!r) return false;
  g_hook_installed = true;
  return true;
}

void release_anywhere(PyRef&& ref) noexcept {
  if (!ref) return;
  if (auto gil = WorkerGil::acquire()) {
    PyRef dropped = std::move(ref);
  } else {
    (void)ref.release();  // leaked on purpose: the process is exiting
  }
}

}  // namespace qv::py
