// The small rules behind the proxy's peer registrations: candidate lists,
// the cloaked flag, resolved and loopback endpoint texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "intern/models/config.h"
#include "intern/peerplan/peer_plan.h"

namespace palvenor::proxyowner {

// Appends text to a candidate list unless it is empty, already listed (same
// text) or a host:port whose host is a loopback address literal. A text
// without a port, or with a host name, is appended unchanged.
void AddCandidate(std::vector<std::string>& list, std::string_view text);

// The cloaked flag a peer is registered with: true when this node cloaks and
// the peer can; otherwise the peer's own Cloak flag.
bool PeerCloaked(bool self_cloak, const models::Peer& peer);

// endpoint looked up as a UDP address (names resolved): the address's text,
// or endpoint unchanged when the lookup fails.
std::string ResolveEndpointText(std::string_view endpoint);

// "127.0.0.128:<port>", the endpoint WireGuard uses for a proxied peer.
using peerplan::LoopbackEndpoint;

// text in double quotes with backslash escapes, as log lines show texts.
std::string QuoteText(std::string_view text);
// "[a b c]", as log lines show lists.
std::string ListText(const std::vector<std::string>& list);

}  // namespace palvenor::proxyowner
