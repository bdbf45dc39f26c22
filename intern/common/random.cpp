/*
 * Supplies replaceable random numbers through one process-wide source, and separately fills
 * buffers from the kernel. GetRandom hands out whatever SetRandom last installed, or a Mersenne
 * Twister seeded once through SecureRandomBytes.
 */
#include "intern/common/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <random>

namespace palvenor {
namespace {

class KernelSeeded final : public RandomSource {
 public:
  KernelSeeded() {
    uint64_t seed = 0;
    std::span<std::byte> buf(reinterpret_cast<std::byte*>(&seed), sizeof seed);
    if (!SecureRandomBytes(buf)) seed = static_cast<uint64_t>(std::random_device{}());
    engine_.seed(seed);
  }
  uint64_t Uint64() override {
    // Each draw changes the engine's state, which threads share.
    std::lock_guard lock(mu_);
    return engine_();
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_;
};

// Never destroyed: background writers (the stores' savers) may still draw
// temporary-file names while the process runs its static destructors.
std::shared_ptr<RandomSource> DefaultSource() {
  static const auto* source = new std::shared_ptr<RandomSource>(std::make_shared<KernelSeeded>());
  return *source;
}

std::atomic<std::shared_ptr<RandomSource>>& Installed() {
  static auto* installed = new std::atomic<std::shared_ptr<RandomSource>>(DefaultSource());
  return *installed;
}

}  // namespace

// Draws at or above the largest usable multiple of n are repeated. For n = 10, UINT64_MAX ends in
// 5, so the six values ending 610 to 615 are redrawn.
uint64_t RandomSource::Intn(uint64_t n) {
  if (n <= 1) return 0;
  // Rejection sampling keeps the result uniform.
  uint64_t limit = UINT64_MAX - (UINT64_MAX % n);
  uint64_t v;
  do {
    v = Uint64();
  } while (v >= limit);
  return v % n;
}

RandomSource& GetRandom() {
  // Keeps the source alive if another thread replaces it; the reference holds until this thread's
  // next call.
  thread_local std::shared_ptr<RandomSource> hold;
  hold = Installed().load();
  return *hold;
}

void SetRandom(std::shared_ptr<RandomSource> source) {
  Installed().store(source ? std::move(source) : DefaultSource());
}

uint64_t SeededRandom::Uint64() {
  // splitmix64
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

Status SecureRandomBytes(std::span<std::byte> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    // getrandom may deliver fewer bytes than asked, so the loop continues after the part already
    // filled.
    ssize_t n = getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap("random source", ErrnoError(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace palvenor
