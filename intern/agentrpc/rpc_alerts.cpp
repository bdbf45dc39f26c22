// The alert methods (recent peer online/offline alerts and the webhook
#include "intern/agentrpc/rpc_access.h"
#include "intern/agent/agent.h"
// settings) and the NAT statistics method.
#include <mutex>
#include <shared_mutex>

#include "intern/agentrpc/rpc_handlers.h"
#include "intern/alerts/webhooks.h"
#include "intern/common/clock.h"
#include "intern/config/manager.h"
#include "intern/firewall/nat_stats.h"
#include "intern/stores/alerts.h"
#include "intern/console/console.h"

namespace palvenor::agentrpc::methods {

// Copies the matching alerts under a shared lock and builds the reply after releasing it, so the
// store is held only for the loop.
Status GetAlerts(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  Time now = Now();
  Time cutoff = now.Add(-stores::kAlertMaxAge);
  auto& store = agent.alerts();
  std::vector<stores::Alert> recent;
  {
    std::shared_lock lock(store.Mu);
    for (const auto& a : store.Alerts) {
      if (!a.Created.After(cutoff)) continue;
      recent.push_back(a);
      // Set on the copy, and from the same now for each alert, so the ages within one reply agree.
      recent.back().CreatedAgo = console::Timeago(a.Created, now);
    }
  }
  // A read leaves the store as it is: the expired alerts are only left out
  // here, and the store drops them itself when the next alert comes.
  reply["RecentCount"] = static_cast<int64_t>(recent.size());
  // Moves the list away, which is why its size is read first.
  reply["Alerts"] = rpc::Value::Of(std::move(recent));
  return {};
}

Status ClearAlerts(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  agent.alerts().Clear();
  reply["Success"] = true;
  return {};
}

Status UpdateAlerts(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map&) {
  const rpc::Value* v = rpc::Find(args, "Alerts");
  // A missing key and a value of another type both end as null and give the same error.
  const models::Alerts* alerts = v != nullptr ? v->As<models::Alerts>() : nullptr;
  if (alerts == nullptr) return Fail("UpdateAlerts: missing or malformed Alerts argument");
  // Every URL is checked before the configuration is touched, so one bad webhook leaves all
  // settings as they were.
  for (const auto& hook : alerts->Webhooks.value_or(std::vector<models::Webhook>{})) {
    // The alert sender posts to them from the daemon, as root.
    if (auto st = alerts::CheckWebhookURL(hook.URL); !st) return Fail(Wrap("UpdateAlerts", st.error()));
  }
  auto& mgr = agent.config();
  // Held over both assignments and the save, so that no other holder of this mutex sees the new
  // Enabled beside the old webhooks.
  std::unique_lock lock(mgr.Mutex());
  models::Config& c = mgr.Instance();
  c.Alerts.Enabled = alerts->Enabled;
  // An absent list is stored as an empty one, so Webhooks holds a value afterwards.
  c.Alerts.Webhooks = alerts->Webhooks.value_or(std::vector<models::Webhook>{});
  (void)mgr.SaveWhileLocked();
  return {};
}

Status GetNATStats(agent::Agent&, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  bool detailed = BoolArg(args, "Detailed").value_or(false);
  firewall::NATStats stats = firewall::GetNATStats();
  if (detailed) {
    // When the entries cannot be read, the reply goes out without that key and still reports
    // Success.
    if (auto entries = firewall::GetNATEntries()) {
      std::vector<rpc::Map> list;
      for (const auto& e : *entries) {
        rpc::Map m;
        for (const auto& [k, val] : e) m[k] = val;
        list.push_back(std::move(m));
      }
      reply["entries"] = rpc::Value::Of(std::move(list));
    }
  }
  // A counter without a value is left out, which a client can tell apart from a count of 0.
  if (stats.total_entries) reply["total_entries"] = *stats.total_entries;
  if (stats.tcp_entries) reply["tcp_entries"] = *stats.tcp_entries;
  if (stats.udp_entries) reply["udp_entries"] = *stats.udp_entries;
  if (stats.icmp_entries) reply["icmp_entries"] = *stats.icmp_entries;
  reply["Success"] = true;
  return {};
}

}  // namespace palvenor::agentrpc::methods
