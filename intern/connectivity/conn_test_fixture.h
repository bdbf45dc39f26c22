// Shared fixture of the connectivity tests: a fake clock that every wait
// moves (virtual time), a configuration and peer-state table held by the
// test, WireGuard writes recorded instead of made, a device table to read
// from, and a fake connection proxy that answers probes as told and hands
// its pongs to the waiter table the way the dispatcher does.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "intern/connectivity/conn_ops.h"
#include "intern/common/clock.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/addrlist.h"
#include "intern/testutil/log_capture.h"

namespace palvenor::connectivity::testing {

inline const std::string kSelfGUID = "5e1f0000-0000-4000-8000-000000000001";
inline const std::string kPeerGUID = "9ee70000-0000-4000-8000-000000000002";
inline const std::string kOtherGUID = "07e40000-0000-4000-8000-000000000003";
inline const std::string kPeerKey = "cGVlcnBlZXJwZWVycGVlcnBlZXJwZWVycGVlcnBlZXI=";

// The connection areas at trace level, captured while the value lives.
class LogCapture : public testutil::LogCapture {
 public:
  // Listens to the two areas the code under test writes to, "conn" for the check itself and
  // "daemon" for the retest, so a test can look for messages of both.
  LogCapture() : testutil::LogCapture("trace", {"conn", "daemon"}) {}
};

// One allowed-IP write.
struct Write {
  std::string key;
  std::vector<std::string> nets;
  // The inverse of the no_keepalive argument of set_allowed_ips, so true means the write asked for
  // keepalive.
  bool keepalive = false;
  friend bool operator==(const Write&, const Write&) = default;
};

// Writes are kept as text so that a failed comparison prints readable prefixes; the order is kept,
// so it counts when two writes are compared.
inline std::vector<std::string> Texts(const std::vector<IPPrefix>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n.String());
  return out;
}

// How the fake proxy answers a probe to one endpoint.
struct ProbeAnswer {
  enum Kind { kPong, kSilent, kSendError } kind = kPong;
  std::string guid = kPeerGUID;
  bool success = true;
};

