#pragma once
// The datetime C API. datetime.h gives every file its own PyDateTimeAPI pointer,
// which its macros read; the capsule behind it is imported once for all of them.
#include "python/pyref.hpp"

#include <datetime.h>

namespace qv::py {

// The capsule's table; null with an exception set when `datetime` cannot be imported.
PyDateTime_CAPI* datetime_capi() noexcept;

namespace {
// Fills the including file's PyDateTimeAPI. False with an exception set on failure.
inline bool ensure_datetime() noexcept {
  if (PyDateTimeAPI == nullptr) PyDateTimeAPI = datetime_capi();
  return PyDateTimeAPI != nullptr;
}
}  // namespace

}  // namespace qv::py
