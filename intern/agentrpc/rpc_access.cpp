/*
 * Derives a caller's tier from its user id and groups, checks it for a method and strips secrets
 * from a configuration by it. The tier travels as an integer level in the current caller, and the
 * agent of the running call sits in a thread-local pointer, so work moved to another thread does
 * not find that agent there.
 */
#include "intern/agentrpc/rpc_access.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "intern/logging/logging.h"

namespace palvenor::agentrpc {

std::vector<gid_t> ResolveChangeGroups() {
  std::vector<gid_t> out;
  for (std::string_view name : kChangeGroups) {
    std::vector<char> buf(16384);
    group grp{};
    group* found = nullptr;
    std::string n(name);
    // A group that does not exist gives 0 with found left null, so both are tested.
    if (::getgrnam_r(n.c_str(), &grp, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      out.push_back(found->gr_gid);
    }
  }
  return out;
}

Tier CallerTier(const rpc::Caller& caller, const std::vector<gid_t>& change_gids) {
  if (!caller.known) return Tier::Read;
  if (caller.uid == 0) return Tier::Root;
  auto member = [&](gid_t g) { return std::ranges::find(change_gids, g) != change_gids.end(); };
  if (member(caller.gid) || std::ranges::any_of(caller.groups, member)) return Tier::Change;
  return Tier::Read;
}

Tier CurrentCallerTier() {
  const rpc::Caller& c = rpc::CurrentCaller();
  if (!c.known) return Tier::Read;
  // Keeps the cast within the declared tiers: 7 becomes Root, -1 becomes Read.
  return static_cast<Tier>(std::clamp(c.level, 0, 2));
}

namespace {
thread_local agent::Agent* t_agent = nullptr;
}  // namespace

agent::Agent& CurrentAgent() {
  if (t_agent == nullptr) {
    logging::Fatalf("daemon", "an RPC method ran outside a call of an agent's server");
  }
  return *t_agent;
}

// Scopes may nest: each restores the agent it replaced.
AgentScope::AgentScope(agent::Agent& agent) : previous_(t_agent) { t_agent = &agent; }
AgentScope::~AgentScope() { t_agent = previous_; }

Status RequireTier(Tier need) {
  if (static_cast<int>(CurrentCallerTier()) < static_cast<int>(need)) return Fail(std::string(kPermissionDenied));
  return {};
}

models::Config ConfigForCaller(models::Config cfg, Tier tier) {
  cfg.Wireguard.PrivateKey.clear();
  if (tier == Tier::Read) {
    cfg.AuthToken.clear();
    if (cfg.Alerts.Webhooks) {
      for (auto& w : *cfg.Alerts.Webhooks) w.APIKey.clear();
    }
  }
  return cfg;
}

}  // namespace palvenor::agentrpc
