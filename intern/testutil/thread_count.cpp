/*
 * Counts thread creations by defining pthread_create itself, adding to an atomic counter and
 * calling the next definition, which dlsym finds once. A call counts even if the real function
 * then fails.
 */
#include "intern/testutil/thread_count.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<uint64_t> g_created{0};

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFn Next() {
  static CreateFn next = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  g_created.fetch_add(1, std::memory_order_relaxed);
  return Next()(thread, attr, start, arg);
}

namespace palvenor::testutil {

uint64_t ThreadCreations() { return g_created.load(std::memory_order_relaxed); }

bool ThreadCountingWorks() {
  const uint64_t before = ThreadCreations();
  std::thread([] {}).join();
  // Asks for exactly one more, so a thread started elsewhere at the same moment also gives false.
  return ThreadCreations() == before + 1;
}

}  // namespace palvenor::testutil
