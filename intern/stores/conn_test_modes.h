// Connection test modes: while two peers test a direct path, each keeps the
// other in a test mode that says which test runs and until when. One timer
// is armed for the earliest expiry; when it fires, the expired modes' routing
// states go to the restoration function the daemon registered, called after
// the manager's lock is released so that it may call back in.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "intern/common/time.h"
#include "intern/stores/conn_test_records.h"
#include "intern/stores/peer_state.h"
#include "intern/stores/timers.h"

namespace palvenor::stores {

// What to put back when a peer's test mode ends (memory only).
struct TestModeRoutingState {
  std::string TestType;
  ConnectionState OriginalMode = ConnectionState::Unknown;

  friend bool operator==(const TestModeRoutingState&, const TestModeRoutingState&) = default;
};

using RoutingStates = std::map<std::string, TestModeRoutingState>;
using RestoreFunc = std::function<void(const RoutingStates& expired)>;

class TestModeManager {
 public:
  // Real timers unless a test gives its own.
  explicit TestModeManager(std::shared_ptr<Timers> timers = nullptr);
  // Stops the timer and waits for a clean-up that is running.
  ~TestModeManager();
  TestModeManager(const TestModeManager&) = delete;
  TestModeManager& operator=(const TestModeManager&) = delete;

  void SetTestMode(const std::string& node_id, const std::string& test_type, int seconds,
                   const std::string& requested_by);
  bool IsInTestMode(const std::string& node_id) const;
  std::optional<ConnTestState> GetTestMode(const std::string& node_id) const;
  // Remembers that the peer goes back to Relayed when its mode ends.
  void StoreRoutingState(const std::string& node_id, const std::string& test_type);
  // False when the peer has no mode.
  bool ClearTestMode(const std::string& node_id);
  // Empties both maps; the timer stays armed.
  void ClearAll();
  // Stops and forgets the timer and empties both maps.
  void Shutdown();

  // The restoration function (none at first). Safe to set while clean-ups
  // run.
  void SetOnTestModesExpired(RestoreFunc fn);

  // The moment the armed timer is for; nullopt when none is armed.
  std::optional<Time> NextCleanup() const;
  size_t ModeCount() const;

 private:
  void RearmLocked();
  void Cleanup(const std::shared_ptr<Timers::Id>& slot);

  std::shared_ptr<Timers> timers_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, ConnTestState> testModes_;
  std::map<std::string, TestModeRoutingState> routingStates_;
  std::optional<Timers::Id> cleanupTimer_;
  Time nextCleanup_;

  mutable std::mutex restore_mu_;
  std::shared_ptr<const RestoreFunc> onExpired_;
};

// The node id up to its first ".", "unknown" when empty (log lines).
std::string ShortNodeID(std::string_view node_id);

}  // namespace palvenor::stores
