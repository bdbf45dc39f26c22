// Counts and a list of the kernel's connection-tracking entries, read with
// the conntrack tool, for the RPC method that shows NAT statistics.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace palvenor::firewall {

// The statistics; a field is empty when its tool run failed.
struct NATStats {
  std::optional<int64_t> total_entries;  // `conntrack -C`
  // Lines of `conntrack -L -n` (source-NAT connections) by protocol: a line
  // with "tcp" is tcp, else with "udp" udp, else with "icmp" icmp.
  std::optional<int64_t> tcp_entries;
  std::optional<int64_t> udp_entries;
  std::optional<int64_t> icmp_entries;
};
NATStats GetNATStats();

// One entry of `conntrack -L -n -o extended`; each key is present only when
// its pattern matched (the first source and destination are those of the
// direction the connection was opened in): protocol (TCP, UDP or ICMP),
// src_ip, dst_ip, src_port, dst_port.
using NATEntry = std::map<std::string, std::string>;
// nullopt when the tool run failed; else the entries (maybe none).
std::optional<std::vector<NATEntry>> GetNATEntries();

// The pure parts, for tests and the benchmark.
NATStats CountNATLines(std::string_view listing);
std::optional<NATEntry> ParseNATEntry(std::string_view line);

}  // namespace palvenor::firewall
