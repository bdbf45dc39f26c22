// The signalling methods: queue an echo or a message on the daemon's
#include "intern/agent/agent.h"
// signalling channel, and tell whether it is connected.
#include "intern/agentrpc/rpc_access.h"
#include "intern/agentrpc/rpc_handlers.h"
#include "intern/signal/signal.h"

namespace palvenor::agentrpc {
namespace {

// A caller-chosen sender address speaks for another node; only root may.
Result<std::string> FromArg(const rpc::Map& args) {
  const std::string* from = TextArg(args, "From");
  // A null or empty From gives an empty sender without a tier check, so plain sends need no Root
  // here. In the tier tests a change-group member therefore gets as far as the channel with
  // SignalSend, but is denied once it adds From.
  if (from == nullptr || from->empty()) return std::string();
  if (auto st = RequireTier(Tier::Root); !st) return std::unexpected(st.error());
  return *from;
}

}  // namespace

namespace methods {

// Dest and Data only have to be present; an empty string is passed on to the channel. The "sent"
// status means that SendEchoViaDaemon returned success: nothing here waits for an answer from
// Dest.
Status SignalEcho(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  const std::string* dest = TextArg(args, "Dest");
  if (dest == nullptr) return Fail("missing or invalid Dest");
  const std::string* data = TextArg(args, "Data");
  if (data == nullptr) return Fail("missing or invalid Data");
  if (auto st = agent.signal_channel().SendEchoViaDaemon(*dest, *data); !st) return Fail(Wrap("failed to send echo", st.error()));
  reply["Status"] = "sent";
  return {};
}

Status SignalSend(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  const std::string* to = TextArg(args, "To");
  if (to == nullptr) return Fail("missing or invalid To");
  const rpc::Value* payload = rpc::Find(args, "Payload");
  // Payload must be a map; a list or a bare text is refused before the sender is checked.
  if (payload == nullptr || payload->AsMap() == nullptr) return Fail("missing or invalid Payload");
  auto from = FromArg(args);
  if (!from) return Fail(from.error());
  // The conversion can fail on its own, and its error gets the same prefix as a channel failure,
  // so callers see one kind of send error.
  auto object = PlainJson(*payload);
  if (!object) return Fail(Wrap("failed to send message", object.error()));
  if (auto st = agent.signal_channel().SendMessageViaDaemon(*to, *object, *from); !st) {
    return Fail(Wrap("failed to send message", st.error()));
  }
  reply["Status"] = "sent";
  return {};
}

// Takes the payload as text and hands it to the channel unparsed, where SignalSend converts a map
// first. The From rule is the same.
Status SignalSendJSON(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  const std::string* to = TextArg(args, "To");
  if (to == nullptr) return Fail("missing or invalid To");
  const std::string* payload = TextArg(args, "PayloadJSON");
  if (payload == nullptr) return Fail("missing or invalid PayloadJSON");
  auto from = FromArg(args);
  if (!from) return Fail(from.error());
  if (auto st = agent.signal_channel().SendRawViaDaemon(*to, *payload, *from); !st) {
    return Fail(Wrap("failed to send message", st.error()));
  }
  reply["Status"] = "sent";
  return {};
}

Status SignalStatus(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  reply["Connected"] = agent.signal_channel().IsConnected();
  return {};
}

}  // namespace methods

}  // namespace palvenor::agentrpc
