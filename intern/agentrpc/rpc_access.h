// Who may call which method of the "Daemon" service, and what a caller may
// see.
//
// The socket stays open to every local account (mode 0666) so that the
// status screens and the desktop program keep working without rights, but
// the daemon runs as root: a method that changes state or acts outside the
// daemon needs root or membership of one of the change groups, and a few
// that touch the host's WireGuard devices, the firewall mode, routes or the
// process itself need root. The caller is read from the socket once per
// connection (SO_PEERCRED, SO_PEERGROUPS).
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/models/config.h"
#include "intern/rpc/server.h"

namespace palvenor::agent {
class Agent;
}

namespace palvenor::agentrpc {

enum class Tier : int { Read = 0, Change = 1, Root = 2 };

// The groups whose members may call the methods that change state. Groups
// that do not exist on the host are ignored.
inline constexpr std::array<std::string_view, 4> kChangeGroups = {"palvenor", "sudo", "wheel", "admin"};

inline constexpr std::string_view kPermissionDenied = "permission denied: run with sudo or join group palvenor";

// The ids of the change groups that exist on this host.
std::vector<gid_t> ResolveChangeGroups();

// The caller's tier: root, a member of one of change_gids (primary or
// supplementary group), or anyone else. A caller whose credentials could
// not be read only reads.
Tier CallerTier(const rpc::Caller& caller, const std::vector<gid_t>& change_gids);

// The tier of the caller of the call running on this thread, as the server
// decided it for the connection (Read outside a call).
Tier CurrentCallerTier();

// The agent whose server runs the call on this thread (AgentRpcServer sets
// it around every call it serves; AgentScope sets it for a test that calls
// a method directly). A method hands it on to any task it starts.
agent::Agent& CurrentAgent();
class AgentScope {
 public:
  explicit AgentScope(agent::Agent& agent);
  ~AgentScope();
  AgentScope(const AgentScope&) = delete;
  AgentScope& operator=(const AgentScope&) = delete;

 private:
  agent::Agent* previous_;
};

// Fails with kPermissionDenied unless the current caller has at least need.
Status RequireTier(Tier need);

// The configuration as a caller of this tier may see it: never the
// WireGuard private key; below Change also without the account token and
// the webhook API keys.
models::Config ConfigForCaller(models::Config cfg, Tier tier);

}  // namespace palvenor::agentrpc
