// The host preferences' methods: the stored preferences of one host read
// and written by the desktop program.
#include "intern/agent/host_prefs.h"
#include "intern/agentrpc/rpc_methods.h"

namespace palvenor::agentrpc {

using agent::GetHostPrefs;
using agent::SetHostPrefs;

void RegisterHostPrefsMethods(AgentRpcServer& server) {
  server.AddMethod("GetHostPrefs", GetHostPrefs);
  server.AddMethod("SetHostPrefs", SetHostPrefs);
}

}  // namespace palvenor::agentrpc
