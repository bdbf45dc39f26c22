/*
 * Sends a method with its table time-out, or answers for an unsupported one itself, and keeps a
 * process-wide flag for calls that found no agent.
 */
#include "intern/client/methods.h"

#include <atomic>

namespace palvenor::client {
namespace {

// Set by a call that found nothing listening on the agent's socket.
std::atomic<bool> g_agent_unreachable{false};

}  // namespace

rpcclient::CallResult Call(rpcclient::ClientInterface& rpc, Method m, const rpc::Map& args) {
  const MethodInfo& info = Info(m);
  if (!info.unsupported.empty()) {
    rpcclient::CallResult refused;
    refused.kind = rpcclient::CallErrorKind::Remote;
    refused.error = Error(std::string(info.unsupported));
    return refused;
  }
  const std::string name(info.name);
  // A default time-out is not passed on, so the client's own default applies.
  auto r = info.timeout == kDefaultCallTimeout ? rpc.ElevateCallAgent(name, args)
                                               : rpc.ElevateCallAgentWithTimeout(name, args, info.timeout);
  // A later successful call does not clear this; only ResetAgentWatch does.
  if (r.kind == rpcclient::CallErrorKind::NoServer) g_agent_unreachable = true;
  return r;
}

bool AgentUnreachableSeen() { return g_agent_unreachable; }
void ResetAgentWatch() { g_agent_unreachable = false; }

}  // namespace palvenor::client
