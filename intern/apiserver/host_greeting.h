// The fixed text that follows the GUID in the host API's identity answer.
// Every node serves and expects the same 15 characters.
#pragma once

#include <string_view>

namespace palvenor::apiserver {

inline constexpr std::string_view kHostGreeting = "palvenor-hostid";

}  // namespace palvenor::apiserver
