#pragma once
// The copy and pickle protocol of a value type whose state is one string (Symbol,
// Topic): `__copy__` and `__deepcopy__` box a copy of the value; pickling stores the
// text as the pickle of a single string, and `__getnewargs__` gives the placeholder
// arguments the object is first built from.
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "python/binding.hpp"

namespace qv::py {

// The state bytes of `text`, and the text read back from `state` (TypeError or
// NativeFault raised on failure).
PyObject* pickle_state(std::string_view text) noexcept;
std::optional<std::string> read_pickle_state(PyObject* state) noexcept;

// `State` says how a T becomes text and back:
//   static <string-like> text(const T&);
//   static std::optional<T> from_text(std::string_view);  // nullopt: exception set
//   static PyObject* new_args() noexcept;                  // a new tuple
template <class T, class State>
struct ValueMethods {
  static PyObject* copy(PyObject* self, PyObject*) noexcept { return box_new<T>(Py_TYPE(self), value_of<T>(self)); }

  static PyObject* deepcopy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr std::array<const char*, 1> kNames{"_memo"};
    Bound<1> a;
    if (!qv::py::bind("__deepcopy__", kNames, 1, args, nargs, kwnames, a)) return nullptr;
    return copy(self, nullptr);
  }

  static PyObject* setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&]() -> PyObject* {
      static constexpr std::array<const char*, 1> kNames{"state"};
      Bound<1> a;
      if (!qv::py::bind("__setstate__", kNames, 1, args, nargs, kwnames, a)) return nullptr;
      auto text = read_pickle_state(a[0]);
      if (!text) return nullptr;
      auto value = State::from_text(*text);
      if (!value) return nullptr;
      // Replaced whole, and only once the new value exists.
      value_of<T>(self) = std::move(*value);
      Py_RETURN_NONE;
    });
  }

  static PyObject* getstate(PyObject* self, PyObject*) noexcept {
    return guard([&]() -> PyObject* { return pickle_state(State::text(value_of<T>(self))); });
  }

  static PyObject* getnewargs(PyObject*, PyObject*) noexcept { return State::new_args(); }
};

// The type's own methods, then the copy and pickle ones, then the sentinel.
template <class T, class State, std::size_t N>
std::array<PyMethodDef, N + 6> with_copy_and_pickle(const std::array<PyMethodDef, N>& own) noexcept {
  using M = ValueMethods<T, State>;
  std::array<PyMethodDef, N + 6> all{};
  std::copy(own.begin(), own.end(), all.begin());
  all[N] = {"__copy__", M::copy, METH_NOARGS, "__copy__($self)\n--\n\nUsed by copy.copy"};
  all[N + 1] = {"__deepcopy__", fastcall<M::deepcopy>(), kFast,
                "__deepcopy__($self, _memo)\n--\n\nUsed by copy.deepcopy"};
  all[N + 2] = {"__setstate__", fastcall<M::setstate>(), kFast,
                "__setstate__($self, state)\n--\n\nUsed by pickle.load / pickle.loads"};
  all[N + 3] = {"__getnewargs__", M::getnewargs, METH_NOARGS | METH_STATIC,
                "__getnewargs__()\n--\n\nRequired by pickle.load / pickle.loads"};
  all[N + 4] = {"__getstate__", M::getstate, METH_NOARGS,
                "__getstate__($self)\n--\n\nUsed by pickle.dump / pickle.dumps"};
  all[N + 5] = {nullptr, nullptr, 0, nullptr};
  return all;
}

}  // namespace qv::py
