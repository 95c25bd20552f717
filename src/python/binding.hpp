#pragma once
// The binding layer every Python entry point is built on:
//  - `guard` / `guard_hash`: the one boundary through which native code returns to
//    CPython; an internal fault (or any stray C++ exception) becomes NativeFault.
//  - `bind_args`: binds METH_FASTCALL | METH_KEYWORDS (or tuple/dict) arguments to
//    the parameter names of the callable's text signature, with CPython's wording
//    for missing, surplus and duplicate arguments.
//  - `arg_*` converters: strict conversions whose TypeError carries the
//    "argument '<name>': " prefix; other conversion errors pass unchanged.
//  - `arg_str_dict` / `to_str_dict`: `dict[str, str]` in and out.
//  - `Boxed<T>`: a Python object holding one native value by value.
//  - `capsule_of` / `capsule_value`: native state owned by a capsule.
//  - `add_to_module`: registration that appends to `__all__`.
#include "python/pyref.hpp"

#include <array>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/fault.hpp"

namespace qv::py {

// ---- faults -------------------------------------------------------------------

// The NativeFault class (derived from BaseException, so `except Exception` does
// not swallow it). Created on first use and kept for the life of the process.
PyObject* native_fault_type() noexcept;
// Raises NativeFault with `message`, or a generic text when it is null or empty.
void raise_native_fault(const char* message) noexcept;
// Raises NativeFault for the exception being handled (call inside a catch block).
void raise_current_exception_as_fault() noexcept;

// Runs `f` (returning PyObject* or PyRef) and converts any C++ exception into
// NativeFault. Returns a new reference or null with an exception set.
template <class F>
PyObject* guard(F&& f) noexcept {
  try {
    if constexpr (std::is_same_v<std::invoke_result_t<F>, PyRef>) {
      return f().release();
    } else {
      return f();
    }
  } catch (...) {
    raise_current_exception_as_fault();
    return nullptr;
  }
}

// As `guard`, for slots returning Py_hash_t (-1 with an exception set on failure).
template <class F>
Py_hash_t guard_hash(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    raise_current_exception_as_fault();
    return -1;
  }
}

// A new built-in `Exception(text)` (UTF-8 text), the class plain failures are raised
// as: callers tell them apart by text. Null with an exception set on failure.
PyObject* new_exception(std::string_view text) noexcept;
// Raises `Exception(text)`.
void raise_exception(std::string_view text) noexcept;

// ---- the pending exception -------------------------------------------------------

// Takes the pending exception as one normalized instance, its traceback attached,
// and clears it; null when none is set. Spelled per interpreter version: the
// three-part fetch is deprecated from 3.12 on.
PyRef fetch_exception() noexcept;
// Makes `exc` (an exception instance) the pending exception again.
void restore_exception(PyRef exc) noexcept;

// ---- argument binding ------------------------------------------------------------

// Parameter list of a callable: `fname` as it appears in messages ("Topic",
// "last_closed_time_relative"), the names in order, and how many leading ones are
// required; the others default to null (absent).
struct Params {
  const char* fname;
  std::span<const char* const> names;
  std::size_t required;
};

// Binds vectorcall arguments into out[0..names.size()) as borrowed references.
// Returns false with TypeError set, in CPython's own wording.
bool bind_args(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) noexcept;
// The same for the tuple/dict calling convention (tp_new).
bool bind_args(const Params& p, PyObject* args, PyObject* kwargs, PyObject** out) noexcept;

// Fills `out` and returns true, or raises and returns false.
template <std::size_t N>
struct Bound {
  std::array<PyObject*, N> v{};
  PyObject* operator[](std::size_t i) const noexcept { return v[i]; }
};

template <std::size_t N>
bool bind(const char* fname, const std::array<const char*, N>& names, std::size_t required, PyObject* const* args,
          Py_ssize_t nargs, PyObject* kwnames, Bound<N>& out) noexcept {
  return bind_args(Params{fname, names, required}, args, nargs, kwnames, out.v.data());
}
template <std::size_t N>
bool bind(const char* fname, const std::array<const char*, N>& names, std::size_t required, PyObject* args,
          PyObject* kwargs, Bound<N>& out) noexcept {
  return bind_args(Params{fname, names, required}, args, kwargs, out.v.data());
}

// ---- conversions ---------------------------------------------------------------------

// Raises TypeError "'<type>' object cannot be converted to '<expected>'", the
// reason a failed conversion gives.
void raise_conversion_error(PyObject* obj, const char* expected) noexcept;
// If the pending exception is a TypeError, replaces it with one whose message is
// "argument '<name>': " and the original message. Always returns false.
bool prefix_argument_error(const char* name) noexcept;

// `str` only (subclasses too); the view lives as long as `obj`.
std::optional<std::string_view> arg_str(PyObject* obj, const char* name) noexcept;
// `bytes` only (subclasses too); the view lives as long as `obj`.
std::optional<std::string_view> arg_bytes(PyObject* obj, const char* name) noexcept;
// `bool` or a NumPy boolean scalar (recognised by type name, NumPy is never
// imported); an `int` is refused.
std::optional<bool> arg_bool(PyObject* obj, const char* name) noexcept;
// A `dict` or an instance of a subclass; returns `obj` (borrowed) or null.
PyObject* arg_dict(PyObject* obj, const char* name) noexcept;

