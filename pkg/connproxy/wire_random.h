// Random bytes for the wire forms.
//
// Two kinds are drawn: fast values for padding and short-header bits (per
// packet, so a per-thread generator without locks), and bytes from the
// kernel's cryptographic source for the body and connection ids of Initials.
// Tests install their own source to get exact bytes (golden vectors).
#pragma once

#include <cstdint>
#include <span>

namespace palvenor::connproxy {

class WireRandom {
 public:
  virtual ~WireRandom() = default;
  // 64 uniformly random bits from a fast generator.
  virtual uint64_t Fast() = 0;
  // Fills out from a cryptographic source.
  virtual void Secure(std::span<uint8_t> out) = 0;
};

// The installed source, or the built-in one (a per-thread xoshiro256++
// seeded from getrandom, and getrandom itself for Secure).
WireRandom& GetWireRandom();
// Installs source for every thread; nullptr restores the built-in one. The
// caller keeps the source alive while it is installed. Meant for tests.
void SetWireRandom(WireRandom* source);

// A uniform value in [0, n) from Fast(); n must be above 0. Computed as
// Fast() % n (the bias, below n / 2^64, does not matter for padding).
uint64_t FastUniform(uint64_t n);
// Fills out from Fast(): each 8 bytes from one value, least significant byte
// first.
void FastBytes(std::span<uint8_t> out);
// Fills out from the installed source's Secure().
void SecureBytes(std::span<uint8_t> out);

// A deterministic source (splitmix64 for both kinds), for tests and fuzzing.
class SeededWireRandom final : public WireRandom {
 public:
  explicit SeededWireRandom(uint64_t seed) : state_(seed) {}
  uint64_t Fast() override;
  void Secure(std::span<uint8_t> out) override;

 private:
  uint64_t state_;
};

// Installs a source for the lifetime of the object (tests).
class ScopedWireRandom {
 public:
  explicit ScopedWireRandom(WireRandom& source) { SetWireRandom(&source); }
  ~ScopedWireRandom() { SetWireRandom(nullptr); }
  ScopedWireRandom(const ScopedWireRandom&) = delete;
  ScopedWireRandom& operator=(const ScopedWireRandom&) = delete;
};

}  // namespace palvenor::connproxy
