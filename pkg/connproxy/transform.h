// The cloaking transform the proxy applies to WireGuard messages of cloaked
// peers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "intern/common/error.h"
#include "pkg/connproxy/cloak.h"

namespace palvenor::connproxy {

class Transform {
 public:
  virtual ~Transform() = default;
  // Turns the plain WireGuard message in the first len bytes of buf into its
  // cloaked form, in place; buf runs on to the end of the caller's room, into
  // which the form may grow. Returns the cloaked bytes, a view into buf.
  virtual Result<std::span<uint8_t>> Wrap(std::span<uint8_t> buf, size_t len) const = 0;
  // The inverse, in place: returns the WireGuard message, a view of the front
  // of frame.
  virtual Result<std::span<uint8_t>> Unwrap(std::span<uint8_t> frame) const = 0;
};

// Cloaking by the shared XOR mask and padding (cloak.h). Immutable after
// construction, so one instance serves every task at once; neither operation
// ever fails.
class XORTransform final : public Transform {
 public:
  XORTransform(CloakMask mask, int max_pad) : codec_(mask, max_pad) {}

  const CloakMask& Mask() const { return codec_.mask(); }
  int MaxPad() const { return codec_.max_pad(); }
  const CloakCodec& codec() const { return codec_; }

  Result<std::span<uint8_t>> Wrap(std::span<uint8_t> buf, size_t len) const override {
    return buf.first(codec_.Wrap(buf, len));
  }
  Result<std::span<uint8_t>> Unwrap(std::span<uint8_t> frame) const override {
    return frame.first(codec_.Unwrap(frame));
  }

 private:
  CloakCodec codec_;
};

// A transform with padding of at most max_pad bytes (raised to 2) and the
// mask of key (MaskFromKey). The proxy's owner passes kDefaultMaxPad and
// kCloakingKey.
std::shared_ptr<XORTransform> NewXORTransform(int max_pad, std::string_view key);

}  // namespace palvenor::connproxy
