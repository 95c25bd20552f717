#pragma once
// quillvane.http: `Client` (one pooled HttpClient per object) and `Response` (the
// captured answer, read-only).
#include "python/pyref.hpp"

namespace qv::py {

PyTypeObject* http_client_type() noexcept;
PyTypeObject* http_response_type() noexcept;

}  // namespace qv::py
