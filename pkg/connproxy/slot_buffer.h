// The receive slots of a batch reader: one block of kernel-zeroed pages
// mapped on its own, so that only the pages a datagram was written into
// become resident. A batch of 32 slots of 64 kB is 2 MB of address space,
// of which ordinary traffic (datagrams of about 1.5 kB) touches one page
// per slot; a zero-filled vector would make all of it resident at start.
#pragma once

#include <cstddef>
#include <cstdint>

namespace palvenor::connproxy {

class SlotBuffer {
 public:
  // Maps bytes (rounded up to whole pages); throws std::bad_alloc when the
  // mapping fails, as an allocation would.
  explicit SlotBuffer(size_t bytes);
  ~SlotBuffer();
  SlotBuffer(const SlotBuffer&) = delete;
  SlotBuffer& operator=(const SlotBuffer&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;     // as asked
  size_t mapped_ = 0;   // whole pages
};

}  // namespace palvenor::connproxy
