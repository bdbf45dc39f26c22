// Listening TCP sockets from the kernel's tables, and the ports of them that
// a peer can reach on a given address.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/netaddr.h"

namespace palvenor::hostnet {

struct Listener {
  IPAddr IP;  // IPv4 addresses in their IPv4-mapped form; invalid when absent
  uint16_t Port = 0;

  // Accepts connections on every address (no address, 0.0.0.0 or ::).
  bool Wildcard() const;
};

// Parses one table in the layout of /proc/net/tcp or /proc/net/tcp6: the
// header line is skipped and only sockets in state 0A (listening) count. A
// malformed local address fails with "local address %q: %w"; a read error
// comes back together with the listeners parsed so far (in `partial`).
Result<std::vector<Listener>> ParseListenTable(std::istream& in, std::vector<Listener>* partial = nullptr);

// Decodes a local address field such as "0100007F:0016".
Result<Listener> ParseLocalAddress(std::string_view field);

// This network namespace's listening TCP sockets (IPv4 then IPv6), from the
// kernel's socket diagnostics, which walk the listening sockets only; when
// those cannot be asked, the listeners of /proc/net/tcp then /proc/net/tcp6
// (each read walks every socket of every namespace). A table file that
// cannot be opened is skipped; its error is reported only when nothing was
// found.
Result<std::vector<Listener>> ListeningTCP();
// The listening TCP sockets of one family (AF_INET, AF_INET6) from the
// socket diagnostics alone.
Result<std::vector<Listener>> ListeningTCPDiag(int family);
// The same over other table files (tests).
Result<std::vector<Listener>> ListeningTCPFrom(const std::vector<std::string>& paths);

// The wanted ports that listen on every address or on ip, ascending, each
// once.
std::vector<int> ReachablePorts(const std::vector<Listener>& listeners, std::string_view ip,
                                const std::vector<int>& wanted);

}  // namespace palvenor::hostnet
