// The command line's route calls: each reads the process's own copy of the
// configuration where it needs the current routes or gateways, makes at
// most one call of the daemon's route methods and prints a short
// confirmation. Errors go back to the command handler, which prints them.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/config/manager.h"
#include "intern/models/config.h"
#include "intern/sharedinterface/client_interface.h"

namespace palvenor::client {

class RouteClient {
 public:
  // Calls through rpc, reads config (the process's record) and prints on
  // out; all three outlive the client.
  RouteClient(sharedinterface::ClientInterface& rpc, config::ConfigManager& config, std::ostream& out)
      : rpc_(rpc), config_(config), out_(out) {}

  // "Daemon.UpdateRoutes" with the three parts as one Routes record.
  Status UpdateRoutesOnAgent(bool enabled, const std::string& gateway, const std::vector<models::Route>& routes);
  // Checks gateway against the gateway peers (or picks the default, else
  // the first gateway peer) and sends the text as typed.
  Status AddRoute(const std::string& dest, const std::string& gateway);
  Status RemoveRoute(const std::string& dest);
  Status ClearRoutes();
  void ShowRouteGateway();
  void ListAvailableGateways();
  // An empty gateway clears the default gateway.
  Status SetRouteGateway(const std::string& gateway);
  void ListRoutes();
  // The routes feature on or off; each route keeps its own flag.
  Status EnableRoutes(bool on);
  // A destination, or "all".
  Status EnableRoute(const std::string& dest);
  Status DisableRoute(const std::string& dest);

 private:
  models::Config Reloaded();
  Status CheckGateway(const std::vector<std::string>& gateways, const std::string& gateway) const;

  sharedinterface::ClientInterface& rpc_;
  config::ConfigManager& config_;
  std::ostream& out_;
};

// The node ids of the peers that act as network gateway, in peer order.
std::vector<std::string> GatewayList(const models::Config& cfg);
// g matches n when they are equal or one is the other followed by "." and
// more.
bool GatewayMatches(std::string_view g, std::string_view n);

}  // namespace palvenor::client
