// The "/conntest" route of the host API: the answering side of the
// two-sided connection test.
//
// A peer asks this node to hold it in a test mode for a while; for direct
// and LAN tests this node then runs the test-back: it points the peer's
// WireGuard entry at the path under test, fetches the peer's identity over
// the tunnel and, when that works, commits the peer to direct (or local) in
// its peer state and tells the peer. A peer's disable request commits the
// same way.
//
// Who may ask: a request is taken only from the claimed peer's own tunnel
// address (which WireGuard binds to that peer's key) or, for a LAN test,
// from its LAN address; a relay host is never taken as a requester, since
// narrowing its allowed IPs would cut off every relayed peer. At most one
// test-back runs per peer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "intern/apiserver/answer.h"
#include "intern/common/error.h"
#include "intern/common/netaddr.h"
#include "intern/common/time.h"
#include "intern/models/config.h"
#include "intern/stores/conn_test_records.h"
#include "intern/stores/peer_state.h"
#include "intern/stores/conn_test_modes.h"

namespace palvenor::apiserver {

// The most of a request body that is read; a longer body is cut (and then
// usually fails to decode).
inline constexpr std::size_t kConnTestBodyLimit = 2048;

// What the connection test does to WireGuard and to the peer. Each member
// may be replaced (the daemon and tests do); DefaultConnTestOps fills all.
struct ConnTestOps {
  // Whether the tunnel device is up.
  std::function<bool()> tunnel_running;
  // Writes the peer's Endpoint to WireGuard (single-peer update).
  std::function<Status(const models::Peer&)> update_endpoint;
  // Replaces the peer's WireGuard allowed IPs (keepalive on when not empty).
  std::function<Status(const models::Peer&, const std::vector<IPPrefix>&)> set_allowed_ips;
  // One GET of url within the time-out; the body on status 200.
  std::function<Result<std::string>(const std::string& url, Duration timeout)> fetch;
  // Tells the peer that the test succeeded (its answer is not looked at).
  std::function<void(const models::Peer& peer, const std::string& own_node_id, const std::string& own_guid,
                     const std::string& test_type)>
      notify_success;
  // Called after a peer was committed to Direct or Local in its peer state,
  // so that the state can be applied at once; by default the next
  // application of states picks it up.
  std::function<void(const std::string& node_id, stores::ConnectionState state)> committed;
};

// The tunnel state, the single-peer WireGuard writes of the wireguard
// package on the interface in use, the host API GET and the disable request
// of netwk; committed only logs at debug level.
ConnTestOps DefaultConnTestOps();

struct ConnTestDeps {
  // A fresh configuration copy per request (unset: an empty record).
  std::function<models::Config()> config;
  // The stores, owned by the caller and outliving the service; required.
  stores::PeerStateManager* states = nullptr;
  stores::TestModeManager* modes = nullptr;
  ConnTestOps ops;  // empty members get the defaults
  // The test-back's two pauses and its identity fetch limit.
  Duration step_wait = std::chrono::seconds(1);
  Duration fetch_timeout = std::chrono::milliseconds(500);
};

// Duration of a test mode: below 1 gives 10, above 60 gives 60.
int ClampTestDuration(int seconds);

class ConnTestService {
 public:
  explicit ConnTestService(ConnTestDeps deps = {});
  // Stops and waits for the test-backs.
  ~ConnTestService();
  ConnTestService(const ConnTestService&) = delete;
  ConnTestService& operator=(const ConnTestService&) = delete;

  // The handler: method, the body as read (at most 2048 bytes), the read
  // error's text when the body could not be read, and the sender's address.
  Answer Handle(std::string_view method, std::string_view body, const std::optional<std::string>& body_error,
                const IPAddr& remote, std::string_view remote_text);

  // The decision on a well-formed request (the answer's GUID is this
  // node's).
  stores::ConnTestResponse Process(const stores::ConnTestRequest& req, const IPAddr& remote,
                                   const models::Config& cfg);

  // Ends the waits of running test-backs, waits for them, and starts no
  // more.
  void Stop();
  // Waits until no test-back runs (tests).
  void WaitIdle();
  // Whether a test-back for this peer runs.
  bool TestBackRunning(const std::string& node_id) const;

 private:
  void StartTestBack(const models::Peer& peer, const std::string& test_type, int duration,
                     const std::string& own_node_id, const std::string& own_guid);
  void TestBack(std::stop_token stop, models::Peer peer, std::string test_type, int duration,
                std::string own_node_id, std::string own_guid);
  // Sleeps d; false when stopped meanwhile.
  bool Pause(std::stop_token stop, Duration d);
  // Direct (Local for "local") in the peer's state, back-off cleared, last
  // contact now: one read-modify-write under the store's write lock.
  stores::ConnectionState Commit(const std::string& node_id, const std::string& test_type);

  ConnTestDeps deps_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool stopped_ = false;
  std::set<std::string> running_;              // peers with a test-back in flight
  std::map<std::string, std::jthread> tasks_;  // one (possibly finished) task per peer
};

// The answer record as compact JSON (no final line feed).
Answer ConnTestAnswer(unsigned status, const stores::ConnTestResponse& resp);

}  // namespace palvenor::apiserver
