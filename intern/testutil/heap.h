// Bytes the heap hands out now, for tests that check what an object keeps
// between calls: the address sanitizer's count in sanitized builds (its
// allocator replaces malloc's), else malloc's own.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace palvenor::testutil {

inline size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return ::mallinfo2().uordblks;
#endif
}

}  // namespace palvenor::testutil
