/*
 * Glue between CPython calls and native code. It binds positional and keyword arguments to a fixed
 * list of parameter names with CPython-worded TypeErrors. It converts arguments to C++ values,
 * prefixing the argument's name on failure, and raises NativeFault, a BaseException subclass, for
 * C++ exceptions. The binders fill out[] with borrowed pointers (null for a parameter not given),
 * and finish_binding then checks the required ones. Exceptions are fetched and restored for
 * interpreters before and after 3.12. Heap types get a module-qualified name at creation. Failures
 * come back as false, null or nullopt with a Python exception set.
 */
#include "python/binding.hpp"

#include "python/datetime_api.hpp"

#include <cstring>
#include <string>

namespace qv::py {

namespace {
// Created on first use and kept for the life of the process.
PyObject* g_native_fault = nullptr;
constexpr const char* kGenericFault = "native code failed with an internal fault";

// Three names give 'a', 'b', and 'c'; two give 'a' and 'b'.
std::string join_names(const std::string* names, std::size_t n) {
  // CPython's wording: 'a', 'a' and 'b', 'a', 'b' and 'c'
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += (i + 1 == n) ? (n > 2 ? ", and " : " and ") : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

// The first p.required names are the required ones, and a null slot among them is missing. At most
// eight names are collected for the message.
bool finish_binding(const Params& p, std::size_t npos, PyObject** out) noexcept {
  std::string missing[8];
  std::size_t nmissing = 0;
  for (std::size_t i = 0; i < p.required; ++i) {
    if (out[i] == nullptr && nmissing < 8) missing[nmissing++] = p.names[i];
  }
  if (nmissing == 0) return true;
  // Required parameters that were not given positionally are reported as
  // positional, the way CPython reports them for a def with plain parameters.
  (void)npos;
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", p.fname, nmissing,
               nmissing == 1 ? "" : "s", join_names(missing, nmissing).c_str());
  return false;
}

// With names x, y, z, one required and five given, this reads "takes from 1 to 3 positional
// arguments but 5 were given".
bool too_many_positional(const Params& p, Py_ssize_t nargs) noexcept {
  const std::size_t max = p.names.size();
  if (p.required == max) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", p.fname, max,
                 max == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd %s given", p.fname,
                 p.required, max, nargs, nargs == 1 ? "was" : "were");
  }
  return false;
}

// Places one keyword argument; false with TypeError set on an unknown or repeated name.
bool place_keyword(const Params& p, PyObject* key, PyObject* value, PyObject** out) noexcept {
  Py_ssize_t klen = 0;
  // A non-str key and a str that cannot be encoded as UTF-8 get the same TypeError; the clear
  // drops the encoding error first.
  const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &klen) : nullptr;
  if (k == nullptr) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", p.fname);
    return false;
  }
  for (std::size_t i = 0; i < p.names.size(); ++i) {
    if (std::strlen(p.names[i]) == static_cast<std::size_t>(klen) &&
        std::memcmp(p.names[i], k, static_cast<std::size_t>(klen)) == 0) {
      // The slot may already hold a positional argument or an earlier keyword.
      if (out[i] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", p.fname, p.names[i]);
        return false;
      }
      out[i] = value;
      return true;
    }
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", p.fname, key);
  return false;
}
}  // namespace

// Created lazily. If creation fails it returns null with the error set, and the next call tries
// again.
PyObject* native_fault_type() noexcept {
  if (g_native_fault == nullptr) {
    g_native_fault =
        PyErr_NewExceptionWithDoc("quillvane.NativeFault",
                                  "An internal check inside quillvane's native code failed.\n\n"
                                  "Derived from BaseException so that `except Exception` does not hide it.",
                                  PyExc_BaseException, nullptr);
  }
  return g_native_fault;
}

void raise_native_fault(const char* message) noexcept {
  PyObject* type = native_fault_type();
  if (type == nullptr) return;  // the creation error stays set
  PyErr_SetString(type, (message != nullptr && *message != '\0') ? message : kGenericFault);
}

