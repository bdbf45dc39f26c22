/*
 * Supplies random numbers and bytes through one replaceable source. The free functions look up the
 * current source on each call and use the built-in one when none is installed. The built-in source
 * keeps a fast generator per thread and goes to the kernel for secure bytes, so the installed
 * pointer is what threads share here.
 */
#include "pkg/connproxy/wire_random.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace palvenor::connproxy {
namespace {

// Fills out from getrandom. The kernel's pool is always ready on a running
// system; should the call fail anyway, the bytes come from a generator
// seeded with the time and the thread so that a packet still leaves.
void KernelBytes(std::span<uint8_t> out) {
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop resumes
  // at done until out is full.
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (done == out.size()) return;
  uint64_t state = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   std::hash<std::thread::id>{}(std::this_thread::get_id());
  SeededWireRandom fallback(state);
  fallback.Secure(out.subspan(done));
}

// k must be 1 to 63: with 0 the right shift would be by 64 bits, which is undefined.
uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// xoshiro256++, one per thread, seeded from the kernel on first use.
class ThreadGenerator {
 public:
  ThreadGenerator() {
    std::array<uint8_t, sizeof s_> seed;
    KernelBytes(seed);
    std::memcpy(s_, seed.data(), sizeof s_);
    // An all-zero state would stay zero and yield 0 forever, so one word is forced to be nonzero.
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 0x9e3779b97f4a7c15ULL;
  }
  uint64_t Next() {
    uint64_t result = Rotl(s_[0] + s_[3], 23) + s_[0];
    // t must be taken before s_[1] changes, and the steps below must keep their order, as later
    // ones use words already updated: s_[1] takes in the new s_[2].
    uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

 private:
  uint64_t s_[4];
};

class BuiltinRandom final : public WireRandom {
 public:
  uint64_t Fast() override {
    thread_local ThreadGenerator generator;
    return generator.Next();
  }
  void Secure(std::span<uint8_t> out) override { KernelBytes(out); }
};

BuiltinRandom builtin;
std::atomic<WireRandom*> installed{nullptr};

}  // namespace

WireRandom& GetWireRandom() {
  // The acquire pairs with the release in SetWireRandom, so a thread that sees the pointer also
  // sees the source as it was built.
  WireRandom* source = installed.load(std::memory_order_acquire);
  return source ? *source : builtin;
}

void SetWireRandom(WireRandom* source) { installed.store(source, std::memory_order_release); }

uint64_t FastUniform(uint64_t n) {
  // Also keeps n = 0 from dividing by zero. No value is drawn here, so the source's sequence does
  // not advance.
  if (n <= 1) return 0;
  return GetWireRandom().Fast() % n;
}

void FastBytes(std::span<uint8_t> out) {
  WireRandom& source = GetWireRandom();
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t v = source.Fast();
    // The last value is cut to fit: 10 bytes take two values, the second giving only its low 2
    // bytes.
    for (size_t j = 0; j < 8 && i + j < out.size(); ++j) out[i + j] = static_cast<uint8_t>(v >> (8 * j));
  }
}

void SecureBytes(std::span<uint8_t> out) { GetWireRandom().Secure(out); }

uint64_t SeededWireRandom::Fast() {
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void SeededWireRandom::Secure(std::span<uint8_t> out) {
  // Draws from the same state as Fast, so filling 10 bytes moves later Fast results on by two
  // values.
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t v = Fast();
    for (size_t j = 0; j < 8 && i + j < out.size(); ++j) out[i + j] = static_cast<uint8_t>(v >> (8 * j));
  }
}

}  // namespace palvenor::connproxy
