/*
 * Wraps the core Symbol as the immutable Python type `quillvane.Symbol`, built from one string
 * argument. `str` and `repr` both give the symbol's text, `hash` and `==`/`!=` use the core's hash
 * and equality, and `split` returns a (base, quote) tuple or None. Copying and pickling come from
 * with_copy_and_pickle, which uses SymbolState to turn a value into its text and back.
 */
#include "python/py_symbol.hpp"

#include "python/binding.hpp"
#include "python/module.hpp"
#include "python/value_methods.hpp"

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
  // When the core gives no split, the result is None rather than an error.
  if (!parts) Py_RETURN_NONE;
  PyRef base = PyRef::steal(to_str(parts->first));
  PyRef quote = PyRef::steal(to_str(parts->second));
  // If either conversion fails, its Python error stays set; the refs release whatever was built.
  if (!base || !quote) return nullptr;
  return PyTuple_Pack(2, base.get(), quote.get());
}

struct SymbolState {
  static std::string_view text(const Symbol& s) noexcept { return s.text(); }
  // Rebuilding from text cannot fail here: any string yields a Symbol.
  static std::optional<Symbol> from_text(std::string_view text) noexcept { return Symbol(text); }
  // One empty string, matching the single required argument that sym_new binds.
  static PyObject* new_args() noexcept {
    PyRef empty = PyRef::steal(PyUnicode_FromStringAndSize("", 0));
    return empty ? PyTuple_Pack(1, empty.get()) : nullptr;
  }
};

PyObject* sym_str(PyObject* self) noexcept { return to_str(value_of<Symbol>(self).text()); }

Py_hash_t sym_hash(PyObject* self) noexcept {
  // At most 23 code points below 0x110000: never near -1.
  return static_cast<Py_hash_t>(value_of<Symbol>(self).hash());
}

// Only == and != are supported; the lambda compares the two boxed core values.
PyObject* sym_richcompare(PyObject* a, PyObject* b, int op) noexcept {
  return richcompare_eq_only(a, b, op, g_type,
                             [](PyObject* x, PyObject* y) { return value_of<Symbol>(x) == value_of<Symbol>(y); });
}

auto g_methods = with_copy_and_pickle<Symbol, SymbolState>(std::array{
    PyMethodDef{"split", sym_split, METH_NOARGS, "split($self)\n--\n\n"},
});

// repr shares sym_str, so repr(s) is the bare text with no type name around it.
PyType_Slot g_slots[] = {{Py_tp_new, reinterpret_cast<void*>(sym_new)},
                         {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Symbol>)},
                         {Py_tp_methods, g_methods.data()},
                         {Py_tp_str, reinterpret_cast<void*>(sym_str)},
                         {Py_tp_repr, reinterpret_cast<void*>(sym_str)},
                         {Py_tp_hash, reinterpret_cast<void*>(sym_hash)},
                         {Py_tp_richcompare, reinterpret_cast<void*>(sym_richcompare)},
                         {Py_tp_doc, const_cast<char*>("Symbol(symbol)\n--\n\n")},
                         {0, nullptr}};

// The dotted name makes `__module__` quillvane and the type's name Symbol.
PyType_Spec g_spec = {"quillvane.Symbol", sizeof(Boxed<Symbol>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                      g_slots};

}  // namespace

PyTypeObject* symbol_type() noexcept { return lazy_type(g_type, &g_spec); }

bool register_symbol(PyObject* module) {
  return add_to_module(module, "Symbol", reinterpret_cast<PyObject*>(symbol_type()));
}

}  // namespace qv::py
