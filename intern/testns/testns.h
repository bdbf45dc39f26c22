// Runs a test body in throw-away network, mount and pid namespaces.
//
// The body runs in a forked child that is process 1 of a new pid namespace,
// with its own network namespace (only "lo", brought up), a private mount
// namespace with fresh tmpfs on /run and /tmp and its own /proc. When the
// body ends (or crashes, or the test process dies) the kernel kills every
// process left in the namespace, wireguard-go included, and the network
// namespace with all its links and routes goes away: nothing can leak to the
// host on any exit path.
//
// GoogleTest failures inside the body are printed by the child; the parent
// test fails when the child reports a failure.
#pragma once

#include <functional>

namespace palvenor::testns {

// Call from a test (as root). Fails the calling test when the body failed.
void RunIsolated(const std::function<void()>& body);

}  // namespace palvenor::testns
