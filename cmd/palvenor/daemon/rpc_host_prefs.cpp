// The host preferences' methods: the stored preferences of one host read
// and written by the desktop program.
#include "cmd/palvenor/daemon/host_prefs.h"
#include "cmd/palvenor/daemon/rpc_methods.h"

namespace palvenor::daemon {

void RegisterHostPrefsMethods(AgentRpcServer& server) {
  server.AddMethod("GetHostPrefs", GetHostPrefs);
  server.AddMethod("SetHostPrefs", SetHostPrefs);
}

}  // namespace palvenor::daemon
