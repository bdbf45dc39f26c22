// Open-file limit checks made at daemon start.
#pragma once

#include <sys/resource.h>

#include <functional>

#include "intern/common/error.h"

namespace palvenor::daemon {

inline constexpr rlim_t kMinOpenFiles = 1024;

struct RlimitOps {
  std::function<int(rlimit*)> get = [](rlimit* r) { return ::getrlimit(RLIMIT_NOFILE, r); };
  std::function<int(const rlimit*)> set = [](const rlimit* r) { return ::setrlimit(RLIMIT_NOFILE, r); };
};

// Raises a soft limit below 1024 to 1024; fails when the hard limit is below
// 1024 too or the raise fails. Every line is in area daemon.
Status CheckSystemLimits(const RlimitOps& ops = {});

// Warns when the soft limit is below 10 descriptors a peer plus 100.
void CheckSystemLimitsForPeers(size_t peers, const RlimitOps& ops = {});

}  // namespace palvenor::daemon
