// Turning daemon replies into page values and page values into call
// arguments, and the error codes the pages show messages for.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "intern/rpc/value.h"

namespace palvenor::uicore {

// What a page sees when a change timed out waiting for the daemon.
inline constexpr std::string_view kAgentNotRunning =
    "The Palvenor agent is not running. Please start the agent to make changes.";

// "INVALID_DEST", "NOT_FOUND", "DUPLICATE" or "" from a route failure.
std::string RouteErrorCode(const std::string& text);
// "DUPLICATE", "INVALID_IP", "INVALID_HOSTNAME" or "" from a virtual-device
// failure.
std::string VDevErrorCode(const std::string& text);

// A reply value as plain JSON: records in their JSON form, times as RFC 3339
// texts, lists and maps as arrays and objects.
nlohmann::ordered_json PlainValue(const rpc::Value& v);
nlohmann::ordered_json PlainMap(const rpc::Map& m);
// A page value as a call argument: numbers that are whole as integers,
// others as floats; arrays as lists, objects as maps.
rpc::Value JsonToValue(const nlohmann::ordered_json& j);
// The kind of a page value: "string", "list", "map", "number", "bool" or
// "null".
std::string JsonKindName(const nlohmann::ordered_json& j);

}  // namespace palvenor::uicore
