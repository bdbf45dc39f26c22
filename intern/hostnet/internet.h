// The internet check that opens every sync pass.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace palvenor::hostnet {

struct InternetProbe {
  const char* endpoint;  // "a.b.c.d:port"
  std::chrono::milliseconds timeout;
};

// The fixed probe table, in the order it is tried.
const std::vector<InternetProbe>& InternetProbes();

// True as soon as one probe endpoint accepts a TCP connection over IPv4;
// false when all four fail (at most about 10 s).
bool IsInternetUp();

}  // namespace palvenor::hostnet
