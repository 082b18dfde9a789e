// Replaces the global allocation functions of every test program so a test can assert that
// real-time paths allocate nothing.
#include "tests/support/alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
// Kept per thread, so allocations on other threads do not disturb a test's count.
thread_local std::size_t allocations = 0;
// A depth instead of a flag, so counting continues when an inner scope ends.
thread_local int armed = 0;

void* allocate(std::size_t size, std::size_t align) {
  if (armed > 0) ++allocations;
  // malloc(0) may return null, which would look like a failed allocation.
  if (size == 0) size = 1;
  // aligned_alloc gets a size rounded up to a multiple of the alignment: 100 bytes at 64 become
  // 128. Plain new passes 0 and takes the malloc branch.
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                               : std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

namespace tesk::test {
AllocationScope::AllocationScope() : start_(allocations) { ++armed; }
AllocationScope::~AllocationScope() { --armed; }
// Subtracting the starting total lets scopes nest. Call it on the thread that created the scope.
std::size_t AllocationScope::count() const { return allocations - start_; }
}  // namespace tesk::test

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // An exception leaving a noexcept function would end the program.
  try { return allocate(size, 0); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try { return allocate(size, 0); } catch (...) { return nullptr; }
}
// One free serves every form, since malloc and aligned_alloc memory are both released that way.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
