// The RPC form of records whose JSON form leaves run-time fields out: the
// JSON form under "record" plus those fields beside it, so that a record
// arrives with every field it was sent with.
#pragma once

#include "intern/common/error.h"
#include "intern/models/config.h"
#include "intern/rpctypes/records.h"

namespace palvenor::rpctypes {

// {"record": <config.json form>, "SelfProxyPort": <Wireguard.Self.ProxyPort>}
Json FullConfigJson(const models::Config& c);
Status FullConfigFrom(const Json& j, models::Config& c);
// {"record": <JSON form>, "SelfProxyPort": <Self.ProxyPort>}
Json FullWireguardJson(const models::Wireguard& w);
Status FullWireguardFrom(const Json& j, models::Wireguard& w);
// The agent state with its configuration in the full form.
Json AgentStateJson(const AgentState& s, bool full);
Status AgentStateFrom(const Json& j, AgentState& s, bool full);

}  // namespace palvenor::rpctypes