// Must be called inside a catch handler: the bare throw rethrows the exception being handled so
// its type can pick the message.
void raise_current_exception_as_fault() noexcept {
  // A second fault while converting the first one falls back to the generic text.
  try {
    throw;
  } catch (const std::exception& e) {
    try {
      raise_native_fault(e.what());
    } catch (...) {
      raise_native_fault(nullptr);
    }
  } catch (...) {
    raise_native_fault(nullptr);
  }
}

// Returns a new, unraised Exception instance, or null with an error set.
PyObject* new_exception(std::string_view text) noexcept {
  PyRef msg = PyRef::steal(to_str(text));
  if (!msg) return nullptr;
  return PyObject_CallOneArg(PyExc_Exception, msg.get());
}

void raise_exception(std::string_view text) noexcept {
  PyRef msg = PyRef::steal(to_str(text));
  if (msg) PyErr_SetObject(PyExc_Exception, msg.get());
}

// Vectorcall form: the keyword values follow the positional ones in args, and their names are in
// the kwnames tuple. out must have room for every name.
bool bind_args(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) noexcept {
  // A count, possibly with PY_VECTORCALL_ARGUMENTS_OFFSET set: never negative.
  nargs = PyVectorcall_NARGS(static_cast<std::size_t>(nargs));
  const std::size_t n = p.names.size();
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
  // Checked before anything is copied, so out is never written past its size.
  if (static_cast<std::size_t>(nargs) > n) return too_many_positional(p, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      if (!place_keyword(p, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out)) return false;
    }
  }
  return finish_binding(p, static_cast<std::size_t>(nargs), out);
}

// Tuple-and-dict form; args and kwargs may each be null.
bool bind_args(const Params& p, PyObject* args, PyObject* kwargs, PyObject** out) noexcept {
  const std::size_t n = p.names.size();
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
  const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  if (static_cast<std::size_t>(nargs) > n) return too_many_positional(p, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(p, key, value, out)) return false;
    }
  }
  return finish_binding(p, static_cast<std::size_t>(nargs), out);
}

void raise_conversion_error(PyObject* obj, const char* expected) noexcept {
  PyRef tname = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  if (!tname) return;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", tname.get(), expected);
}

// The result owns the pending exception and the indicator is cleared; it is empty when nothing was
// raised. Before 3.12 the triple is normalised and its traceback attached to the instance.
PyRef fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return {};
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return PyRef::steal(value);
#endif
}

// Takes ownership and raises it again. Before 3.12 the type and traceback are rebuilt from the
// instance, and PyErr_Restore takes the references.
void restore_exception(PyRef exc) noexcept {
  if (!exc) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc.release());
#else
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
  Py_INCREF(type);
  PyObject* tb = PyException_GetTraceback(exc.get());
  PyErr_Restore(type, exc.release(), tb);
#endif
}

// Rewrites a pending TypeError as "argument 'name': old message"; any other exception is left as
// it is. The result is always false, so callers can return it as the failure.
bool prefix_argument_error(const char* name) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyRef v = fetch_exception();
  PyRef text = PyRef::steal(v ? PyObject_Str(v.get()) : nullptr);
  if (!text) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument '%s': conversion failed", name);
    return false;
  }
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
  return false;
}

