/*
 * Replaces global new and delete with malloc/free wrappers. Allocations are counted on the current
 * thread only between an AllocationCount's construction, which resets the count, and its
 * destruction.
 */
#include "allocation_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (t_counting) ++t_allocations;
  // A zero-byte request asks malloc for 1 byte, so a usable non-null pointer comes back.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qv::test {

AllocationCount::AllocationCount() noexcept {
  t_allocations = 0;
  t_counting = true;
}
AllocationCount::~AllocationCount() { t_counting = false; }
long AllocationCount::taken() const noexcept { return t_allocations; }

}  // namespace qv::test
