// The host preferences' methods: the stored preferences of one host read
// and written by the desktop program.
#include "intern/agent/host_prefs.h"
#include "intern/agentrpc/rpc_handlers.h"

namespace palvenor::agentrpc::methods {

Status GetHostPrefs(agent::Agent&, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  return agent::GetHostPrefs(args, reply);
}

Status SetHostPrefs(agent::Agent&, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  return agent::SetHostPrefs(args, reply);
}

}  // namespace palvenor::agentrpc::methods
