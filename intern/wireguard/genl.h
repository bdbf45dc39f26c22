// The kernel's WireGuard generic netlink family.
//
// The encoders and decoders are pure functions over message bytes so that
// they can be checked against fixtures; KernelClient adds the socket. A
// device read is a dump whose replies may split the peer list, and even one
// peer's allowed IPs, over several messages: the decoder joins them. A
// write too large for one message is split the same way: later messages
// carry only the name and further peers (a continued peer only its key and
// further allowed IPs), without the replace flags.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "intern/wireguard/device.h"

namespace palvenor::wireguard {

using Bytes = std::vector<uint8_t>;

// The error message when the kernel has no "wireguard" family (no module).
inline constexpr std::string_view kFamilyNotFound = "wireguard generic netlink family not found";
// The largest message the writer builds unless told otherwise.
inline constexpr size_t kDefaultSetMessageSize = 8192;

// CTRL_CMD_GETFAMILY for "wireguard".
Bytes EncodeGetFamily(uint32_t seq);
// The family id from the controller's reply (one receive buffer).
Result<uint16_t> DecodeFamilyReply(const Bytes& buf, uint32_t seq);

// WG_CMD_GET_DEVICE dump request for a device name.
Bytes EncodeGetDevice(uint16_t family, uint32_t seq, std::string_view name);
// Joins the dump replies (receive buffers, each with one or more messages)
// into one device. Fails on a netlink error, an error in the final
// NLMSG_DONE, or a reply without NLMSG_DONE.
Result<Device> DecodeGetDevice(const std::vector<Bytes>& bufs, uint32_t seq);

// WG_CMD_SET_DEVICE messages (each asks for an acknowledgement), numbered
// from first_seq, none larger than max_size bytes.
Result<std::vector<Bytes>> EncodeSetDevice(uint16_t family, uint32_t first_seq, std::string_view name,
                                           const DeviceConfig& cfg, size_t max_size = kDefaultSetMessageSize);

class KernelClient final : public Client {
 public:
  Result<Device> GetDevice(std::string_view name) override;
  Status ConfigureDevice(std::string_view name, const DeviceConfig& cfg) override;
};

}  // namespace palvenor::wireguard
