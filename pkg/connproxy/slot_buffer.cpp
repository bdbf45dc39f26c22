/*
 * Maps zero-filled anonymous memory in whole pages and unmaps it on destruction.
 */
#include "pkg/connproxy/slot_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace palvenor::connproxy {

SlotBuffer::SlotBuffer(size_t bytes) : size_(bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Zero bytes still take one page, because mmap rejects length 0; 5000 bytes with 4096-byte pages
  // map 8192.
  mapped_ = (bytes == 0 ? 1 : (bytes + page - 1) / page) * page;
  void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
}

SlotBuffer::~SlotBuffer() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
}

}  // namespace palvenor::connproxy
