// The command line's user-route calls: each reads the configuration it is
// given (the caller's fresh copy of the file), checks gateway names against
// the account's gateway peers, makes one "Daemon" call (5 s) and prints its
// outcome on out. Gateway peers are the peers marked NetworkGateway, named
// by node id, in peer-list order.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/models/config.h"
#include "intern/rpcclient/client_interface.h"

namespace palvenor::client {

using rpcclient::ClientInterface;

// The node ids of the gateway peers, in peer-list order.
std::vector<std::string> GatewayPeers(const models::Config& cfg);
// A gateway name matches a node id equal to it, a node id that begins with
// the name and ".", or a node id that with "." appended begins the name.
bool GatewayMatches(std::string_view name, std::string_view node_id);

// "Daemon.UpdateRoutes" with the record built from the three.
Status UpdateRoutesOnAgent(ClientInterface& rpc, bool enabled, const std::string& gateway,
                           const std::vector<models::Route>& routes);

Status AddRoute(ClientInterface& rpc, const models::Config& cfg, std::string_view dest, std::string_view gateway,
                std::ostream& out);
Status RemoveRoute(ClientInterface& rpc, std::string_view dest, std::ostream& out);
Status ClearRoutes(ClientInterface& rpc, std::ostream& out);
Status EnableRoutes(ClientInterface& rpc, const models::Config& cfg, bool on, std::ostream& out);
Status EnableRoute(ClientInterface& rpc, std::string_view dest, std::ostream& out);
Status DisableRoute(ClientInterface& rpc, std::string_view dest, std::ostream& out);
Status SetRouteGateway(ClientInterface& rpc, const models::Config& cfg, std::string_view gateway, std::ostream& out);
void ShowRouteGateway(const models::Config& cfg, std::ostream& out);
void ListAvailableGateways(const models::Config& cfg, std::ostream& out);
void ListRoutes(const models::Config& cfg, std::ostream& out);

}  // namespace palvenor::client
