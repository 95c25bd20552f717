#pragma once
// Internal faults: a broken invariant inside native code. They are the only thing
// that unwinds; every Python entry point turns one into NativeFault (TaskFault
// inside a native task), so none ever crosses into CPython or out of a thread.
#include <stdexcept>
#include <string>

namespace qv {

class InternalFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fault(const std::string& message) { throw InternalFault(message); }

}  // namespace qv

#define QV_EXPECT(cond, message) \
  do {                           \
    if (!(cond)) [[unlikely]]    \
      ::qv::fault((message));    \
  } while (0)
