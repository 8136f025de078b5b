#pragma once

#include <cstddef>
#include <cstdint>

#ifdef __linux__
#include <malloc.h>
#include <sys/mman.h>
#endif

namespace core {

// Asks the kernel to back a large, freshly reserved buffer at once, with
// huge pages where it can, instead of taking one page fault per 4 KiB as it
// is first written. Only a hint: where it is not supported nothing happens.
inline void prefault(void* data, std::size_t bytes) {
#ifdef __linux__
  constexpr std::size_t kWorthIt = 1 << 20;
  if (bytes < kWorthIt) return;
  const std::uintptr_t page = 4096;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  if (end <= begin) return;
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
  constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE, Linux 5.14 and later
  ::madvise(reinterpret_cast<void*>(begin), end - begin, kPopulateWrite);
#else
  (void)data;
  (void)bytes;
#endif
}

// For a process that allocates and frees large arrays of about the same
// sizes again and again (a tile's run, the join of the tiles): freed arrays
// stay in the heap for the next ones, instead of going back to the kernel
// and being faulted in again page by page. The process keeps its peak.
inline void keepFreedMemory() {
#ifdef __linux__
  ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

// Reserves room for n elements and backs it before it is written.
template <typename Vector>
void reserveBacked(Vector& v, std::size_t n) {
  v.reserve(n);
  prefault(v.data(), v.capacity() * sizeof(typename Vector::value_type));
}

}  // namespace core
