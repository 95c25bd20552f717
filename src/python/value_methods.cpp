/*
 * Converts between a value's text and the bytes of its pickled state, delegating the format to
 * pickle_string and unpickle_string.
 */
#include "python/value_methods.hpp"

#include "datasource/pickle_string.hpp"

namespace qv::py {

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
    // An empty result means the bytes are not the pickle of a single string.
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

}  // namespace qv::py
