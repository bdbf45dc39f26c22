// Random numbers. Behaviour that draws random values (jitter, back-off
// spread, temporary names) takes them from GetRandom(), which tests can
// replace with a seeded source; key material uses SecureRandomBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "intern/common/error.h"

namespace palvenor {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual uint64_t Uint64() = 0;
  // A uniform value in [0, n); n must be above 0.
  uint64_t Intn(uint64_t n);
};

// A fast generator seeded from the kernel; safe for concurrent use.
RandomSource& GetRandom();
// Replaces the process-wide source (nullptr restores the default).
void SetRandom(std::shared_ptr<RandomSource> source);

// A deterministic generator for tests.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(uint64_t seed) : state_(seed) {}
  uint64_t Uint64() override;

 private:
  uint64_t state_;
};

// Fills buf from the kernel's cryptographic source (getrandom).
Status SecureRandomBytes(std::span<std::byte> buf);

}  // namespace palvenor
