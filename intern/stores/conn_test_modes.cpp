#include "intern/stores/conn_test_modes.h"

#include <utility>
#include <vector>

#include "intern/common/clock.h"
#include "intern/logging/logging.h"

namespace palvenor::stores {
namespace {

std::string ClockText(Time t) {
  Time local = t.In(LocalOffset(t.Unix()));
  auto f = local.Fields();
  return fmt::format("{:02}:{:02}:{:02}", f.hour, f.minute, f.second);
}

}  // namespace

std::string ShortNodeID(std::string_view node_id) {
  if (node_id.empty()) return "unknown";
  auto dot = node_id.find('.');
  return std::string(dot == std::string_view::npos ? node_id : node_id.substr(0, dot));
}

TestModeManager::TestModeManager(std::shared_ptr<Timers> timers)
    : timers_(timers ? std::move(timers) : std::make_shared<ThreadTimers>()) {}

TestModeManager::~TestModeManager() {
  {
    std::unique_lock lk(mutex_);
    if (cleanupTimer_) timers_->Cancel(*cleanupTimer_);
    cleanupTimer_.reset();
  }
  // Real timers owned here end their task now, while the rest of the
  // manager still exists for a clean-up that is on its way.
  timers_.reset();
}

void TestModeManager::SetTestMode(const std::string& node_id, const std::string& test_type, int seconds,
                                  const std::string& requested_by) {
  std::unique_lock lk(mutex_);
  Time now = Now();
  ConnTestState s;
  s.NodeID = node_id;
  s.TestType = test_type;
  s.IsActive = true;
  s.RequestedBy = requested_by;
  s.StartTime = now;
  s.ExpiresAt = now.Add(std::chrono::seconds(seconds));
  s.Duration = seconds;
  logging::Debugf("conn", "{} - test mode set (type={}, {}s, expires {})", ShortNodeID(node_id), test_type, seconds,
                  ClockText(s.ExpiresAt));
  testModes_.insert_or_assign(node_id, std::move(s));
  RearmLocked();
}

bool TestModeManager::IsInTestMode(const std::string& node_id) const {
  std::shared_lock lk(mutex_);
  auto it = testModes_.find(node_id);
  return it != testModes_.end() && it->second.IsActive && Now().Before(it->second.ExpiresAt);
}

std::optional<ConnTestState> TestModeManager::GetTestMode(const std::string& node_id) const {
  std::shared_lock lk(mutex_);
  auto it = testModes_.find(node_id);
  if (it == testModes_.end() || !it->second.IsActive || !Now().Before(it->second.ExpiresAt)) return std::nullopt;
  return it->second;
}

void TestModeManager::StoreRoutingState(const std::string& node_id, const std::string& test_type) {
  std::unique_lock lk(mutex_);
  routingStates_.insert_or_assign(node_id, TestModeRoutingState{test_type, ConnectionState::Relayed});
  logging::Tracef("conn", "{} - stored routing state for restoration", ShortNodeID(node_id));
}

bool TestModeManager::ClearTestMode(const std::string& node_id) {
  std::unique_lock lk(mutex_);
  if (testModes_.erase(node_id) == 0) return false;
  routingStates_.erase(node_id);
  logging::Tracef("conn", "{} - test mode cleared", ShortNodeID(node_id));
  RearmLocked();
  return true;
}

void TestModeManager::ClearAll() {
  std::unique_lock lk(mutex_);
  testModes_.clear();
  routingStates_.clear();
}

void TestModeManager::Shutdown() {
  std::unique_lock lk(mutex_);
  if (cleanupTimer_) timers_->Cancel(*cleanupTimer_);
  cleanupTimer_.reset();
  testModes_.clear();
  routingStates_.clear();
  logging::Infof("daemon", "Test mode manager shutdown");
}

void TestModeManager::SetOnTestModesExpired(RestoreFunc fn) {
  auto p = fn ? std::make_shared<const RestoreFunc>(std::move(fn)) : nullptr;
  std::lock_guard lk(restore_mu_);
  onExpired_ = std::move(p);
}

std::optional<Time> TestModeManager::NextCleanup() const {
  std::shared_lock lk(mutex_);
  if (!cleanupTimer_) return std::nullopt;
  return nextCleanup_;
}

size_t TestModeManager::ModeCount() const {
  std::shared_lock lk(mutex_);
  return testModes_.size();
}

void TestModeManager::RearmLocked() {
  std::optional<Time> earliest;
  for (const auto& [id, m] : testModes_) {
    if (!m.IsActive) continue;
    if (!earliest || m.ExpiresAt.Before(*earliest)) earliest = m.ExpiresAt;
  }
  if (!earliest) {
    if (cleanupTimer_) timers_->Cancel(*cleanupTimer_);
    cleanupTimer_.reset();
    return;
  }
  if (cleanupTimer_ && !earliest->Before(nextCleanup_)) return;
  if (cleanupTimer_) timers_->Cancel(*cleanupTimer_);
  nextCleanup_ = *earliest;
  Time now = Now();
  // A moment already past runs the clean-up at once, on the timer task
  // (which waits for the lock this caller holds).
  Duration delay = earliest->After(now) ? earliest->Sub(now) : Duration::zero();
  // The id is only known after Arm returns; the callback reads it from a
  // shared slot so that a stale firing can be told apart.
  auto slot = std::make_shared<Timers::Id>(0);
  Timers::Id id = timers_->Arm(delay, [this, slot] { Cleanup(slot); });
  *slot = id;
  cleanupTimer_ = id;
  if (delay > Duration::zero()) {
    logging::Tracef("daemon", "conn - system - test mode cleanup scheduled for {}", ClockText(*earliest));
  }
}

void TestModeManager::Cleanup(const std::shared_ptr<Timers::Id>& slot) {
  RoutingStates expired;
  int count = 0;
  size_t remaining = 0;
  {
    std::unique_lock lk(mutex_);
    // The slot was filled under this lock by the arming call.
    const Timers::Id fired = *slot;
    Time now = Now();
    for (auto it = testModes_.begin(); it != testModes_.end();) {
      const ConnTestState& m = it->second;
      // A mode is over at its expiry moment itself, so a zero-length mode
      // is cleaned up by the first clean-up instead of re-arming forever.
      if (!now.Before(m.ExpiresAt) || !m.IsActive) {
        if (auto rs = routingStates_.find(it->first); rs != routingStates_.end()) {
          expired.insert_or_assign(it->first, rs->second);
          routingStates_.erase(rs);
        }
        logging::Debugf("conn", "Test mode expired for peer {} (type: {})", it->first, m.TestType);
        ++count;
        it = testModes_.erase(it);
      } else {
        ++it;
      }
    }
    // Forget the timer that fired; a different armed timer (re-armed while
    // this one was on its way) is replaced by a fresh arm below.
    if (cleanupTimer_ && *cleanupTimer_ != fired) timers_->Cancel(*cleanupTimer_);
    cleanupTimer_.reset();
    RearmLocked();
    remaining = testModes_.size();
  }
  if (expired.empty()) return;
  logging::Debugf("conn", "Cleaned up {} expired test modes, {} remaining", count, remaining);
  std::shared_ptr<const RestoreFunc> fn;
  {
    std::lock_guard lk(restore_mu_);
    fn = onExpired_;
  }
  if (fn) {
    (*fn)(expired);
  } else {
    logging::Warnf("daemon", "No restoration function registered - expired test modes not restored");
  }
}

}  // namespace palvenor::stores
