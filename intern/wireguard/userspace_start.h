// Starts the userspace WireGuard program for one interface.
//
// The program creates the interface and its control socket, then forks its
// long-running half into the background and exits. Its standard input,
// output and error are /dev/null: with pipes the caller would wait for the
// background half, which keeps them open. The wait for the first half is
// bounded; a hung start is killed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "intern/common/error.h"

namespace palvenor::wireguard {

Status StartUserspaceProgram(const std::string& program, std::string_view iface,
                             std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace palvenor::wireguard
