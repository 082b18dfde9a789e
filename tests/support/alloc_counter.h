#pragma once

#include <cstddef>

namespace tesk::test {

// Counts heap allocations made on the calling thread while a scope is alive.
class AllocationScope {
 public:
  AllocationScope();
  ~AllocationScope();
  AllocationScope(const AllocationScope&) = delete;
  AllocationScope& operator=(const AllocationScope&) = delete;
  std::size_t count() const;

 private:
  std::size_t start_;
};

}  // namespace tesk::test
