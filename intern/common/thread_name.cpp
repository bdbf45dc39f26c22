/*
 * Sets and reads the calling thread's name through pthreads.
 */
#include "intern/common/thread_name.h"

#include <pthread.h>

namespace palvenor {

void SetThreadName(std::string_view name) {
  // With its terminating NUL this fills the 16-byte limit; longer names are refused.
  std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string ThreadName() {
  char buf[16] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace palvenor
