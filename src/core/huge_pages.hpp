// Large buffers on transparent huge pages. Where the kernel only grants huge
// pages on request, a buffer of hundreds of MiB otherwise lives on 4 KiB
// pages, and routines that walk it with a large stride (a column of a
// row-major matrix, the panels of a blocked factorisation) miss the TLB on
// nearly every step. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

#include <sys/mman.h>

namespace kp {

inline constexpr size_t kHugePageBytes = size_t(2) << 20;

// Buffers of at least this many bytes are placed on 2 MiB boundaries and
// advised for huge pages.
inline constexpr size_t kHugePageMinBytes = 2 * kHugePageBytes;

// Advises the 2 MiB pages wholly inside [p, p + bytes). Only worth it before
// the memory is first written: the first writes then fault in 2 MiB at a
// time. Harmless when the pages are already there or the kernel declines.
inline void advise_huge_pages(void* p, size_t bytes) {
  const uintptr_t b = reinterpret_cast<uintptr_t>(p);
  const uintptr_t lo = (b + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  const uintptr_t hi = (b + bytes) / kHugePageBytes * kHugePageBytes;
  if (hi > lo) (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

// Uninitialised memory of `bytes` (at least 1), freed with std::free: at
// least `align`-aligned (a power of two, at most 2 MiB), and from
// kHugePageMinBytes on 2 MiB-aligned and advised for huge pages.
// Throws std::bad_alloc.
inline void* huge_page_alloc(size_t bytes, size_t align = alignof(std::max_align_t)) {
  if (bytes == 0) bytes = 1;
  void* p;
  if (bytes >= kHugePageMinBytes) {
    if (bytes > std::numeric_limits<size_t>::max() - kHugePageBytes) throw std::bad_alloc();
    const size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    p = std::aligned_alloc(kHugePageBytes, rounded);
    if (p) advise_huge_pages(p, rounded);
  } else {
    if (bytes > std::numeric_limits<size_t>::max() - align) throw std::bad_alloc();
    p = std::aligned_alloc(align, (bytes + align - 1) / align * align);
  }
  if (!p) throw std::bad_alloc();
  return p;
}

// A std::vector allocator on huge_page_alloc.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(huge_page_alloc(n * sizeof(T), alignof(T) < 64 ? 64 : alignof(T)));
  }
  void deallocate(T* p, size_t) noexcept { std::free(p); }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept { return true; }
};

}  // namespace kp