// The view points into the str's UTF-8 buffer and is valid only while obj lives.
std::optional<std::string_view> arg_str(PyObject* obj, const char* name) noexcept {
  if (!PyUnicode_Check(obj)) {
    raise_conversion_error(obj, "PyString");
    prefix_argument_error(name);
    return std::nullopt;
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (s == nullptr) {
    prefix_argument_error(name);  // a UnicodeEncodeError (lone surrogate) passes unchanged
    return std::nullopt;
  }
  return std::string_view(s, static_cast<std::size_t>(len));
}

std::optional<std::string_view> arg_bytes(PyObject* obj, const char* name) noexcept {
  if (!PyBytes_Check(obj)) {
    raise_conversion_error(obj, "PyBytes");
    prefix_argument_error(name);
    return std::nullopt;
  }
  return std::string_view(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
}

std::optional<bool> arg_bool(PyObject* obj, const char* name) noexcept {
  // Only the exact True and False objects and NumPy's bool scalar are accepted; an int such as 1
  // is refused.
  if (PyBool_Check(obj)) return obj == Py_True;
  // NumPy's boolean scalar (numpy.bool_, named numpy.bool in NumPy 2) without
  // importing NumPy: its full type name is stable across versions.
  const char* tn = Py_TYPE(obj)->tp_name;
  if (std::strcmp(tn, "numpy.bool_") == 0 || std::strcmp(tn, "numpy.bool") == 0) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) {
      prefix_argument_error(name);
      return std::nullopt;
    }
    return truth != 0;
  }
  raise_conversion_error(obj, "PyBool");
  prefix_argument_error(name);
  return std::nullopt;
}

// Returns the same object as a borrowed reference.
PyObject* arg_dict(PyObject* obj, const char* name) noexcept {
  if (PyDict_Check(obj)) return obj;
  raise_conversion_error(obj, "PyDict");
  prefix_argument_error(name);
  return nullptr;
}

// Every key and value must be a str, and errors carry the dict argument's name. The pairs are
// copied into std::string, so they outlive the dict. A C++ exception while copying becomes a
// NativeFault.
std::optional<StrPairs> arg_str_dict(PyObject* obj, const char* name) noexcept {
  PyObject* dict = arg_dict(obj, name);
  if (dict == nullptr) return std::nullopt;
  try {
    StrPairs items;
    items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      auto k = arg_str(key, name);
      if (!k) return std::nullopt;
      auto v = arg_str(value, name);
      if (!v) return std::nullopt;
      items.emplace_back(std::string(*k), std::string(*v));
    }
    return items;
  } catch (...) {
    raise_current_exception_as_fault();
    return std::nullopt;
  }
}

// Only success is cached; a failed import is tried again on the next call.
PyDateTime_CAPI* datetime_capi() noexcept {
  // What PyDateTime_IMPORT does, once for the process rather than once per file.
  static PyDateTime_CAPI* api = nullptr;
  if (api == nullptr) api = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
  return api;
}

// A spec name that already has a dot, or no module given, is used as it is.
PyTypeObject* make_type(PyType_Spec* type_spec, PyObject* base, const char* module) noexcept {
  if (module == nullptr || std::strchr(type_spec->name, '.') != nullptr) {
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(type_spec, base));
  }
  // Created under its dotted name, so CPython records `__module__` (and warns about
  // nothing); then the full name goes back to the bare class name the type must
  // report. tp_name may point into the heap type's own copy of the dotted name.
  std::string dotted;
  try {
    dotted = std::string(module) + "." + type_spec->name;
  } catch (...) {
    PyErr_NoMemory();
    return nullptr;
  }
  PyType_Spec named = *type_spec;
  named.name = dotted.c_str();
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&named, base));
  // With module pkg.mod and name Thing, the type is created as pkg.mod.Thing and then reports
  // Thing.
  if (type != nullptr) type->tp_name = std::strrchr(type->tp_name, '.') + 1;
  return type;
}

// The slot caches the type; a failure leaves it null, so the next call tries again.
PyTypeObject* lazy_type(PyTypeObject*& slot, PyType_Spec* type_spec, PyObject* base, const char* module) noexcept {
  if (slot == nullptr) slot = make_type(type_spec, base, module);
  return slot;
}

// Lists the name in __all__, creating that list when the module has none. A null value means its
// creation already failed, and that error stays set.
bool add_to_module(PyObject* module, const char* name, PyObject* value) noexcept {
  if (value == nullptr) return false;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  PyRef n = PyRef::steal(PyUnicode_FromString(name));
  if (!n || PyList_Append(all.get(), n.get()) < 0) return false;
  return PyObject_SetAttr(module, n.get(), value) == 0;
}

}  // namespace qv::py
