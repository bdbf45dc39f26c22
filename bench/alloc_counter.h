// Counts heap allocations made through operator new in a benchmark program,
// so a benchmark can show that a path allocates nothing per packet.
#pragma once

#include <cstdint>

namespace palvenor::bench {

// Allocations made so far in this process.
uint64_t AllocationCount();

}  // namespace palvenor::bench
