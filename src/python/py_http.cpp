// Placeholder until this class family lands.
#include "python/module.hpp"

namespace qv::py {
bool register_http(PyObject*) { return true; }
}  // namespace qv::py
