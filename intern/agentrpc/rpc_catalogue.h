// The method catalogue of the daemon's "Daemon" service: every name the
// service answers and the tier its caller needs. Names that no package has
// supplied a method for yet answer with kNotBuiltText.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "intern/agentrpc/rpc_access.h"

namespace palvenor::agentrpc {

// A method's argument keys: separated by commas, "" for none, kEveryArg
// for a method that reads whatever keys its caller sends.
inline constexpr std::string_view kEveryArg = "*";

struct CatalogueEntry {
  std::string_view name;
  Tier tier;
  std::string_view args;
};

// The 66 methods, in the catalogue's order.
std::span<const CatalogueEntry> MethodCatalogue();
// The argument keys a method reads (comma-separated); nullopt when it
// reads every key. Only these keys of a call are decoded.
std::optional<std::string_view> MethodArgs(std::string_view method);
// The tier a method needs; nullopt for a name outside the catalogue.
std::optional<Tier> MethodTier(std::string_view method);

// The error of a catalogue method that this agent does not provide yet;
// "%s" is the full method name.
inline constexpr std::string_view kNotBuiltText = "{} is not available in this version of the agent";

}  // namespace palvenor::agentrpc
