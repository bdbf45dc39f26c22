// Counts the threads this test process creates.
//
// The test executable that links this file provides its own
// `pthread_create`, which counts each call and hands it on to the next
// definition (the sanitizer's or the C library's), so every std::thread,
// std::jthread and library thread is seen. Tests use it to show that work
// repeated N times starts no new thread per repetition.
#pragma once

#include <cstdint>

namespace palvenor::testutil {

// Threads created since the process started.
uint64_t ThreadCreations();
// True when the count works in this build (a thread started here is seen).
bool ThreadCountingWorks();

}  // namespace palvenor::testutil
