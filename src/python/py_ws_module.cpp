// Registration of quillvane.websocket's names, in the order of its __all__.
#include "python/binding.hpp"
#include "python/module.hpp"
#include "python/py_ws_conn.hpp"
#include "python/py_ws_message.hpp"

namespace qv::py {

bool register_websocket(PyObject* module) {
  PyTypeObject* message = ws_message_type();
  PyTypeObject* sender = ws_sender_type();
  PyTypeObject* request = ws_request_type();
  // All three types must exist before any name is added, so a failed build adds no names to the
  // module.
  if (message == nullptr || sender == nullptr || request == nullptr) return false;
  if (!add_to_module(module, "Message", reinterpret_cast<PyObject*>(message)) ||
      !add_to_module(module, "Sender", reinterpret_cast<PyObject*>(sender)) ||
      !add_to_module(module, "Request", reinterpret_cast<PyObject*>(request)))
    return false;
  // The module's name becomes the __module__ of each function created below.
  PyObject* name = PyModule_GetNameObject(module);
  PyRef module_name = PyRef::steal(name);
  if (!module_name) return false;
  // The function table ends at an entry whose ml_name is null.
  for (PyMethodDef* def = ws_connection_functions(); def->ml_name != nullptr; ++def) {
    PyRef fn = PyRef::steal(PyCMethod_New(def, nullptr, module_name.get(), nullptr));
    if (!fn || !add_to_module(module, def->ml_name, fn.get())) return false;
  }
  return true;
}

}  // namespace qv::py
