// Recording fakes for the connection orchestrator's tests: a peer-state
// store in a temporary directory, a FakeClock, scripted test results and
// apply failures, and one event list of every WireGuard write, tunnel ping,
// port-roll call and proxy action in the order they happened.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "intern/connectivity/connection_orchestrator.h"
#include "intern/common/clock.h"
#include "intern/logging/logging.h"
#include "intern/testutil/testutil.h"

namespace palvenor::connectivity::testing {

// A test fills the fixture's maps and flags, builds an orchestrator from Deps() and then reads
// back events, log lines and stored states. The fakes read those members at call time, so a test
// may also change them between runs. Time starts at this fixed instant and moves only when the
// fake clock is advanced, which the probe wait does itself. A single mutex guards the recorded
// lists and most of the scripted data, since peer tests may run on several threads. Call SetUp
// before Deps(), because the deps point at the store made there.
inline const Time kT0 = Time::FromUnix(1'800'000'000);

class OrchestratorFixture : public ::testing::Test {
 public:
  // Also starts a case afresh within one test.
  void SetUp() override {
    events_.clear();
    lines_.clear();
    cfg_ = {};
    results_.clear();
    apply_fails_.clear();
    route_ips_.clear();
    device_.clear();
    device_reads_ = 0;
    device_writes_ = 0;
    device_down_ = false;
    on_apply_ = nullptr;
    handshakes_.clear();
    proxy_running_ = false;
    endpoints_.clear();
    candidates_.clear();
    stall_ = {};
    link_ = {};
    probe_answered_ = false;
    probe_answer_ = {};
    // The clock is installed for the whole process, not for this fixture alone, so TearDown has to
    // take it out again.
    clock_ = std::make_shared<FakeClock>(kT0);
    SetClock(clock_);
    store_ = std::make_unique<stores::PeerStateManager>(dir_.path() + "/peer-state.json");
    logging::UpdateSettings("trace", {"conn", "timing", "daemon", "signal"});
    // The sink takes mu_ for each line, so code that already holds mu_ must not log: the mutex is
    // not recursive and the thread would block on itself.
    logging::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    cfg_.Wireguard.Network = "10.77.0.0/24";
    cfg_.Wireguard.Self = models::Self{.NodeID = "acme.me", .GUID = "guid-me"};
    // Port-roll back-off lives in connproxy and not in the fixture. Without this, rolls recorded
    // by an earlier case would hold back the ones tested here.
    connproxy::ClearPortRollState();
  }
  void TearDown() override {
    // The sink captures this fixture, so it must be gone before the fixture is destroyed.
    logging::SetSink(nullptr);
    SetClock(nullptr);
    connproxy::ClearPortRollState();
  }

  // Takes mu_ itself, which is why the fakes record their event first and lock afterwards.
  void Event(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Filters a copy and keeps the order. The prefix "roll-" gives the resets, disarms and records
  // together; "roll-reset " gives the resets alone.
  std::vector<std::string> EventsStarting(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& e : Events())
      if (e.starts_with(prefix)) out.push_back(e);
    return out;
  }
  void ClearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  bool Logged(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  void ClearLog() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  // The fakes. Tests change the maps before running.
  OrchestratorDeps Deps() {
    OrchestratorDeps d;
    // A plain pointer: a second SetUp replaces the store, so deps built before it must not be used
    // afterwards.
    d.store = store_.get();
    d.config = [this] {
      std::lock_guard lock(mu_);
      // Copies cfg_ under the lock. A run keeps the copy it took, and a later edit shows only in
      // the next call.
      return std::make_shared<const models::Config>(cfg_);
    };
    d.run_tests = [this](const models::Peer& p) {
      Event("test " + p.Name);
      std::lock_guard lock(mu_);
      auto it = results_.find(p.Name);
      // A peer without a scripted result gets a default TestResult, so a test lists only the peers
      // that matter to it.
      return it != results_.end() ? it->second : TestResult{};
    };
    d.apply_state = [this](const models::Peer& p, stores::ConnectionState s, const std::vector<std::string>& ips) {
      Event(fmt::format("apply {} {}{}", p.Name, s, ips.empty() ? "" : " " + fmt::format("{}", fmt::join(ips, ","))));
      std::lock_guard lock(mu_);
      // Like a real write, a failed one too may have changed the device.
      ++device_writes_;
      // Runs before the failure check, so a test can script a write that changes device_ and still
      // reports an error. It runs under mu_, so it may touch the members directly but must not
      // call Event, Logged or anything else that locks.
      if (on_apply_) on_apply_(p, s);
      // The explicit Status gives both returns the same type, which the lambda's deduced return
      // type needs.
      if (apply_fails_.contains(p.Name)) return Status(Fail("device gone"));
      return Status{};
    };
    // Shares apply_fails_ with apply_state, so one entry makes both fail for that peer. It neither
    // adds to device_writes_ nor calls on_apply_.
    d.apply_configuration = [this](const models::Peer& p, const std::vector<IPNet>& nets) {
      std::vector<std::string> texts;
      for (const auto& n : nets) texts.push_back(n.String());
      Event(fmt::format("config {} {}", p.Name, fmt::join(texts, ",")));
      std::lock_guard lock(mu_);
      if (apply_fails_.contains(p.Name)) return Status(Fail("device gone"));
      return Status{};
    };
    d.add_route_ips = [this](const models::Peer& p, const std::vector<std::string>& ips) {
      Event(fmt::format("routes {} {}", p.Name, fmt::join(ips, ",")));
      return Status{};
    };
    d.route_ips = [this](const models::Peer& p) {
      std::lock_guard lock(mu_);
      auto it = route_ips_.find(p.Name);
      return it != route_ips_.end() ? it->second : std::vector<std::string>{};
    };
    d.wg_peer_live = [this](const std::string& key) -> Result<wireguard::DevicePeer> {
      std::lock_guard lock(mu_);
      auto it = device_.find(key);
      if (it == device_.end()) return Fail("peer not found");
      return it->second;
    };
    // The cached read is the live one here, so it shows a change to device_ at once and never a
    // stale entry.
    d.wg_peer_cached = d.wg_peer_live;
    d.wg_peers_live = [this]() -> Result<wireguard::DevicePeerMap> {
      std::lock_guard lock(mu_);
      // Counted before the failure check, so a failed read counts as well. Reads of a single peer
      // are not counted and ignore device_down_.
      ++device_reads_;
      if (device_down_) return Fail("device gone");
      return wireguard::DevicePeerMap(device_.begin(), device_.end());
    };
    d.device_writes = [this] {
      std::lock_guard lock(mu_);
      return device_writes_;
    };
    d.last_handshake = [this](const std::string& key) {
      std::lock_guard lock(mu_);
      auto it = handshakes_.find(key);
      return it != handshakes_.end() ? it->second : Time();
    };
    d.tunnel_ping = [this](const std::string& ip) { Event("ping " + ip); };
    d.reset_port_roll = [this](const std::string& guid) {
      Event("roll-reset " + guid);
      // The event is recorded and then the real function runs, so the back-off rules under test
      // are those of connproxy and not a copy of them.
      connproxy::ResetPortRollBackoff(guid);
    };
    d.disarm_port_roll = [this](const std::string& guid) {
      Event("roll-disarm " + guid);
      connproxy::DisarmPortRoll(guid);
    };
    // A pure question, so it leaves no event; tests that compare the whole event list need not
    // expect one.
    d.port_roll_allowed = [](const std::string& guid) { return connproxy::PortRollAllowed(guid); };
    d.record_port_roll = [this](const std::string& guid) {
      Event("roll-record " + guid);
      return connproxy::RecordPortRoll(guid);
    };
    d.proxy = [this]() -> std::optional<SpecialPeerProxy> {
      if (!proxy_running_) return std::nullopt;
      SpecialPeerProxy p;
      p.GetPeerCandidates = [this](const std::string& guid) {
        std::lock_guard lock(mu_);
        // Indexing adds an empty entry for an unknown GUID, so such a peer has an empty endpoint
        // and no candidates instead of an error.
        return std::pair{endpoints_[guid], candidates_[guid]};
      };
      p.GetEndpointByGUID = [this](const std::string& guid) {
        std::lock_guard lock(mu_);
        return endpoints_[guid];
      };
      p.SendProbe = [this](const std::string& ep, const connproxy::ProbeNonce&, const std::string&) {
        Event("probe " + ep);
        return Status{};
      };
      p.HandshakeStall = [this](const std::string&) { return stall_; };
      p.RebindPublicSocket = [this] {
        Event("rebind");
        return Status{};
      };
      return p;
    };
    // Made anew by each Deps() call. Results that nobody waits for are dropped, as no dispatcher
    // runs here.
    waiters_ = connproxy::ProbeWaiters::Make([](const connproxy::ProbeResult&) {});
    d.probe_waiters = [this] { return waiters_; };
    d.nonce = [] { return connproxy::ProbeNonce{}; };
    // Nothing sleeps: the waiter is cancelled, the fake clock jumps by the full wait and the
    // scripted answer is returned. An answered probe costs the whole wait too, so a wait of 2 s
    // puts the clock 2 s on in either case.
    d.wait_probe = [this](connproxy::ProbeWaiter& w, Duration wait) {
      w.Cancel();
      clock_->Advance(wait);
      return std::pair{probe_answer_, probe_answered_};
    };
    d.signalling = [this] { return link_; };
    d.re_port = [this]() -> Result<int> {
      Event("re-port");
      return 40123;
    };
    return d;
  }

  stores::PeerState State(const std::string& node_id) { return store_->GetPeerState(node_id).first; }
  void Put(const std::string& node_id, stores::PeerState s) { store_->UpdatePeerState(node_id, std::move(s)); }

  testutil::TempDir dir_;
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<stores::PeerStateManager> store_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> events_;
  models::Config cfg_;
  // Results, apply failures and route IPs are looked up by the peer's Name.
  std::map<std::string, TestResult> results_;
  std::set<std::string> apply_fails_;
  std::map<std::string, std::vector<std::string>> route_ips_;
  // Keyed by the peer's WireGuard key, as is handshakes_.
  std::map<std::string, wireguard::DevicePeer> device_;
  // Whole-device reads so far, writes so far (each apply_state counts one),
  // whether a read fails, and what an apply_state does to device_ (called
  // with mu_ held).
  int device_reads_ = 0;
  uint64_t device_writes_ = 0;
  bool device_down_ = false;
  std::function<void(const models::Peer&, stores::ConnectionState)> on_apply_;
  std::map<std::string, Time> handshakes_;
  // The proxy fake.
  bool proxy_running_ = false;
  // The endpoints and the candidates are keyed by GUID.
  std::map<std::string, std::string> endpoints_;
  std::map<std::string, std::vector<std::string>> candidates_;
  connproxy::HandshakeStallInfo stall_;
  connproxy::SignallingLink link_;
  bool probe_answered_ = false;
  connproxy::ProbeResult probe_answer_;
  std::shared_ptr<connproxy::ProbeWaiters> waiters_;
};

}  // namespace palvenor::connectivity::testing
