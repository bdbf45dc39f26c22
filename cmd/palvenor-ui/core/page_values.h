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

// A failure in words a window user can act on. The daemon's permission
// refusal speaks to a shell user; from the window the way in is the group
// palvenor or an administrator. Any other text comes back as it is.
std::string ForWindow(const std::string& text);
inline constexpr std::string_view kNotPermitted =
    "Not allowed: this user may not change the Palvenor agent. Join the group palvenor (then log out and "
    "in again), or ask an administrator.";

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
// A page object with each key renamed to the key of `shape` it equals
// without regard to case, as the pages name the fields of a record in their
// own spelling ("username" for `Username`). An exact key wins over one that
// only matches when folded. Objects nested in the shape shape the page's
// nested objects; a list in the shape shapes every element of the page's list
// at that key with its first element. Keys the shape lacks stay as they are;
// anything that is not an object comes back unchanged.
nlohmann::ordered_json MatchKeys(const nlohmann::ordered_json& page, const nlohmann::ordered_json& shape);

// The kind of a page value: "string", "list", "map", "number", "bool" or
// "null".
std::string JsonKindName(const nlohmann::ordered_json& j);

}  // namespace palvenor::uicore
