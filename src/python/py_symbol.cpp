#include "python/py_symbol.hpp"

#include "datasource/pickle_string.hpp"
#include "python/binding.hpp"
#include "python/module.hpp"

namespace qv::py {
namespace {

using qv::ds::Symbol;
PyTypeObject* g_type = nullptr;

PyObject* make(PyTypeObject* type, const Symbol& value) noexcept { return box_new<Symbol>(type, value); }

PyObject* sym_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  static constexpr std::array<const char*, 1> kNames{"symbol"};
  Bound<1> a;
  if (!bind("Symbol", kNames, 1, args, kwargs, a)) return nullptr;
  auto text = arg_str(a[0], "symbol");
  if (!text) return nullptr;
  return make(type, Symbol(*text));
}

PyObject* sym_split(PyObject* self, PyObject*) noexcept {
  auto parts = value_of<Symbol>(self).split();
  if (!parts) Py_RETURN_NONE;
  PyRef base = PyRef::steal(to_str(parts->first));
  PyRef quote = PyRef::steal(to_str(parts->second));
  if (!base || !quote) return nullptr;
  return PyTuple_Pack(2, base.get(), quote.get());
}

PyObject* sym_copy(PyObject* self, PyObject*) noexcept {
  return make(Py_TYPE(self), value_of<Symbol>(self));
}

PyObject* sym_deepcopy(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
  static constexpr std::array<const char*, 1> kNames{"_memo"};
  Bound<1> a;
  if (!bind("__deepcopy__", kNames, 1, args, nargs, kwnames, a)) return nullptr;
  return make(Py_TYPE(self), value_of<Symbol>(self));
}

PyObject* sym_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
  static constexpr std::array<const char*, 1> kNames{"state"};
  Bound<1> a;
  if (!bind("__setstate__", kNames, 1, args, nargs, kwnames, a)) return nullptr;
  auto text = read_pickle_state(a[0]);
  if (!text) return nullptr;
  value_of<Symbol>(self) = Symbol(*text);
  Py_RETURN_NONE;
}

PyObject* sym_getnewargs(PyObject*, PyObject*) noexcept {
  PyRef empty = PyRef::steal(PyUnicode_FromStringAndSize("", 0));
  return empty ? PyTuple_Pack(1, empty.get()) : nullptr;
}

PyObject* sym_getstate(PyObject* self, PyObject*) noexcept {
  return pickle_state(value_of<Symbol>(self).text());
}

PyObject* sym_str(PyObject* self) noexcept { return to_str(value_of<Symbol>(self).text()); }

Py_hash_t sym_hash(PyObject* self) noexcept {
  // At most 23 code points below 0x110000: never near -1.
  return static_cast<Py_hash_t>(value_of<Symbol>(self).hash());
}

PyObject* sym_richcompare(PyObject* a, PyObject* b, int op) noexcept {
  return richcompare_eq_only(a, b, op, g_type, [](PyObject* x, PyObject* y) {
    return value_of<Symbol>(x) == value_of<Symbol>(y);
  });
}

PyMethodDef g_methods[] = {
    {"split", sym_split, METH_NOARGS, "split($self)\n--\n\n"},
    {"__copy__", sym_copy, METH_NOARGS, "__copy__($self)\n--\n\nUsed by copy.copy"},
    {"__deepcopy__", fastcall<sym_deepcopy>(), kFast,
     "__deepcopy__($self, _memo)\n--\n\nUsed by copy.deepcopy"},
    {"__setstate__", fastcall<sym_setstate>(), kFast,
     "__setstate__($self, state)\n--\n\nUsed by pickle.load / pickle.loads"},
    {"__getnewargs__", sym_getnewargs, METH_NOARGS | METH_STATIC,
     "__getnewargs__()\n--\n\nRequired by pickle.load / pickle.loads"},
    {"__getstate__", sym_getstate, METH_NOARGS,
     "__getstate__($self)\n--\n\nUsed by pickle.dump / pickle.dumps"},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(sym_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Symbol>)},
    {Py_tp_methods, g_methods},
    {Py_tp_str, reinterpret_cast<void*>(sym_str)},
    {Py_tp_repr, reinterpret_cast<void*>(sym_str)},
    {Py_tp_hash, reinterpret_cast<void*>(sym_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(sym_richcompare)},
    {Py_tp_doc, const_cast<char*>("Symbol(symbol)\n--\n\n")},
    {0, nullptr}};

PyType_Spec g_spec = {"quillvane.Symbol", sizeof(Boxed<Symbol>), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, g_slots};

}  // namespace

PyTypeObject* symbol_type() noexcept { return lazy_type(g_type, &g_spec); }

PyObject* pickle_state(std::string_view text) noexcept {
  return guard([&]() -> PyObject* {
    const std::string state = qv::ds::pickle_string(text);
    return PyBytes_FromStringAndSize(state.data(), static_cast<Py_ssize_t>(state.size()));
  });
}

std::optional<std::string> read_pickle_state(PyObject* state) noexcept {
  auto bytes = arg_bytes(state, "state");
  if (!bytes) return std::nullopt;
  try {
    auto text = qv::ds::unpickle_string(*bytes);
    if (!text) {
      raise_native_fault(
          "expected success but got an error: the "
          "state is not a pickle of a single string");
      return std::nullopt;
    }
    return text;
  } catch (...) {
    raise_current_exception_as_fault();
    return std::nullopt;
  }
}

bool register_symbol(PyObject* module) {
  return add_to_module(module, "Symbol", reinterpret_cast<PyObject*>(symbol_type()));
}

}  // namespace qv::py
