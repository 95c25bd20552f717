// The shared library's entry points. Single-phase initialisation: each module is
// built once per process and every later call returns the same object.
#include "python/binding.hpp"
#include "python/gil.hpp"
#include "python/module.hpp"

namespace qv::py {
namespace {

constexpr const char* kDoc =
    "Market-data feed names, an async HTTP client and persistent async WebSocket "
    "connections for asyncio trading bots, running on a native multi-threaded runtime.";
constexpr const char* kVersion = "2.4.0";

PyInterpreterState* g_interp = nullptr;

// Sub-interpreters would share our process-wide state (types, runtime, log
// bridge) across interpreters, so only the first interpreter may load us.
bool check_interpreter() noexcept {
  PyInterpreterState* current = PyInterpreterState_Get();
  if (g_interp == nullptr) g_interp = current;
  if (g_interp != current) {
    PyErr_SetString(PyExc_ImportError,
                    "quillvane does not support sub-interpreters: it can only be imported "
                    "in the main interpreter");
    return false;
  }
  return true;
}

// m_size 0 rather than -1: the interpreter then calls the initialiser again on a
// re-import instead of copying the module's dict, so the same object comes back
// and a sub-interpreter reaches the check above.
PyModuleDef module_def(const char* name) noexcept {
  PyModuleDef d = {PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
  return d;
}
PyModuleDef g_pkg_def = module_def("quillvane");
PyModuleDef g_http_def = module_def("quillvane.http");
PyModuleDef g_ws_def = module_def("quillvane.websocket");
PyModuleDef g_http_alone_def = module_def("http");
PyModuleDef g_ws_alone_def = module_def("websocket");

PyObject* g_pkg = nullptr;
PyObject* g_http_alone = nullptr;
PyObject* g_ws_alone = nullptr;

bool set_sys_module(const char* name, PyObject* module) {
  PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
  PyRef modules = sys ? PyRef::steal(PyObject_GetAttrString(sys.get(), "modules")) : PyRef();
  return modules && PyObject_SetItem(modules.get(), PyRef::steal(PyUnicode_FromString(name)).get(), module) == 0;
}

PyRef build_submodule(PyModuleDef* def, bool (*fill)(PyObject*)) {
  PyRef m = PyRef::steal(PyModule_Create(def));
  if (!m || !fill(m.get())) return {};
  return m;
}

PyRef build_package() {
  PyRef m = PyRef::steal(PyModule_Create(&g_pkg_def));
  if (!m) return {};
  PyRef doc = PyRef::steal(PyUnicode_FromString(kDoc));
  if (!doc || PyObject_SetAttrString(m.get(), "__doc__", doc.get()) < 0) return {};

  if (!install_log_bridge()) return {};

  PyRef version = PyRef::steal(PyUnicode_FromString(kVersion));
  if (!add_to_module(m.get(), "__version__", version.get())) return {};

  PyRef http = build_submodule(&g_http_def, register_http);
  if (!http || !add_to_module(m.get(), "http", http.get()) || !set_sys_module("quillvane.http", http.get())) return {};

  PyRef ws = build_submodule(&g_ws_def, register_websocket);
  if (!ws || !add_to_module(m.get(), "websocket", ws.get()) || !set_sys_module("quillvane.websocket", ws.get()))
    return {};

  if (!register_topic(m.get()) || !register_symbol(m.get())) return {};
  if (!install_exit_hook()) return {};
  return m;
}

PyObject* cached_or_build(PyObject*& slot, PyRef (*build)()) noexcept {
  return guard([&]() -> PyObject* {
    if (!check_interpreter()) return nullptr;
    if (slot == nullptr) {
      PyRef m = build();
      if (!m) return nullptr;
      slot = m.release();  // kept for the life of the process
    }
    Py_INCREF(slot);
    return slot;
  });
}

}  // namespace
}  // namespace qv::py

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

QV_EXPORT PyObject* PyInit_quillvane() { return qv::py::cached_or_build(qv::py::g_pkg, qv::py::build_package); }

QV_EXPORT PyObject* PyInit_http() {
  return qv::py::cached_or_build(
      qv::py::g_http_alone, [] { return qv::py::build_submodule(&qv::py::g_http_alone_def, qv::py::register_http); });
}

QV_EXPORT PyObject* PyInit_websocket() {
  return qv::py::cached_or_build(
      qv::py::g_ws_alone, [] { return qv::py::build_submodule(&qv::py::g_ws_alone_def, qv::py::register_websocket); });
}