// A new `str` from UTF-8 known to be valid.
inline PyObject* to_str(std::string_view s) noexcept {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
}

// The items of a `dict` (or subclass) whose keys and values are all `str`, in the
// dict's order; anything else raises TypeError with the argument's prefix.
using StrPairs = std::vector<std::pair<std::string, std::string>>;
std::optional<StrPairs> arg_str_dict(PyObject* obj, const char* name) noexcept;

// A new `dict` from (key, value) pairs of UTF-8 text; a later pair with the same
// key replaces an earlier one.
template <class Pairs>
PyObject* to_str_dict(const Pairs& pairs) noexcept {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [k, v] : pairs) {
    PyRef key = PyRef::steal(to_str(k));
    PyRef value = PyRef::steal(to_str(v));
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// ---- objects holding a native value ---------------------------------------------------

template <class T>
struct Boxed {
  PyObject_HEAD
  T value;
};

template <class T>
T& value_of(PyObject* self) noexcept {
  return reinterpret_cast<Boxed<T>*>(self)->value;
}

// Allocates an instance of `type` and constructs its value in place. Returns a
// new reference or null with an exception set.
template <class T, class... A>
PyObject* box_new(PyTypeObject* type, A&&... args) noexcept {
  if (type == nullptr) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  try {
    new (&reinterpret_cast<Boxed<T>*>(self)->value) T(std::forward<A>(args)...);
  } catch (...) {
    // The value was never constructed: free the memory without running ~T.
    Py_SET_TYPE(self, type);
    type->tp_free(self);
    Py_DECREF(type);
    raise_current_exception_as_fault();
    return nullptr;
  }
  return self;
}

template <class T>
void box_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Boxed<T>*>(self)->value.~T();
  type->tp_free(self);
  Py_DECREF(type);  // heap types are owned by their instances
}

// Creates a heap type once; later calls return the same object (borrowed).
// Returns null with an exception set when creation failed (and tries again next time).
PyTypeObject* lazy_type(PyTypeObject*& slot, PyType_Spec* type_spec, PyObject* base = nullptr,
                        const char* module = nullptr) noexcept;
// Creates a heap type. A type whose full name is bare ("Client") still gets
// `module` as its `__module__`: without one CPython warns at creation, and tools
// that read the attribute (help, typing checkers, pickle) fail with AttributeError.
PyTypeObject* make_type(PyType_Spec* type_spec, PyObject* base = nullptr, const char* module = nullptr) noexcept;

// Method table entry helpers.
template <auto F>
constexpr PyCFunction fastcall() noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}
inline constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// `==` / `!=` only. For `==`, returns NotImplemented unless both operands are of
// `type`, else `eq(a, b)`. For `!=`, evaluates the host's `==` and negates it.
// Ordering returns NotImplemented, so the host raises TypeError.
template <class Eq>
PyObject* richcompare_eq_only(PyObject* a, PyObject* b, int op, PyTypeObject* type, Eq&& eq) noexcept {
  if (op == Py_EQ) {
    if (!PyObject_TypeCheck(a, type) || !PyObject_TypeCheck(b, type)) Py_RETURN_NOTIMPLEMENTED;
    return guard([&]() -> PyObject* { return PyBool_FromLong(eq(a, b) ? 1 : 0); });
  }
  if (op == Py_NE) {
    PyRef r = PyRef::steal(PyObject_RichCompare(a, b, Py_EQ));
    if (!r) return nullptr;
    int truth = PyObject_IsTrue(r.get());
    if (truth < 0) return nullptr;
    return PyBool_FromLong(truth ? 0 : 1);
  }
  Py_RETURN_NOTIMPLEMENTED;
}

// ---- capsules ----------------------------------------------------------------------------

// A capsule owning one T (a shared_ptr, a weak_ptr), destroyed with the capsule:
// how a function made with PyCFunction_New carries native state. `name` (a string
// with static storage) tags the capsule; `capsule_value` reads it back under the
// same name only. Null with an exception set on failure.
template <class T>
PyRef capsule_of(T value, const char* name) noexcept {
  static_assert(std::is_nothrow_move_constructible_v<T>);
  auto* holder = new (std::nothrow) T(std::move(value));
  if (holder == nullptr) {
    PyErr_NoMemory();
    return {};
  }
  PyRef cap = PyRef::steal(PyCapsule_New(
      holder, name, [](PyObject* c) { delete static_cast<T*>(PyCapsule_GetPointer(c, PyCapsule_GetName(c))); }));
  if (!cap) delete holder;
  return cap;
}

// The T a capsule made by `capsule_of<T>(…, name)` owns; null with ValueError set
// for any other capsule name.
template <class T>
T* capsule_value(PyObject* capsule, const char* name) noexcept {
  return static_cast<T*>(PyCapsule_GetPointer(capsule, name));
}

// ---- modules ---------------------------------------------------------------------------

// Appends `name` to `module.__all__` (creating the list on first use) and sets the
// attribute. Does not steal `value`.
bool add_to_module(PyObject* module, const char* name, PyObject* value) noexcept;

}  // namespace qv::py