// The lambdas in ops capture this, so ops, and whatever is built from it, must not be used after
// the fixture is gone. The fake clock is installed for the whole process, so two fixtures alive at
// once would replace each other's clock.
class ConnFixture {
 public:
  ConnFixture() : clock_(std::make_shared<FakeClock>(Time::FromCivil(2026, 3, 1, 12, 0, 0))) {
    SetClock(clock_);
    start_ = clock_->Now();
    cfg.GUID = kSelfGUID;
    cfg.NodeID = "acct.user.self";
    cfg.Wireguard.Network = "100.64.0.0/10";
    cfg.Wireguard.Self = models::Self{};
    // Set to an empty list rather than left unset, because AddPeer dereferences the optional
    // without a check.
    cfg.Wireguard.Peers = std::vector<models::Peer>{};
    cfg.Wireguard.Servers = std::vector<models::Peer>{};
    waiters_ = connproxy::ProbeWaiters::Make([this](const connproxy::ProbeResult& r) {
      std::lock_guard lk(mu_);
      unmatched.push_back(r);
    });

    // Operations not assigned below keep what DefaultConnOps gave them, so a test that reaches a
    // further one has to replace it itself.
    ops = DefaultConnOps();
    // Each call copies cfg, so code under test keeps a steady snapshot while the test edits cfg,
    // and sees the edit at its next read.
    ops.config = [this] {
      std::lock_guard lk(mu_);
      return std::make_shared<const models::Config>(cfg);
    };
    ops.peer_state = [this](const std::string& id) -> std::optional<stores::PeerState> {
      std::lock_guard lk(mu_);
      auto it = states.find(id);
      if (it == states.end()) return std::nullopt;
      return it->second;
    };
    // Records the write and reports success but leaves the device table alone: a later wg_peer
    // still returns what OnDevice stored. A test that needs the write to show must update device
    // itself.
    ops.set_allowed_ips = [this](const models::Peer& p, const std::vector<IPPrefix>& nets, bool no_keepalive) -> Status {
      std::lock_guard lk(mu_);
      writes.push_back({p.PublicKey, Texts(nets), !no_keepalive});
      return {};
    };
    ops.wg_peer = [this](const std::string& key) -> Result<wireguard::DevicePeer> {
      std::lock_guard lk(mu_);
      auto it = device.find(key);
      if (it == device.end()) return Fail("peer not found");
      return it->second;
    };
    ops.handshake_age = [](const std::string&) { return std::string("never"); };
    ops.tunnel_ping = [this](const std::string& ip) {
      std::lock_guard lk(mu_);
      pings.push_back(ip);
    };
    // Passes for a host in tunnel_ok once its id_failures count is used up. With the host listed
    // and a count of 2, the first two calls fail (2 to 1, 1 to 0) and the third returns 3 ms. A
    // host outside tunnel_ok fails on every call. The clock does not move here.
    ops.tunnel_id_check = [this](const std::string& host, const std::string& own, const std::string&,
                                 Duration) -> Result<Duration> {
      std::lock_guard lk(mu_);
      id_checks.push_back(host);
      EXPECT_EQ(own, kSelfGUID);
      int& left = id_failures[host];
      if (tunnel_ok.contains(host) && left == 0) return std::chrono::milliseconds(3);
      if (left > 0) --left;
      return Fail(fmt::format("no pong within 3s"));
    };
    ops.signal_connected = [this] { return signal_up; };
    ops.request_bilateral = [this](const std::string& id, const std::string& type, Duration wait) {
      std::lock_guard lk(mu_);
      signal_requests.push_back(id + "/" + type);
      EXPECT_EQ(wait, std::chrono::seconds(5));
      return signal_accepts;
    };
    ops.notify_success = [this](const std::string& id, const std::string& type) {
      std::lock_guard lk(mu_);
      signal_notices.push_back(id + "/" + type);
      return signal_confirms;
    };
    ops.relay_subnet = [this](const models::Peer& p, std::vector<IPPrefix> nets) {
      if (!p.RelayHost) return nets;
      for (const auto& n : hostnet::ParseIPList(cfg.Wireguard.Network)) nets.push_back(n);
      return nets;
    };
    ops.gateway_routes = [this](const models::Peer& p, std::vector<IPPrefix> nets) {
      if (!p.NetworkGateway) return nets;
      for (const auto& n : hostnet::ParseIPList(gateway_route_ips)) nets.push_back(n);
      return nets;
    };
    // No value stands for a proxy that is not running. Otherwise each call builds a new set of
    // operations, all of them working on this fixture's tables.
    ops.proxy = [this]() -> std::optional<ProbeProxyOps> {
      if (!proxy_running) return std::nullopt;
      return ProxyOps();
    };
    ops.probe_waiters = [this] { return waiters_; };
    // Predictable nonces: the first byte counts 1, 2, 3 and the rest stay zero. The byte wraps, so
    // the 257th nonce equals the first.
    ops.nonce = [this] {
      connproxy::ProbeNonce n{};
      n[0] = static_cast<uint8_t>(++nonce_count_);
      return n;
    };
    ops.sleep = [this](Duration d) {
      {
        std::lock_guard lk(mu_);
        sleeps.push_back(d);
      }
      // Moving the clock is the whole wait, so long back-offs cost no real time. The lock is
      // released first, so the clock is not advanced while mu_ is held.
      clock_->Advance(d);
    };
    ops.wait_probe = [this](connproxy::ProbeWaiter& w, Duration d) {
      // The fake proxy delivers during SendProbe, so the result is either
      // there already or never comes: a miss costs the whole wait in
      // virtual time.
      auto r = w.Wait(Duration(0));
      // A result that is there costs no virtual time, whatever its rtt says; a miss after a 3 s
      // wait adds 3 s to Elapsed().
      if (!r.second) clock_->Advance(d);
      return r;
    };
  }
  ~ConnFixture() { SetClock(nullptr); }

  ProbeProxyOps ProxyOps() {
    ProbeProxyOps p;
    // Plays one probe from sending to pong within the call. The answer is copied out under the
    // lock and acted on after it is released.
    p.SendProbe = [this](std::string_view endpoint, const connproxy::ProbeNonce& nonce,
                         std::string_view expected_guid) -> Status {
      EXPECT_EQ(expected_guid, kPeerGUID);
      ProbeAnswer a;
      {
        std::lock_guard lk(mu_);
        probes.emplace_back(endpoint);
        auto it = answers.find(std::string(endpoint));
        if (it == answers.end()) {
          // Needed because a default ProbeAnswer is a pong: an endpoint the test did not mention
          // must stay silent.
          a.kind = ProbeAnswer::kSilent;
        } else {
          a = it->second;
        }
      }
      // The endpoint is already in probes at this point, so failed sends are counted as attempts
      // too.
      if (a.kind == ProbeAnswer::kSendError) return Fail("resolve failed");
      if (a.kind == ProbeAnswer::kPong) {
        connproxy::ProbeResult r;
        r.endpoint = std::string(endpoint);
        r.nonce = nonce;
        // Taken from the answer, not from expected_guid, so a test can let the wrong node reply.
        r.guid = a.guid;
        r.success = a.success;
        r.initiator = true;
        r.rtt = std::chrono::milliseconds(12);
        // Runs before SendProbe returns, so the waiter for this nonce has to exist before the
        // probe is sent. mu_ must be free here: the callback given to ProbeWaiters::Make locks it,
        // and a std::mutex cannot be locked twice by one thread.
        waiters_->Dispatch(r);
      }
      return {};
    };
    p.GetPeerCandidates = [this](std::string_view guid) {
      std::lock_guard lk(mu_);
      auto it = candidates.find(std::string(guid));
      // An unknown GUID and an empty list look the same to the caller; otherwise the first half of
      // the pair repeats the front of the list, so the test's order picks that endpoint.
      if (it == candidates.end()) return std::pair<std::string, std::vector<std::string>>{};
      return std::pair<std::string, std::vector<std::string>>{it->second.empty() ? "" : it->second.front(),
                                                              it->second};
    };
    p.GetEndpointByGUID = [this](std::string_view guid) {
      std::lock_guard lk(mu_);
      auto it = registered.find(std::string(guid));
      return it == registered.end() ? std::string() : it->second;
    };
    p.GetObservedEndpoint = [this](std::string_view guid) {
      std::lock_guard lk(mu_);
      auto it = observed.find(std::string(guid));
      return it == observed.end() ? std::string() : it->second;
    };
    p.RoamPeer = [this](std::string_view guid, connproxy::WireAddr addr) {
      std::lock_guard lk(mu_);
      roams.push_back(std::string(guid) + "@" + addr.String());
      return 40000;
    };
    return p;
  }

