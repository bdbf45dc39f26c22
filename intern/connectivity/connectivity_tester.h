// The connectivity tester: which path carries traffic to one peer right now
// (the local network, the internet directly, the relay host, or none).
//
// Peers that answer the connection proxy's path probes are tested with
// probes while this node's proxy runs; older peers, or any peer without a
// proxy, with identity checks through the tunnel and two-sided tests. The
// tests write the peer's allowed IPs as they go, because a path can only be
// tested by routing the peer's addresses over it; the caller applies the
// chosen state afterwards.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "intern/connectivity/conn_ops.h"
#include "intern/common/netaddr.h"
#include "intern/models/config.h"

namespace palvenor::connectivity {

// Wait for the pong of an internet probe.
inline constexpr Duration kProbeWait = std::chrono::seconds(5);
// Wait for each local probe attempt, and how many there are.
inline constexpr Duration kLocalProbeWait = std::chrono::milliseconds(250);
inline constexpr int kLocalProbeAttempts = 3;
// Settle time after a commit, and before the one retry of the check.
inline constexpr Duration kSettleWait = std::chrono::seconds(5);
// Settle time of a two-sided test after a coordinated and an uncoordinated
// start.
inline constexpr Duration kBilateralSettle = std::chrono::seconds(5);
inline constexpr Duration kUnilateralSettle = std::chrono::milliseconds(2500);
// Window of a two-sided test asked of the peer, in seconds.
inline constexpr int kBilateralSeconds = 10;
// Wait for the peer's accept of a coordinated probe or a signalled test.
inline constexpr Duration kCoordinationWait = std::chrono::seconds(5);

// Peer versions from which two-sided tests work over the host API, and
// over signalling (with a confirmation of success).
inline constexpr std::string_view kBilateralVersion = "1.2.4";
inline constexpr std::string_view kSignalVersion = "1.2.6";

// (local, direct, relay); the caller takes the first true one.
struct TestResult {
  bool local = false;
  bool direct = false;
  bool relay = false;
  friend bool operator==(const TestResult&, const TestResult&) = default;
};

class ConnectivityTester {
 public:
  ConnectivityTester() : ops_(&DefaultConnOps()) {}
  explicit ConnectivityTester(const ConnOps& ops) : ops_(&ops) {}

  Duration timeout = std::chrono::seconds(2);
  // Never ask the peer for a coordinated probe (the tester of a probe that
  // the peer asked for, so that two nodes do not keep asking each other).
  bool suppressCoprobe = false;

  // Never fails; may run for tens of seconds.
  TestResult RunTests(const models::Peer& peer);
  // The configuration already in place; local is always false.
  TestResult testCurrentConfig(const models::Peer& peer);
  // Both LAN addresses are IPv4 in the same private block.
  bool isOnLocalNetwork(const models::Peer& peer);

  // ---- probe tests ----
  bool TestDirectWithProbe(const models::Peer& peer, const std::vector<IPPrefix>& nets);
  bool TestDirectWithProbeEndpoint(const models::Peer& peer, const std::vector<IPPrefix>& nets,
                                   const std::string& endpoint);
  bool TestLocalWithProbe(const models::Peer& peer, const std::vector<IPPrefix>& nets);
  bool probeAllCandidates(const models::Peer& peer, const std::vector<IPPrefix>& nets);

  // ---- identity and two-sided tests ----
  // The one-sided test: the list as allowed IPs, a tunnel ping, one check.
  bool TestWithAllowedIPs(const models::Peer& peer, const std::vector<IPPrefix>& nets);
  bool TestDirectWithBilateral(const models::Peer& peer, const std::vector<IPPrefix>& nets);

 private:
  TestResult probePath(const models::Peer& peer);
  TestResult legacyPath(const models::Peer& peer);
  // The identity check on address with the peer's host API port and GUID.
  bool identity(const models::Peer& peer, const std::string& address);
  // The probe exchange: the result and whether one arrived; send errors
  // come back as the Error.
  struct Exchange {
    std::optional<Error> send_error;
    bool received = false;
    connproxy::ProbeResult result;
  };
  Exchange exchange(const ProbeProxyOps& proxy, const models::Peer& peer, const std::string& endpoint,
                    const connproxy::ProbeNonce& nonce, Duration wait);
  void commit(const models::Peer& peer, const std::vector<IPPrefix>& nets);
  Status writeAllowedIPs(const models::Peer& peer, const std::vector<IPPrefix>& nets);

  const ConnOps* ops_;
};

// ---- the two-sided test's coordination with the peer ----

bool isBilateralCapable(const models::Peer& peer);
bool isSignalCapable(const models::Peer& peer);
// The peer accepted a test of test_type for duration seconds.
bool coordWithPeer(const std::string& test_type, int duration, const models::Peer& peer,
                   const ConnOps& ops = DefaultConnOps());
bool coordWithPeerREST(const std::string& test_type, int duration, const models::Peer& peer,
                       const ConnOps& ops = DefaultConnOps());
// Tells the peer of a passed test; false when a signal-capable peer did not
// confirm.
bool notifyTestSuccess(const std::string& test_type, const models::Peer& peer, const ConnOps& ops = DefaultConnOps());
void notifyTestSuccessREST(const std::string& test_type, const models::Peer& peer,
                           const ConnOps& ops = DefaultConnOps());

// The local probe targets: the local endpoint, and the observed address
// when it is on the same host with another port.
std::vector<std::string> localProbeEndpoints(const std::string& local, const std::string& observed);

}  // namespace palvenor::connectivity
