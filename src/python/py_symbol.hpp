#pragma once
#include "datasource/symbol.hpp"
#include "python/pyref.hpp"

namespace qv::py {

PyTypeObject* symbol_type() noexcept;
// Pickle state helpers shared with Topic: the bytes of the single-string state,
// and the string read back from `state` (TypeError / NativeFault raised on failure).
PyObject* pickle_state(std::string_view text) noexcept;
std::optional<std::string> read_pickle_state(PyObject* state) noexcept;

}  // namespace qv::py