  // A peer on the tunnel address 100.64.0.2 with this fixture's key and GUID.
  static models::Peer Peer(std::string name = "alpha") {
    // The name changes just Name and NodeID. Two peers made here share GUID, key and address, and
    // so one entry in device, unless the test gives the second its own values.
    models::Peer p;
    p.NodeID = "acct.user." + name;
    p.Name = name;
    p.GUID = kPeerGUID;
    p.PublicKey = kPeerKey;
    p.SecureIP = "100.64.0.2";
    p.HostIDPort = 51820;
    return p;
  }
  void AddPeer(const models::Peer& p) { cfg.Wireguard.Peers->push_back(p); }
  // The device holds the peer, with these allowed IPs and handshake.
  void OnDevice(const models::Peer& p, std::vector<std::string> nets, Time handshake = Time(),
                std::string endpoint = "") {
    wireguard::DevicePeer d;
    // The parse result is dereferenced unchecked, so callers must pass valid prefixes; the same
    // holds for a non-empty endpoint below.
    for (const auto& n : nets) d.allowed_ips.push_back(*IPPrefix::Parse(n));
    d.last_handshake = handshake;
    if (!endpoint.empty()) d.endpoint = *AddrPort::Parse(endpoint);
    // Replaces an earlier entry for the same key as a whole; allowed IPs are not merged.
    device[p.PublicKey] = d;
  }
  // Virtual time since construction: a 5 s sleep and a missed 3 s probe wait give 8 s.
  Duration Elapsed() const { return clock_->Now().Sub(start_); }
  FakeClock& clock() { return *clock_; }
  Time start() const { return start_; }
  std::shared_ptr<connproxy::ProbeWaiters> waiters() { return waiters_; }

  ConnOps ops;
  models::Config cfg;
  std::map<std::string, stores::PeerState> states;
  std::map<std::string, wireguard::DevicePeer> device;
  std::set<std::string> tunnel_ok;         // addresses whose tunnel identity check passes
  // Counted down by the checks themselves, so a test that reuses a host must set it again.
  std::map<std::string, int> id_failures;  // checks that fail first at an address
  // The defaults describe a node without signalling but with a running proxy; tests switch on what
  // they need.
  bool signal_up = false;
  bool signal_accepts = false;
  bool signal_confirms = true;
  bool proxy_running = true;
  std::string gateway_route_ips;
  std::map<std::string, ProbeAnswer> answers;                   // by endpoint
  std::map<std::string, std::vector<std::string>> candidates;  // by GUID
  std::map<std::string, std::string> registered;               // by GUID
  std::map<std::string, std::string> observed;                 // by GUID

  // From here on, what the code under test did, in call order; nothing clears these between steps
  // of a test.
  std::vector<Write> writes;
  std::vector<std::string> pings, id_checks, signal_requests, signal_notices, probes, roams;
  std::vector<Duration> sleeps;
  std::vector<connproxy::ProbeResult> unmatched;

 private:
  // Guards the tables and records against the worker threads of a run. Tests reach the public
  // members without it, so they should do so while no run is active.
  std::mutex mu_;
  std::shared_ptr<FakeClock> clock_;
  Time start_;
  std::shared_ptr<connproxy::ProbeWaiters> waiters_;
  int nonce_count_ = 0;
};

}  // namespace palvenor::connectivity::testing
