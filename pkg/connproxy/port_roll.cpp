/*
 * Decides when a handshake stall justifies a new public port and spaces such moves out per GUID.
 * ShouldRePort is a pure check on its arguments and the clock, while the other functions share one
 * mutex-guarded table. PortRollAllowed only reads that table, so a caller that does move must call
 * RecordPortRoll afterwards to make the next wait grow.
 */
#include "pkg/connproxy/port_roll.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "intern/common/clock.h"

namespace palvenor::connproxy {
namespace {

using namespace std::chrono_literals;

struct portRollEntry {
  Time last_roll;  // zero when none
  int rolls_since_healthy = 0;
};

struct PortRollTable {
  std::mutex mu;
  std::map<std::string, portRollEntry, std::less<>> entries;
};

// Allocated once and not deleted, so the table stays usable even while other static objects are
// being destroyed at exit.
PortRollTable& Table() {
  static auto* table = new PortRollTable();
  return *table;
}

constexpr Duration kStallWait = 90s;

}  // namespace

bool ShouldRePort(const HandshakeStallInfo& stall, const SignallingLink& link) {
  if (stall.inits < 3 || stall.since.IsZero() || !link.connected || link.since.IsZero()) return false;
  // A stall 200 s old with a link up for 60 s counts as 60 s, so the answer is still false.
  Time later = stall.since.After(link.since) ? stall.since : link.since;
  return Now().Sub(later) >= kStallWait;
}

void ResetPortRollBackoff(std::string_view guid) {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  // Unlike an erased GUID, a reset one keeps an entry, so PortRollAllowed reports the maximum
  // elapsed time instead of 0.
  t.entries.insert_or_assign(std::string(guid), portRollEntry{});
}

void DisarmPortRoll(std::string_view guid) {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  if (auto it = t.entries.find(guid); it != t.entries.end()) t.entries.erase(it);
}

PortRollDecision PortRollAllowed(std::string_view guid) {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(guid);
  if (it == t.entries.end()) return {};
  const portRollEntry& e = it->second;
  Duration required{0};
  if (e.rolls_since_healthy > 0) {
    // Rolls 1, 2 and 3 give 10, 20 and 40 min; roll 4 gives 80, cut to 60. Capping the exponent at
    // 3 keeps the shift small however high the count gets.
    int doublings = std::min(e.rolls_since_healthy - 1, 3);
    required = std::min<Duration>(Duration(10min) * (1 << doublings), Duration(1h));
  }
  // A zero last roll counts as very long ago.
  Duration elapsed = e.last_roll.IsZero() ? Duration::max() : Now().Sub(e.last_roll);
  return {elapsed >= required, elapsed, required};
}

int RecordPortRoll(std::string_view guid) {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  auto [it, inserted] = t.entries.try_emplace(std::string(guid));
  it->second.last_roll = Now();
  return ++it->second.rolls_since_healthy;
}

void ClearPortRollState() {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  t.entries.clear();
}

}  // namespace palvenor::connproxy
