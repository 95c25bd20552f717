/*
 * Declares the accessor for the lazily created quillvane.Symbol type.
 */
#pragma once
#include "datasource/symbol.hpp"
#include "python/pyref.hpp"

namespace qv::py {

PyTypeObject* symbol_type() noexcept;

}  // namespace qv::py
