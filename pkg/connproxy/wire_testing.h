// Helpers for the wire-format tests: hex vectors and a random source whose
// every value the test chooses.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/connproxy/wire_random.h"

namespace palvenor::connproxy::testing {

// Bytes from hex text; blanks are skipped.
inline std::vector<uint8_t> Hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n') continue;
    int v = nibble(c);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex length");
  return out;
}

inline std::string ToHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Fast() returns the queued values in order (then 0); Secure() fills with
// one fixed byte, so Initials have a recognisable body.
class ScriptedRandom final : public WireRandom {
 public:
  explicit ScriptedRandom(std::vector<uint64_t> fast = {}, uint8_t secure_fill = 0xEE)
      : fast_(fast.begin(), fast.end()), secure_fill_(secure_fill) {}
  void Queue(uint64_t v) { fast_.push_back(v); }
  uint64_t Fast() override {
    ++fast_calls_;
    if (fast_.empty()) return 0;
    uint64_t v = fast_.front();
    fast_.pop_front();
    return v;
  }
  void Secure(std::span<uint8_t> out) override {
    for (auto& b : out) b = secure_fill_;
  }
  size_t fast_calls() const { return fast_calls_; }
  size_t left() const { return fast_.size(); }

 private:
  std::deque<uint64_t> fast_;
  uint8_t secure_fill_;
  size_t fast_calls_ = 0;
};

}  // namespace palvenor::connproxy::testing
