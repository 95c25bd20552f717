// Placeholder until this class family lands.
#include "python/module.hpp"

namespace qv::py {
bool register_topic(PyObject*) { return true; }
}  // namespace qv::py
