/*
 * Answers a peer's request for a connection test and tests the path back to it. Handle checks the
 * form of the request, and Process decides whether this peer may ask and then arms, or ends and
 * commits, a test mode. For direct and local tests a thread per peer runs TestBack, which adjusts
 * the peer's WireGuard entry, fetches a page from it over the tunnel and commits the mode if that
 * works. Handler and test threads share running_, tasks_ and stopped_ under mu_; Stop refuses new
 * tests and joins the old ones.
 */
#include "intern/apiserver/conntest.h"

#include <fmt/format.h>

#include "intern/apiserver/log_text.h"
#include "intern/common/clock.h"
#include "intern/common/hooks.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/peerplan/peer_plan.h"
#include "intern/hostnet/addrlist.h"
#include "intern/apiserver/conntest_client.h"
#include "intern/httpclient/http.h"
#include "intern/stores/connection_state.h"
#include "intern/stores/json_util.h"
#include "intern/wireguard/lifecycle.h"
#include "intern/wireguard/peer_write.h"
#include "intern/common/thread_name.h"

namespace palvenor::apiserver {
namespace {

constexpr std::string_view kArea = "conn";
// Stands in when a peer's HostIDPort is zero or negative, both for the test-back fetch and for the
// success notice.
constexpr int64_t kDefaultHostIDPort = 51820;

// The node name of a request's node id, safe for a log line.
std::string NameOf(std::string_view node_id) { return EscapeLogText(stores::ShortNodeID(node_id), 256); }

// The result points into cfg, so it is valid only as long as that config lives unchanged; work
// that outlasts the request needs a copy of the peer.
const models::Peer* FindPeer(const models::Config& cfg, const std::string& node_id) {
  if (!cfg.Wireguard.Peers) return nullptr;
  for (const auto& p : *cfg.Wireguard.Peers) {
    if (p.NodeID == node_id) return &p;
  }
  return nullptr;
}

std::optional<IPAddr> AddressOf(std::string_view text) {
  if (auto ip = IPAddr::TryParse(text)) return ip->Unmap();
  if (auto prefix = IPPrefix::Parse(text)) return prefix->addr().Unmap();
  return std::nullopt;
}

// The request came from the peer's tunnel address, or for a LAN test from
// its LAN address.
bool FromPeer(const models::Peer& peer, const IPAddr& remote, std::string_view test_type) {
  IPAddr from = remote.Unmap();
  if (!from.valid()) return false;
  if (auto ip = AddressOf(peer.SecureIP); ip && *ip == from) return true;
  // The LAN address counts for a local test alone; a direct test asked for from the LAN address is
  // refused.
  if (test_type == "local") {
    if (auto ip = AddressOf(peer.LocalIP); ip && *ip == from) return true;
  }
  return false;
}

bool KnownTestType(std::string_view t) { return t == "direct" || t == "relay" || t == "bandwidth" || t == "local"; }

stores::ConnTestResponse Reply(const models::Config& cfg, std::string status, std::string message,
                               std::string error = "") {
  return stores::ConnTestResponse{.GUID = cfg.GUID, .Status = std::move(status), .Message = std::move(message),
                                  .Error = std::move(error)};
}

}  // namespace

// Values below the range become 10, not 1: 0 and -5 give 10, while 75 gives 60.
int ClampTestDuration(int seconds) {
  if (seconds < 1) return 10;
  if (seconds > 60) return 60;
  return seconds;
}

ConnTestOps DefaultConnTestOps() {
  ConnTestOps ops;
  ops.tunnel_running = [] { return wireguard::GetTunnelState(); };
  ops.update_endpoint = [](const models::Peer& peer) {
    return wireguard::Apply(paths::WgInterface(), peerplan::WriteEndpoint(peer, peer.Endpoint));
  };
  ops.set_allowed_ips = [](const models::Peer& peer, const std::vector<IPPrefix>& nets) {
    return wireguard::Apply(paths::WgInterface(), peerplan::WriteNetworks(peer.PublicKey, nets));
  };
  ops.fetch = [](const std::string& url, Duration timeout) { return httpclient::HTTPGetWithTimeout(url, timeout); };
  // The outcome of DisableTest is dropped, so TestBack commits on this side whether or not the
  // peer took the notice.
  ops.notify_success = [](const models::Peer& peer, const std::string& own_node_id, const std::string& own_guid,
                          const std::string& test_type) {
    int port = peer.HostIDPort > 0 ? static_cast<int>(peer.HostIDPort) : static_cast<int>(kDefaultHostIDPort);
    (void)DisableTest(peer.SecureIP, port, own_node_id, own_guid, test_type);
  };
  ops.committed = [](const std::string& node_id, stores::ConnectionState state) {
    logging::Debugf(kArea, "{} - {} committed; applied with the next connection states", NameOf(node_id), state);
  };
  return ops;
}

Answer ConnTestAnswer(unsigned status, const stores::ConnTestResponse& resp) {
  return Answer{.status = status, .content_type = "application/json",
                .body = stores::DumpJson(stores::ToJson(resp), -1)};
}

ConnTestService::ConnTestService(ConnTestDeps deps) : deps_(std::move(deps)) {
  ConnTestOps defaults = DefaultConnTestOps();
  auto& ops = deps_.ops;
  // Hooks the caller has set are kept and only the unset ones get a default. A hook added to
  // ConnTestOps has to be listed here too, or it stays empty when the caller leaves it out, and
  // calling it would throw.
  FillUnsetHooks(ops, defaults, &ConnTestOps::tunnel_running, &ConnTestOps::update_endpoint,
                 &ConnTestOps::set_allowed_ips, &ConnTestOps::fetch, &ConnTestOps::notify_success,
                 &ConnTestOps::committed);
  // An empty config has no peers, so requests get "retry-later" while the tunnel runs.
  // deps_.states and deps_.modes have no such fallback and must be supplied.
  if (!deps_.config) deps_.config = [] { return models::Config{}; };
}

// Test threads use this object, so they have to be joined before its members go.
ConnTestService::~ConnTestService() { Stop(); }

// Malformed requests end here with 405 or 400. Once a request is well formed the HTTP status is
// 200, even for a refusal, and the caller has to read the Status field of the JSON.
Answer ConnTestService::Handle(std::string_view method, std::string_view body,
                               const std::optional<std::string>& body_error, const IPAddr& remote,
                               std::string_view remote_text) {
  std::string from = EscapeLogText(remote_text, 256);
  logging::Tracef(kArea, "system - received bilateral test request from {}", from);
  // One copy of the config serves the whole request, so the checks and the reply cannot see two
  // different versions.
  models::Config cfg = deps_.config();
  if (method != "POST") {
    logging::Tracef(kArea, "system - rejected {} method from {}", EscapeLogText(method, 64), from);
    return ConnTestAnswer(405, Reply(cfg, "error", "Method not allowed", "Only POST method is supported"));
  }
  if (body_error) {
    logging::Tracef(kArea, "system - failed to read request body: {}", *body_error);
    return ConnTestAnswer(400, Reply(cfg, "error", "Error reading request body", *body_error));
  }
  // A longer body is cut rather than refused here; a JSON object cut in the middle then fails to
  // parse and gets the 400 below.
  if (body.size() > kConnTestBodyLimit) body = body.substr(0, kConnTestBodyLimit);
  stores::ConnTestRequest req;
  auto decoded = stores::ParseJson(body);
  Status st = decoded ? stores::FromJson(*decoded, req) : Status(std::unexpected(decoded.error()));
  // Catches a value such as null or an array in case FromJson lets it through. It runs only when
  // no error is set, so an earlier parse error keeps its own text.
  if (decoded && st && !decoded->is_object()) st = Fail("json: cannot decode request: not an object");
  if (!st) {
    logging::Tracef(kArea, "system - invalid json request: {}", st.error());
    return ConnTestAnswer(400, Reply(cfg, "error", "Invalid JSON request", st.error().text()));
  }
  std::string name = NameOf(req.NodeID);
  if (req.NodeID.empty() || req.GUID.empty() || req.TestType.empty()) {
    logging::Tracef(kArea, "{} - missing required fields in bilateral test request", name);
    return ConnTestAnswer(400, Reply(cfg, "error", "Missing required fields", "NodeID, GUID, and TestType are required"));
  }
  logging::Tracef(kArea, "system - request body: {}", EscapeLogText(body));
  logging::Tracef(kArea, "{} - bilateral {} test requested (enable={}, {}s)", name, EscapeLogText(req.TestType, 64),
                  req.Enable, req.Duration);
  stores::ConnTestResponse resp = Process(req, remote, cfg);
  logging::Tracef(kArea, "{} - bilateral test response sent ({})", name, resp.Status);
  return ConnTestAnswer(200, resp);
}

// The checks down to the cloak one apply to enable and disable requests alike, so a peer that may
// not start a test cannot commit one either. They run before anything is changed.
stores::ConnTestResponse ConnTestService::Process(const stores::ConnTestRequest& req, const IPAddr& remote,
                                                  const models::Config& cfg) {
  std::string name = NameOf(req.NodeID);
  if (!deps_.ops.tunnel_running()) return Reply(cfg, "unavailable", "Tunnel is not running");
  const models::Peer* peer = FindPeer(cfg, req.NodeID);
  if (peer == nullptr) {
    // A filled peer list without this peer is a final "denied". A missing or empty list means the
    // first sync has not delivered yet, so the asker is told to try again.
    if (cfg.Wireguard.Peers && !cfg.Wireguard.Peers->empty()) {
      return Reply(cfg, "denied", "Unknown peer", fmt::format("Peer {} not found in configuration", req.NodeID));
    }
    return Reply(cfg, "retry-later", "Initial sync in progress - please retry in a few seconds",
                 "Peer configuration not yet loaded from server");
  }
  // Handle has already refused an empty GUID, so a peer configured without one cannot match here.
  if (req.GUID != peer->GUID) return Reply(cfg, "denied", "Authentication failed", "GUID mismatch");
  // Only the peer itself may change its WireGuard entry: the request must
  // come over its own tunnel address (or its LAN address for a LAN test).
  if (!FromPeer(*peer, remote, req.TestType)) {
    logging::Debugf(kArea, "{} - bilateral rejected (request from {}, not the peer's address)", name,
                    remote.String());
    return Reply(cfg, "denied", "Authentication failed", "Request did not come from the peer's address");
  }
  if (peer->RelayHost) {
    logging::Debugf(kArea, "{} - bilateral rejected (peer is relay host)", name);
    return Reply(cfg, "denied", "Relay host", "Peer is relay host, bilateral tests not allowed");
  }
  if (cfg.Wireguard.Self) {
    const models::Self& self = *cfg.Wireguard.Self;
    if (self.RelayHost) {
      logging::Debugf(kArea, "{} - bilateral rejected (self is relay host)", name);
      return Reply(cfg, "denied", "Relay host", "Self is relay host, bilateral tests not needed");
    }
    // Refuses in one direction only: a cloaked peer may still test with an uncloaked host.
    if (self.Cloak && !peer->HasCloak()) {
      logging::Tracef(kArea, "{} - bilateral rejected (selfCloak + peer v{} has no cloak)", name,
                      EscapeLogText(peer->Version, 64));
      return Reply(cfg, "denied", "Cloak incompatible", "Self is cloaked, peer has no cloak capability");
    }
  }
  if (req.Enable) {
    if (!KnownTestType(req.TestType)) {
      return Reply(cfg, "denied", "Invalid test type", fmt::format("Test type '{}' is not supported", req.TestType));
    }
    int duration = ClampTestDuration(req.Duration);
    logging::Tracef(kArea, "{} - processing bilateral {} test", name, req.TestType);
    if (req.TestType == "direct" || req.TestType == "local") {
      auto [state, found] = deps_.states->GetPeerState(req.NodeID);
      // Only a recorded direct state lets a direct test be skipped; found is checked because state
      // means nothing for an unrecorded peer. A local test runs even when the peer is already
      // direct. The skip replies "accepted" but sets no test mode.
      bool skip = req.TestType == "direct" && found && state.ConnectMethod == stores::ConnectionState::Direct;
      logging::Tracef(kArea, "{} - checking direct mode (current={}, type={}, skip={})", name, state.ConnectMethod,
                      req.TestType, skip);
      if (skip) {
        logging::Tracef(kArea, "Peer {} already in direct mode, no test needed", EscapeLogText(req.NodeID, 256));
        return Reply(cfg, "accepted", "Already in direct mode");
      }
      if (req.TestType == "local") {
        logging::Tracef(kArea, "{} - local test requested (current: {})", name, state.ConnectMethod);
      }
      // The mode is set before the test-back starts because that thread clears it when it fails or
      // commits; set afterwards, it could outlive the test. If a test-back is already running,
      // this call renews the mode for it.
      deps_.modes->SetTestMode(req.NodeID, req.TestType, duration, req.GUID);
      deps_.modes->StoreRoutingState(req.NodeID, req.TestType);
      logging::Tracef(kArea, "{} - direct test mode enabled", name);
      // The thread gets its own copy of the peer, as the one here belongs to the config of the
      // current request.
      StartTestBack(*peer, req.TestType, duration, cfg.NodeID, cfg.GUID);
      return Reply(cfg, "accepted", fmt::format("Test mode enabled for {} seconds", duration));
    }
    // Relay and bandwidth tests only set the mode; no thread is started and no routing state is
    // stored.
    deps_.modes->SetTestMode(req.NodeID, req.TestType, duration, req.GUID);
    return Reply(cfg, "accepted", fmt::format("Test mode enabled for {} seconds", duration));
  }
  // Commits only when there was a mode to clear. A repeated disable request, or one that arrives
  // after the test-back has finished, gets "info" and changes nothing.
  if (deps_.modes->ClearTestMode(req.NodeID)) {
    stores::ConnectionState state = Commit(req.NodeID, req.TestType);
    logging::Debugf(kArea, "{} - bilateral test succeeded, committed to {} mode", name,
                    state == stores::ConnectionState::Local ? "local" : "direct");
    deps_.ops.committed(req.NodeID, state);
    return Reply(cfg, "disabled", "Test succeeded - direct routing committed");
  }
  return Reply(cfg, "info", "No active test mode found for peer");
}

// Shared by the disable request and the test-back, which run on different threads. mu_ is not held
// here and so does not protect the states.
stores::ConnectionState ConnTestService::Commit(const std::string& node_id, const std::string& test_type) {
  const stores::ConnectionState state = stores::ConnectionStateMachine(*deps_.states).CommitTested(node_id, test_type);
  deps_.states->Save();
  return state;
}

void ConnTestService::StartTestBack(const models::Peer& peer, const std::string& test_type, int duration,
                                    const std::string& own_node_id, const std::string& own_guid) {
  // Held until the thread is in tasks_. The new thread needs mu_ for its last step, so it cannot
  // leave running_ before its entry exists.
  std::lock_guard lock(mu_);
  // Stop joins the tasks it finds in the map; one started afterwards would escape that join.
  if (stopped_) return;
  if (running_.contains(peer.NodeID)) {
    // The running one already tests this peer; the renewed test mode
    // covers it.
    logging::Tracef(kArea, "{} - test-back already running", NameOf(peer.NodeID));
    return;
  }
  running_.insert(peer.NodeID);
  // A task left in the map has finished (it left running_ as its last
  // step), so this join is immediate.
  tasks_.erase(peer.NodeID);
  tasks_.emplace(peer.NodeID, std::jthread([this, peer, test_type, duration, own_node_id,
                                            own_guid](std::stop_token stop) {
                   SetThreadName("conn-test");
                   TestBack(stop, peer, test_type, duration, own_node_id, own_guid);
                   // Nothing after this block may lock mu_ again: once the id has left running_,
                   // StartTestBack may join this thread while holding mu_, and a further lock here
                   // would deadlock.
                   std::lock_guard done(mu_);
                   running_.erase(peer.NodeID);
                   cv_.notify_all();
                 }));
}

// The predicate is always false, so the notifications of other finishing tests do not shorten the
// wait; only the time limit or a stop request ends it. mu_ is released while waiting. Returns
// false when the task should end.
bool ConnTestService::Pause(std::stop_token stop, Duration d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// Works on its own copy of the peer, so the changed endpoint stays out of the config. The order
// matters: the WireGuard entry has to be in place before the fetch that is meant to prove it.
void ConnTestService::TestBack(std::stop_token stop, models::Peer peer, std::string test_type, int duration,
                               std::string own_node_id, std::string own_guid) {
  (void)duration;
  const std::string& name = peer.Name;
  if (!Pause(stop, deps_.step_wait)) return;
  if (test_type == "local") {
    std::string lan = peerplan::LocalTestEndpoint(peer);
    // Without a LAN endpoint the test goes on over the peer's current one.
    if (!lan.empty()) {
      logging::Tracef(kArea, "{} - changing endpoint for local test ({} -> {})", name, peer.Endpoint, lan);
      peer.Endpoint = lan;
      if (auto st = deps_.ops.update_endpoint(peer); !st) {
        // With WireGuard not set up the test is void. Clearing the mode makes a later disable
        // request from the peer find nothing to commit.
        deps_.modes->ClearTestMode(peer.NodeID);
        logging::Errorf(kArea, "Failed to update endpoint for local test: {}", st.error());
        return;
      }
      logging::Tracef(kArea, "{} - endpoint updated to {}", name, lan);
    }
  }
  // WireGuard picks the peer for an outgoing packet by its allowed IPs, so the peer's tunnel
  // addresses must be assigned to it for the fetch to travel through this tunnel.
  std::vector<IPPrefix> nets = hostnet::ParseIPList(peer.SecureIP);
  if (auto st = deps_.ops.set_allowed_ips(peer, nets); !st) {
    deps_.modes->ClearTestMode(peer.NodeID);
    logging::Errorf(kArea, "Failed to configure WireGuard for test mode: {}", st.error());
    return;
  }
  logging::Tracef(kArea, "{} - test mode active (allowedips={})", name, hostnet::FormatIPNets(nets));
  if (!Pause(stop, deps_.step_wait)) return;

  bool ok = false;
  // The address is re-printed from its parsed form, so nothing but an
  // address reaches the URL.
  if (auto ip = AddressOf(peer.SecureIP)) {
    int64_t port = peer.HostIDPort > 0 ? peer.HostIDPort : kDefaultHostIDPort;
    std::string url = fmt::format("http://{}:{}/", ip->String(), port);
    auto body = deps_.ops.fetch(url, deps_.fetch_timeout);
    // Some HTTP answer is not enough: the body must contain the peer's GUID. An empty GUID is
    // excluded first because find("") returns 0 for any string and would pass every answer.
    ok = body && !peer.GUID.empty() && body->find(peer.GUID) != std::string::npos;
  }
  if (!ok) {
    // Unlike the WireGuard failures above, this keeps the test mode, so the peer can still succeed
    // from its side and commit through a disable request.
    logging::Tracef(kArea, "{} - bilateral test-back failed, waiting for initiator", name);
    return;
  }
  logging::Debugf(kArea, "{} - bilateral test-back succeeded, notifying peer", name);
  deps_.ops.notify_success(peer, own_node_id, own_guid, test_type);
  stores::ConnectionState state = Commit(peer.NodeID, test_type);
  // Until this line a disable request from the peer still finds the mode and commits as well; the
  // result here is ignored, so it does not matter who cleared it.
  deps_.modes->ClearTestMode(peer.NodeID);
  deps_.ops.committed(peer.NodeID, state);
}

// May be called more than once; a later call finds the map empty. A fetch in progress gets no stop
// token, so the join can last until that fetch returns.
void ConnTestService::Stop() {
  std::map<std::string, std::jthread> tasks;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // The tasks are moved out so that they can be joined without mu_, which each thread still
    // needs to leave running_. Joining under the lock would deadlock.
    tasks.swap(tasks_);
  }
  // All are asked to stop before the first join, so their pauses end together and not one after
  // another.
  for (auto& [id, task] : tasks) task.request_stop();
  cv_.notify_all();
  tasks.clear();  // joins
}

// Returns when running_ is empty, which is just before the last thread really ends; joining is
// left to Stop. It does not keep new tests from starting.
void ConnTestService::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_.empty(); });
}

// True from the start of a test-back until its thread's last step, the pauses included.
bool ConnTestService::TestBackRunning(const std::string& node_id) const {
  std::lock_guard lock(mu_);
  return running_.contains(node_id);
}

}  // namespace palvenor::apiserver
