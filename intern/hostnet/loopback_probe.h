// Whether the host delivers a UDP datagram sent from its outbound LAN
// address to a socket on 127.0.0.1: the path WireGuard's traffic takes to
// the connection proxy's loopback endpoints.
#pragma once

namespace palvenor::hostnet {

// False only when the path was tested and two datagrams were lost; every
// set-up failure (no outbound address, no socket) answers true, so that a
// repair is only tried after a real loss.
bool ProbeLoopbackPath();

}  // namespace palvenor::hostnet
