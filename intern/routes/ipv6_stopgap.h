// IPv6 leak stop-gap for user routes.
//
// User routes carry a destination's IPv4 traffic through a gateway peer.
// When the destination is a host name that also has IPv6 addresses, a host
// with IPv6 would reach it directly over IPv6 and bypass the gateway. For
// every enabled route with a gateway whose destination is a name (for a URL,
// its host name), the stop-gap looks up the name's AAAA addresses, blocks
// their prefixes with "unreachable" IPv6 routes (the firewall's IPv6 blocks)
// so that applications fall back to IPv4, and probes whether IPv6 to each
// destination is really blocked.
//
// An IPv6Stopgap holds the state, guarded by one mutex that every public
// operation holds for its whole run: the addresses seen per destination
// (remembered, and blocked, for 24 hours after they were last seen), whether
// each destination leaked at its last probe, and the last applied prefix
// list. The free functions work on the process's one stop-gap, which the
// sync pass, the route changes and the shutdown share.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/time.h"
#include "intern/models/config.h"

namespace palvenor::routes {

// How long an address stays blocked after it was last seen.
inline constexpr Duration kIPv6Memory = std::chrono::hours(24);

struct IPv6Status {
  std::vector<std::string> with_aaaa;   // names with IPv6 addresses
  std::vector<std::string> not_blocked; // names whose IPv6 connected
  std::vector<std::string> no_path;     // names without an IPv6 path
};

// ---- inner steps ----

// Probe outcomes.
enum ProbeCode : int {
  kProbeRefused = 0,   // blocked: the connect (or first read) failed
  kProbeDropped = 1,   // blocked: the connect timed out though an IPv6 path exists
  kProbeNoPath = 2,    // no IPv6 path, so the block cannot be confirmed
  kProbeConnected = 3, // IPv6 to this address is not blocked
};
struct ProbeResult {
  int code = kProbeRefused;
  int64_t millis = 0;  // the TCP connect's duration
  Status err;
};

// The prefixes to block, sorted and unique: an address in 2000::/3 gives
// its /48 unless a local address lies in that /48; anything else its /128.
std::vector<std::string> blockPrefixes(const std::map<std::string, std::vector<std::string>>& routed,
                                       const std::vector<std::string>& local);
// The name's IPv6 addresses (5 s limit); not found is an empty list.
Result<std::vector<std::string>> lookupAAAA(const std::string& name);
// The host's IPv6 addresses, link-local and loopback included.
std::vector<std::string> localIPv6Addrs();
// Connects to [address]:443 over IPv6 (2 s) and reads one byte (300 ms).
ProbeResult probeDetail(const std::string& address);
// A short reason for a refused probe.
std::string probeReason(const Error& err);

// The outside operations, replaceable as a whole or one by one (an unset
// member is the real one).
struct StopgapOps {
  std::function<Status(const std::vector<std::string>&)> apply;   // firewall::SetIPv6Blocks
  std::function<Result<std::vector<std::string>>()> list_blocks;  // firewall::ListIPv6Blocks
  std::function<Result<std::vector<std::string>>(const std::string&)> lookup;  // lookupAAAA
  std::function<std::vector<std::string>()> local_addrs;          // localIPv6Addrs
  std::function<ProbeResult(const std::string&)> probe;           // probeDetail
  std::function<Time()> now;                                      // the process clock
};

// One stop-gap: its outside operations and what it remembers.
class IPv6Stopgap {
 public:
  explicit IPv6Stopgap(StopgapOps ops = {});
  IPv6Stopgap(const IPv6Stopgap&) = delete;
  IPv6Stopgap& operator=(const IPv6Stopgap&) = delete;

  // Recomputes the blocks, applies them and probes each destination.
  void UpdateIPv6Blocks(const models::Config& cfg);
  // Removes every block.
  void CleanupIPv6Blocks();
  // The three sorted lists; applies nothing and changes no leak state.
  IPv6Status IPv6StopgapStatus(const models::Config& cfg);
  // Writes the full report.
  void IPv6StopgapReport(const models::Config& cfg, std::ostream& out);
  // The routed destination names and their addresses: fresh ones first,
  // then those still remembered, each part sorted.
  std::map<std::string, std::vector<std::string>> resolveRouted(const models::Config& cfg);

 private:
  std::map<std::string, std::vector<std::string>> ResolveLocked(const models::Config& cfg);

  StopgapOps ops_;
  std::mutex mu_;
  std::map<std::string, std::map<std::string, Time>> memory_;  // name -> address -> last seen
  std::map<std::string, bool> leaking_;
  std::string last_applied_;
};

// The process's stop-gap.
void UpdateIPv6Blocks(const models::Config& cfg);
void CleanupIPv6Blocks();
IPv6Status IPv6StopgapStatus(const models::Config& cfg);
void IPv6StopgapReport(const models::Config& cfg, std::ostream& out);
std::map<std::string, std::vector<std::string>> resolveRouted(const models::Config& cfg);
// Replaces the process's stop-gap with a fresh one using ops (StopgapOps{}
// for the real ones): what the old one remembered was learnt through other
// operations and is dropped with it.
void SetStopgapOps(StopgapOps ops);

}  // namespace palvenor::routes
