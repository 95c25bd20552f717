#include "python/gil.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "core/runtime.hpp"

namespace qv::py {
namespace {

std::atomic<bool> g_exiting{false};
// Workers between the exit check and releasing the lock, and the stretches of
// PythonEntry.
std::atomic<int> g_inside{0};
bool g_hook_installed = false;
unsigned long g_main_thread = 0;  // the thread that runs the exit hook

PyObject* on_exit(PyObject*, PyObject*) noexcept {
  g_exiting.store(true, std::memory_order_seq_cst);
  Py_BEGIN_ALLOW_THREADS
      // Workers that passed the check before the flag was set finish their Python
      // work (they need the lock we just released); bounded so that a Python handler
      // that never returns cannot hang the exit.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (g_inside.load(std::memory_order_seq_cst) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // With no worker left in Python, stop them altogether, so that no native code
  // runs while the process tears down its static state.
  qv::rt::shutdown(std::chrono::milliseconds(1000));
  Py_END_ALLOW_THREADS Py_RETURN_NONE;
}

[[noreturn]] void park_forever() noexcept {
  (void)PyEval_SaveThread();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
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

std::optional<PythonEntry> PythonEntry::enter() noexcept {
  g_inside.fetch_add(1, std::memory_order_seq_cst);
  if (!g_exiting.load(std::memory_order_seq_cst)) return PythonEntry();
  g_inside.fetch_sub(1, std::memory_order_seq_cst);
  if (PyThread_get_thread_ident() == g_main_thread) {
    PyErr_SetString(PyExc_RuntimeError, "quillvane is not available while the interpreter exits");
    return std::nullopt;
  }
  // A daemon thread (every other thread has been joined by now): it must not come
  // back into native code that runs Python, and CPython would end it at its next
  // take of the lock anyway. The process exit takes it with it.
  park_forever();
}

PythonEntry::~PythonEntry() {
  if (active_) g_inside.fetch_sub(1, std::memory_order_seq_cst);
}

bool install_exit_hook() noexcept {
  if (g_hook_installed) return true;
  {
    PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
    PyRef main = threading ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : PyRef();
    PyRef ident = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
    if (!ident) return false;
    g_main_thread = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred()) return false;
  }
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
