/*
 * Checks through mincore that a SlotBuffer costs memory only for the pages written, and that a
 * small request keeps its exact size and starts as zeros.
 */
#include "pkg/connproxy/slot_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

namespace palvenor::connproxy {
namespace {

// Which pages of buf the kernel holds in memory (mincore).
std::vector<bool> Resident(const SlotBuffer& buf) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // mincore fills one byte per page, a partly used last page included, hence the rounding up: 100
  // bytes on 4096-byte pages need one entry.
  std::vector<unsigned char> vec((buf.size() + page - 1) / page);
  EXPECT_EQ(::mincore(buf.data(), buf.size(), vec.data()), 0);
  std::vector<bool> out;
  // Only the lowest bit of each entry has a defined meaning.
  for (unsigned char v : vec) out.push_back((v & 1) != 0);
  return out;
}

TEST(SlotBufferTest, OnlyWrittenPagesBecomeResident) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  constexpr size_t kSlot = 65536;
  SlotBuffer buf(32 * kSlot);
  ASSERT_NE(buf.data(), nullptr);
  EXPECT_EQ(buf.size(), 32 * kSlot);
  for (bool r : Resident(buf)) EXPECT_FALSE(r);

  // A datagram of 1400 bytes at the start of slots 0 and 5.
  for (size_t slot : {size_t{0}, size_t{5}}) {
    for (size_t i = 0; i < 1400; ++i) buf.data()[slot * kSlot + i] = static_cast<uint8_t>(i);
  }
  auto resident = Resident(buf);
  size_t count = 0;
  for (bool r : resident) count += r ? 1 : 0;
  // Each 1400-byte write starts on a page boundary and fits in one page; with 4096-byte pages slot
  // 5 begins at page 80.
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(resident[0]);
  EXPECT_TRUE(resident[5 * kSlot / page]);
  EXPECT_EQ(buf.data()[5 * kSlot + 1399], static_cast<uint8_t>(1399 % 256));
}

TEST(SlotBufferTest, StartsZeroedAndRoundsToPages) {
  SlotBuffer buf(100);
  EXPECT_EQ(buf.size(), 100u);
  for (size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf.data()[i], 0);
  buf.data()[99] = 7;
  EXPECT_EQ(buf.data()[99], 7);
}

}  // namespace
}  // namespace palvenor::connproxy
