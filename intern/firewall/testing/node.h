// Helpers for system tests that run the firewall against the real nft in a
// network namespace of their own (testns): the node's configuration, the
// tools, and sockets that tell whether a packet got through.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "intern/models/config.h"
#include "intern/hostnet/dial.h"

namespace palvenor::firewall::testing {

// What `nft <args>` prints (output and errors).
std::string Nft(std::vector<std::string> args);
// Runs a tool; fails the calling test when it fails.
void Must(std::vector<std::string> argv);
// Makes c the configuration that builds read.
void SetConfig(const models::Config& c);

// A socket bound to addr:port (port 0: any); a stream socket listens.
// Invalid when the bind failed.
hostnet::UniqueFd Bound(int type, const std::string& addr, int port);
void SendTo(int fd, const std::string& addr, int port);
// A datagram waits on fd within 300 ms (it is read).
bool Arrived(int fd);
// A TCP connection to addr:port is made within 300 ms, from `from` when
// given.
bool Connects(const std::string& addr, int port, const std::optional<std::string>& from = std::nullopt);
// What a listener at fd accepts within 300 ms and reads back: the peer's
// address, or "" when nothing came.
std::string AcceptedFrom(int listen_fd);

}  // namespace palvenor::firewall::testing
