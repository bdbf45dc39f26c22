// The command line's calls of the daemon: each function turns one user
// action into one call of a "Daemon" method over the local RPC (the agent
// socket, 5 s) and shapes the answer for its caller. The client's own
// failure texts (daemon not running, time-out) come back unchanged unless a
// function says otherwise. Debug lines are in area cli.
#pragma once

#include <iosfwd>
#include <memory>
#include <string_view>

#include "intern/common/error.h"
#include "intern/common/time.h"
#include "intern/config/manager.h"
#include "intern/rpcclient/client_interface.h"

namespace palvenor::client {

// Each call has a form that takes the client to call through.
// The process-wide RPC client these functions call through; a real
// RPCClient unless replaced (nullptr restores it).
rpcclient::ClientInterface& RPC();
void SetRPC(std::shared_ptr<rpcclient::ClientInterface> rpc);

// "LoginCentral" with Username and Password. An empty password is no login
// (false, and the daemon is not called). A server that answered something
// that is not JSON gives "failed to contact server <ConfigServer>". A
// refused login is false without an error. On success the caller's
// configuration record (config: the process's own, in memory only) holds
// the login; the error text names config's ConfigServer.
Result<bool> LoginAgent(config::ConfigManager& config, std::string_view user, std::string_view password);
Result<bool> LoginAgent(rpcclient::ClientInterface& rpc, config::ConfigManager& config, std::string_view user,
                        std::string_view password);

// "Logout"; prints the outcome (or the error) on out; always false, the
// login flag after the call. A logout the daemon made clears the login in
// config's record (in memory only).
bool Logout(config::ConfigManager& config, std::ostream& out);
// call, when given, receives the outcome of the daemon call, and a failure
// is left to the caller to report (nothing is printed for it).
bool Logout(rpcclient::ClientInterface& rpc, config::ConfigManager& config, std::ostream& out,
            Status* call = nullptr);

// "GetPeerLastContact" with PublicKey: the peer's last contact, or now
// when the call fails (its error printed on out) or gives no time.
Time CheckLastContact(std::string_view public_key, std::ostream& out);
// The same through the given client, with now as the present time.
Time CheckLastContact(rpcclient::ClientInterface& rpc, std::string_view public_key, std::ostream& out,
                      Time now);

// "RunAgentTask" with Task "sync", or "retest" and Filter. The daemon
// answers at once; the pass or retest runs afterwards.
Status RunAgentSync();
Status RunAgentRetest(std::string_view filter);

// "TunnelControl" with the command in lower case. A failure (a refused
// caller, no agent) is logged and returned.
Status TunnelControl(std::string_view command);
Status TunnelControl(rpcclient::ClientInterface& rpc, std::string_view command);

// "TunnelAutoStart" with Value: the stored value (the wanted one when the
// reply lacks it).
Result<bool> TunnelAutoStart(bool value);
Result<bool> TunnelAutoStart(rpcclient::ClientInterface& rpc, bool value);

}  // namespace palvenor::client
