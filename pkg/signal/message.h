// The signalling channel's envelope and the two helpers every user of the
// channel shares: the hub's websocket address and the reconnect back-off.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "intern/common/error.h"
#include "intern/common/time.h"

namespace palvenor::signal {

// One websocket text message: {"type", "from", "to", "payload"}. Payload is
// the raw JSON text of the body, passed on undecoded ("null" when absent).
struct Message {
  std::string Type;  // left out of the JSON when empty
  std::string From;
  std::string To;
  std::string Payload = "null";
  friend bool operator==(const Message&, const Message&) = default;
};

// The envelope as one compact JSON object; fails when Payload is no JSON text
// or nests deeper than 64 levels.
Result<std::string> EncodeMessage(const Message& m);
// A JSON object, nested at most 64 levels, whose "type", "from" and "to" are
// texts when present; anything else fails with "invalid message: ...".
// Payload is the exact text of the "payload" value, as it was sent.
Result<Message> DecodeMessage(std::string_view text);

using MessageHandler = std::function<void(const Message&)>;

// The hub's websocket address from the configuration server's: http becomes
// ws, https wss, the path "/api/client/signal"; user information, host, port,
// query and fragment stay. Errors: "invalid config server URL: ..." and
// "unsupported scheme: <scheme>".
Result<std::string> DeriveURL(std::string_view config_server);

// The URL without its user information (for log lines).
std::string RedactURL(std::string_view url);

// The wait before reconnect attempt n (below 1 counts as 1): base 2^(n-1)
// seconds capped at 30, plus a uniform share of base, cut to whole seconds.
// Draws from GetRandom().
Duration JitteredBackoff(int attempt);

}  // namespace palvenor::signal
