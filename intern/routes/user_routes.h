// User routes through gateway peers, kept in the configuration record.
//
// A user can send traffic for chosen destinations (a subnet, an address or a
// host name) through a mesh peer that acts as a network gateway. These
// operations check and change the route list of the record passed in; they
// neither lock nor save it. Callers hold the configuration manager's write
// lock around them and save afterwards. Putting the routes into effect is
// the job of the WireGuard allowed IPs, WGRoutesUpdate and UpdateRelayRoutes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/config/manager.h"
#include "intern/models/config.h"

namespace palvenor::routes {

// Turns a destination into its addresses as prefix texts; an empty one is
// the host's own look-up (hostnet::NameToSubnets32).
using Resolver = std::function<Result<std::vector<std::string>>(std::string_view dest)>;

// Adds a route to `dest` through `gateway` (a peer's node id, private DNS
// name or its first label, or name; empty: the default gateway), or
// replaces the route with the same destination in place.
Status AddRoute(models::Config& cfg, std::string_view dest, std::string_view gateway, const Resolver& resolve = {});
// Removes every route whose destination is exactly `dest`.
Status RemoveRoute(models::Config& cfg, std::string_view dest);
// Removes routes whose gateway peer has left the mesh; returns their
// descriptions ("<dest> (gateway: <gateway>)").
std::vector<std::string> CleanupOrphanedRoutes(models::Config& cfg);
// True when CleanupOrphanedRoutes would remove a route from cfg.
bool HasOrphanedRoutes(const models::Config& cfg);
// Re-resolves the addresses of named destinations; a failed lookup keeps
// the last addresses.
void RefreshRoutes(models::Config& cfg, const Resolver& resolve = {});

// Removes routes whose gateway left the mesh and refreshes the addresses
// of named destinations on mgr's live record, then publishes the record.
// Unlike the operations above it locks by itself: the record is read under
// the shared lock, names are looked up with no lock held (a slow resolver
// stalls no other user of the record), and the record is taken for writing
// only when a route must go or a name's addresses changed. A pass that
// changes nothing thus leaves the record untouched for the next save.
void RefreshUserRoutes(config::ConfigManager& mgr, const Resolver& resolve = {});

// The peer `name` designates, or nullptr.
const models::Peer* findPeer(const models::Config& cfg, std::string_view name);
// The destination's addresses as prefix texts.
Result<std::vector<std::string>> resolveDest(std::string_view dest, const Resolver& resolve = {});
// True when any address of `a` equals (as text) any address of `b`;
// `shared` receives the first such address.
bool subnetsOverlap(const std::vector<std::string>& a, const std::vector<std::string>& b, std::string* shared);
// Same length, and every address of `fresh` is among `old`.
bool equalIPLists(const std::vector<std::string>& old, const std::vector<std::string>& fresh);

}  // namespace palvenor::routes
