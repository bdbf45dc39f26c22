// The method catalogue of the daemon's "Daemon" service: one table of every
// name the service answers, the tier its caller needs, the argument keys it
// reads, the handler that answers it and the keys its reply may carry. The
// server serves exactly the rows of this table, and clients check the names
// they call against it (Serves).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "intern/agentrpc/rpc_access.h"
#include "intern/common/error.h"
#include "intern/rpc/value.h"

namespace palvenor::agent {
class Agent;
}

namespace palvenor::agentrpc {

struct DaemonMethodHooks;

// A method's argument keys: separated by commas, "" for none, kEveryArg
// for a method that reads whatever keys its caller sends.
inline constexpr std::string_view kEveryArg = "*";

// A method of the service, on the agent it serves and the running
// program's hooks.
using Handler = Status (*)(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args,
                           rpc::Map& reply);

struct CatalogueEntry {
  std::string_view name;
  Tier tier;
  std::string_view args;
  Handler handler;
  // The keys a reply may carry, each with the kind of its value
  // ("Key:kind", separated by commas; the kinds are rpc::KindName's words).
  std::string_view replies;
};

// The 66 methods, in the catalogue's order.
std::span<const CatalogueEntry> MethodCatalogue();
// The row of a method (name without the service); nullptr outside the
// catalogue.
const CatalogueEntry* FindMethod(std::string_view method);
// Whether the daemon answers full_name ("Daemon." and the method): the
// check every client's table of calls is tested against.
bool Serves(std::string_view full_name);
// The argument keys a method reads (comma-separated); nullopt when it
// reads every key. Only these keys of a call are decoded.
std::optional<std::string_view> MethodArgs(std::string_view method);
// The tier a method needs; nullopt for a name outside the catalogue.
std::optional<Tier> MethodTier(std::string_view method);

// Checks reply against the method's reply list: every key is listed, with
// its kind. The error names the first key that is not.
Status CheckReply(std::string_view method, const rpc::Map& reply);

// The error of a catalogue method that a server was given no handler for
// (a server that was never registered); "{}" is the full method name.
inline constexpr std::string_view kNotBuiltText = "{} is not available in this version of the agent";

}  // namespace palvenor::agentrpc
