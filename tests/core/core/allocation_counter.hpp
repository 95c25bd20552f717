#pragma once
// Counts the allocations made through operator new by the thread that armed it,
// so that a test can show that a path never allocates. The replacement operators
// live in their own file: seen inline beside standard containers, g++ takes the
// malloc/free pair for a mismatch with the built-in operator new.

namespace qv::test {

class AllocationCount {
 public:
  AllocationCount() noexcept;
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;
  [[nodiscard]] long taken() const noexcept;
};

}  // namespace qv::test
