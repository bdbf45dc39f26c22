// Keys and a hub-and-peers configuration for tests of the device writes.
#pragma once

#include <cstdint>

#include "intern/common/clock.h"
#include "intern/models/config.h"
#include "intern/wireguard/device.h"

namespace palvenor::wireguard::testing {

// Key n: its first two bytes are n (low byte first) and its last is tag,
// which keeps one test file's keys apart from another's.
Key TestKey(int n, uint8_t tag);

// The node (key 999) with one hub (key 1000, 10.8.0.1) and `peers` peers
// (keys 1.., addresses 10.8.1.1.., endpoints 198.51.100.10..:40000..), every
// peer connected to the hub at `connected`.
models::Config MeshConfig(int peers, Time connected, uint8_t tag);

}  // namespace palvenor::wireguard::testing
