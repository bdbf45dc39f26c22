/*
 * Builds and removes named network namespaces with the `ip` tool and moves threads into them.
 * NetNS sends its commands through RunHost, which turns a bad exit status into an error, while
 * EnterNetNS switches the calling thread directly with setns.
 */
#include "intern/hostnet/testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>

#include "intern/system/runner.h"

namespace palvenor::testing {
namespace {

Status RunHost(const std::vector<std::string>& argv) {
  auto res = system::GetRunner().Run({argv, std::chrono::seconds(20)});
  if (!res) return Fail(res.error());
  if (!res->ok()) return Failf("{}: {}", system::CommandText(argv), res->combined());
  return {};
}

// Keeps names apart within one process, as the pid does between processes: "pvt-x-77-0", then
// "pvt-x-77-1".
std::atomic<int> g_seq{0};

}  // namespace

NetNS::NetNS(const std::string& tag) {
  name_ = fmt::format("pvt-{}-{}-{}", tag, ::getpid(), g_seq++);
  if (auto st = RunHost({"ip", "netns", "add", name_}); !st) {
    error_ = st.error().text();
    return;
  }
  ok_ = true;
  if (auto st = Run({"ip", "link", "set", "lo", "up"}); !st) {
    error_ = st.error().text();
    ok_ = false;
  }
}

NetNS::~NetNS() {
  // Removal succeeds even while test threads still sit in the namespace:
  // it goes away with its last user.
  (void)RunHost({"ip", "netns", "del", name_});
}

Status NetNS::Run(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunHost(full);
}

Status NetNS::RunAll(const std::vector<std::vector<std::string>>& cmds) const {
  for (const auto& c : cmds) {
    if (auto st = Run(c); !st) return st;
  }
  return {};
}

EnterNetNS::EnterNetNS(const std::string& name) {
  // A namespace belongs to a thread, so the thread's own entry is opened, not the process's.
  // Without this way back the switch isn't made.
  orig_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (orig_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0) ok_ = true;
  // Once switched, the thread itself keeps the namespace alive.
  if (target >= 0) ::close(target);
}

EnterNetNS::~EnterNetNS() {
  if (orig_ >= 0) {
    // Must run on the thread that entered, since setns moves only its caller.
    if (ok_) (void)::setns(orig_, CLONE_NEWNET);
    ::close(orig_);
  }
}

Status VethBetween(const NetNS& a, const std::string& a_end, const NetNS& b, const std::string& b_end) {
  // Both ends start out in `a`, so their names must differ. Neither is brought up here.
  if (auto st = a.Run({"ip", "link", "add", a_end, "type", "veth", "peer", "name", b_end}); !st) return st;
  if (auto st = a.Run({"ip", "link", "set", b_end, "netns", b.name()}); !st) return st;
  return {};
}

}  // namespace palvenor::testing
