// `signal`: test messages over the daemon's signalling channel (the
// command line never talks to the hub itself), and the channel's state.
// Arguments and JSON are checked before anything is sent.
#include <cctype>
#include <ostream>

#include "intern/client/methods.h"
#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/more_commands.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::handlers {
namespace {

// Puts back together a message that the shell split into words: {"hub", "hello", "hub"} from 1
// gives "hello hub". A start at or past the end gives an empty string.
std::string Join(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) out += (i > from ? " " : "") + words[i];
  return out;
}

// Call this only after a failed call. The fixed text covers a failure that carries no error of its
// own.
Error CallError(const rpcclient::CallResult& r) { return r.error ? *r.error : Error("call failed"); }

// A JSON value as an RPC value: objects become maps, arrays lists.
rpc::Value FromJson(const nlohmann::ordered_json& j) {
  // Recurses once for each level of nesting, so the depth of the calls follows the depth of the
  // input.
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::object: {
      rpc::Map m;
      for (const auto& [k, v] : j.items()) m[k] = FromJson(v);
      return m;
    }
    case nlohmann::ordered_json::value_t::array: {
      rpc::List l;
      for (const auto& v : j) l.push_back(FromJson(v));
      return l;
    }
    case nlohmann::ordered_json::value_t::string: return j.get<std::string>();
    case nlohmann::ordered_json::value_t::boolean: return j.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer: return j.get<int64_t>();
    // The parser stores whole numbers without a minus sign as unsigned, so 5 arrives here while -5
    // takes the signed case above.
    case nlohmann::ordered_json::value_t::number_unsigned: return j.get<uint64_t>();
    case nlohmann::ordered_json::value_t::number_float: return j.get<double>();
    // JSON null ends up here, as does any kind without a case above.
    default: return nullptr;
  }
}

void SignalUsage(std::ostream& out) {
  out << "Usage: palvenor signal <subcommand> [args]\n\n"
         "Subcommands:\n"
         "  echo <dest> <message>       Send echo request (dest: hub, account, or node.account)\n"
         "  send <dest> <json>          Send JSON payload to destination\n"
         "  json <full-message>         Send full JSON message (from, to, payload)\n"
         "  status                      Show signal channel status\n"
         "  help                        Show this help\n\n"
         "Examples:\n"
         "  palvenor signal echo hub \"hello hub\"\n"
         "  palvenor signal echo acme \"hello account\"\n"
         "  palvenor signal send vm11.acme '{\"type\":\"ready\"}'\n"
         "  palvenor signal json '{\"to\":\"acme\",\"payload\":{\"cmd\":\"echo\",\"data\":\"test\"}}'\n";
}

}  // namespace

// Lower-cases the first word to choose the subcommand and keeps the rest as typed. Each branch
// checks its arguments, makes one daemon call and prints its confirmation only after that call has
// succeeded.
Status HandleSignal(const CommandParts& parts, const std::vector<std::string>& words) {
  screens::Env env = parts.Env();
  std::ostream& out = *env.out;
  auto& rpc = *env.rpc;
  // Has to come before words[0] is read. A bare `signal` prints the help and counts as success.
  if (words.empty()) {
    SignalUsage(out);
    return {};
  }
  std::string sub = words[0];
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (auto& c : sub) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> args(words.begin() + 1, words.end());

  if (sub == "help") {
    SignalUsage(out);
    return {};
  }
  if (sub == "echo") {
    if (args.size() < 2) return Fail("usage: palvenor signal echo <dest> <message>");
    // Everything after the destination is the message, so it works with or without quotes.
    std::string message = Join(args, 1);
    auto r = client::Call(rpc, client::Method::SignalEcho, {{"Dest", args[0]}, {"Data", message}});
    if (!r) return Fail(Wrap("failed to send echo", CallError(r)));
    out << "Echo sent to " << args[0] << ": " << message << "\n";
    return {};
  }
  if (sub == "send") {
    if (args.size() < 2) return Fail("usage: palvenor signal send <dest> <json>");
    std::string text = Join(args, 1);
    auto parsed = jsonfields::Parse(text);
    if (!parsed) return Fail(Wrap("invalid JSON payload", parsed.error()));
    // Valid JSON is not enough here: `[1]` or `"x"` parses but is refused, and the error names the
    // kind that was found.
    if (!parsed->is_object()) {
      return Fail(Wrap("invalid JSON payload",
                       Error(fmt::format("json: cannot unmarshal {} into a map", jsonfields::KindName(*parsed)))));
    }
    // This is a notice, not a refusal. It is printed before the call, so it appears even when
    // sending then fails.
    if (args[0].find('.') == std::string::npos) {
      out << "Note: '" << args[0] << "' has no dot, will broadcast to all nodes in account\n";
    }
    // The payload travels as RPC maps and lists, whereas `json` below sends it as text.
    auto r = client::Call(rpc, client::Method::SignalSend, {{"To", args[0]}, {"Payload", FromJson(*parsed)}});
    if (!r) return Fail(Wrap("failed to send message", CallError(r)));
    out << "Sent to " << args[0] << ": " << text << "\n";
    return {};
  }
  if (sub == "json") {
    if (args.empty()) return Fail("usage: palvenor signal json '{\"to\":\"dest\",\"payload\":{...}}'");
    std::string text = Join(args, 0);
    auto parsed = jsonfields::Parse(text);
    if (!parsed) return Fail(Wrap("invalid JSON", parsed.error()));
    if (!parsed->is_object()) {
      return Fail(Wrap("invalid JSON",
                       Error(fmt::format("json: cannot unmarshal {} into a message", jsonfields::KindName(*parsed)))));
    }
    // A missing key and a null both read as an empty string, and any other non-string value is an
    // error. The callers then decide whether empty is allowed: it is for `from`, but not for `to`.
    auto field = [&](const char* key) -> Result<std::string> {
      auto it = parsed->find(key);
      if (it == parsed->end() || it->is_null()) return std::string();
      if (!it->is_string()) return Failf("invalid JSON: field {:?} is not a string", key);
      return it->get<std::string>();
    };
    auto to = field("to");
    if (!to) return Fail(to.error());
    auto from = field("from");
    if (!from) return Fail(from.error());
    if (to->empty()) return Fail("missing 'to' field in JSON");
    auto payload = parsed->find("payload");
    // Apart from null, the payload may be of any JSON kind, for example a number or a list, unlike
    // in `send`.
    if (payload == parsed->end() || payload->is_null()) return Fail("missing 'payload' field in JSON");
    rpc::Map call = {{"To", *to}, {"PayloadJSON", jsonfields::Dump(*payload)}};
    // From is left out of the call altogether when the message names no sender, so the daemon
    // never gets an empty one.
    if (!from->empty()) call["From"] = *from;
    auto r = client::Call(rpc, client::Method::SignalSendJSON, call);
    if (!r) return Fail(Wrap("failed to send", CallError(r)));
    out << "Sent: " << text << "\n";
    return {};
  }
  if (sub == "status") {
    auto r = client::Call(rpc, client::Method::SignalStatus, {});
    if (!r) return Fail(Wrap("failed to get status", CallError(r)));
    const rpc::Value* v = rpc::Find(r.reply, "Connected");
    // A reply without Connected, or with a value that is not a boolean, is shown as not connected.
    bool connected = v != nullptr && v->AsBool().value_or(false);
    out << (connected ? "Signal channel: connected" : "Signal channel: not connected") << "\n";
    return {};
  }
  // The error shows the lower-cased word, so `signal FOO` reports foo.
  return Failf("unknown signal subcommand: {}", sub);
}

}  // namespace palvenor::handlers
