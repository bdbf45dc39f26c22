// A process-wide flag of the daemon that the central-service code reads and
// writes. It lives in memory only and starts as shown.
#pragma once

#include <atomic>

namespace palvenor::central {

// Set by the RPC methods that change the gateway, the ACL or access control
// after they saved the configuration; cleared by the configuration download
// just before it sends its request. A download that finds it set after the
// exchange leaves the answer unapplied, so a local change is never
// overwritten by an answer the server built before it knew of the change.
inline std::atomic<bool> configChangedLocally{false};

}  // namespace palvenor::central
