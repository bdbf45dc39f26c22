// The methods of the "Daemon" service that this package serves: login and
// logout, settings, control, state reads and signalling. Each reads its
// arguments by key and type and fills the reply map; a failed call hands
// back only its error text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/palvenor/daemon/rpc_server.h"
#include "intern/common/error.h"
#include "intern/models/config.h"
#include "intern/rpc/value.h"

namespace palvenor::daemon {

// What the control methods need from the running program.
struct DaemonMethodHooks {
  // Starts one sync pass in a task of its own ("RunAgentTask" "sync").
  std::function<void()> start_sync;
  // Ends the process with this status without any shutdown step
  // ("TestExit"); std::_Exit when empty.
  std::function<void(int status)> exit_process;
};

// Adds every method of this package to server.
void RegisterDaemonMethods(AgentRpcServer& server, DaemonMethodHooks hooks);

void RegisterLoginMethods(AgentRpcServer& server);
void RegisterSettingsMethods(AgentRpcServer& server);
void RegisterControlMethods(AgentRpcServer& server, DaemonMethodHooks hooks);
void RegisterReadMethods(AgentRpcServer& server);
void RegisterSignalMethods(AgentRpcServer& server);

// Why the mesh cannot be tested now: empty while the tunnel runs, else
// "tunnel stopped" for a logged-in node, else
// "not authenticated - run: palvenor login".
std::string meshReason();

// Refreshes each configured peer's IsAliveWG from its last WireGuard
// handshake (at most 240 s old counts as alive; a peer without a handshake
// keeps its flag) and returns the configured peers.
std::vector<models::Peer> calcCurrentPeers();

// The debug message for a change of the log areas from old_list to
// new_list; empty when nothing changed.
std::string LogAreasChangeMessage(const std::vector<std::string>& old_list, const std::vector<std::string>& new_list);

// ---- helpers shared by the methods ----

// The text under key, or nullptr when it is missing or not a text.
const std::string* TextArg(const rpc::Map& args, std::string_view key);
// The boolean under key, or nullopt.
std::optional<bool> BoolArg(const rpc::Map& args, std::string_view key);
// url without the user information before its host, for logs and errors.
std::string RedactURL(std::string_view url);
// An upgrade channel text: "latest", "daily", "beta" or X.Y.Z, optionally
// followed by "-cli".
bool ValidUpgradeChannel(std::string_view channel);
// An argument value as plain JSON (texts, booleans, numbers, null, lists
// and maps of them); "json: unsupported value type" for anything else.
Result<nlohmann::json> PlainJson(const rpc::Value& v);
// An absolute http or https URL with a host.
bool ValidConfigServer(std::string_view url);

}  // namespace palvenor::daemon
