/*
 * Runs the limit checks on made-up limits and compares the results, the limit left behind and the
 * exact log lines. A local rlimit stands in for the kernel's: get copies it out and set overwrites
 * it, so the limits of the test process are never touched.
 */
#include "cmd/palvenor/daemon/limits.h"

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "intern/logging/logging.h"

namespace palvenor::daemon {
namespace {

using ::testing::ElementsAreArray;

// The limits before the check, whether raising them fails, and the outcome. The soft limit must be
// unchanged in every row except the one where a raise succeeds.
struct Case {
  rlim_t soft, hard;
  bool set_fails;
  bool ok;
  rlim_t soft_after;
  std::vector<std::string> lines;
};

TEST(LimitsTest, Table) {
  const Case cases[] = {
      {256, 4096, false, true, 1024,
       {" [W] daemon - File descriptor limit (256/4096) is below recommended minimum (1024)\n",
        " [D] daemon - Increased file descriptor limit to 1024\n"}},
      {512, 512, false, false, 512,
       {" [W] daemon - File descriptor limit (512/512) is below recommended minimum (1024)\n",
        " [E] daemon - System max file descriptor limit is too low\n",
        " [E] daemon - Add to /etc/security/limits.conf:\n", " [E] daemon -   * soft nofile 4096\n",
        " [E] daemon -   * hard nofile 8192\n"}},
      {256, 4096, true, false, 256,
       {" [W] daemon - File descriptor limit (256/4096) is below recommended minimum (1024)\n",
        " [E] daemon - Failed to increase file descriptor limit: operation not permitted\n",
        " [E] daemon - Consider increasing ulimit: ulimit -n 4096\n"}},
      {2048, 4096, false, true, 2048, {" [D] daemon - File descriptor limit 2048/4096 (adequate for small networks)\n"}},
      {65536, 65536, false, true, 65536, {" [D] daemon - File descriptor limit 65536/65536\n"}},
  };
  // The lines for a raised or sufficient limit are logged at debug level and would otherwise be
  // missing.
  logging::UpdateSettings("debug", {});
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    logging::SetSink([&](std::string_view l) { lines.push_back(std::string(l.substr(24))); });
    rlimit current{c.soft, c.hard};
    RlimitOps ops;
    ops.get = [&](rlimit* r) {
      *r = current;
      return 0;
    };
    ops.set = [&](const rlimit* r) {
      if (c.set_fails) {
        // CheckSystemLimits turns errno into the text "operation not permitted", so it must be set
        // before the failure is returned.
        errno = EPERM;
        return -1;
      }
      current = *r;
      return 0;
    };
    auto st = CheckSystemLimits(ops);
    // Removed before the checks, as the sink refers to lines, which ends with this round.
    logging::SetSink(nullptr);
    EXPECT_EQ(st.has_value(), c.ok) << c.soft << "/" << c.hard;
    EXPECT_EQ(current.rlim_cur, c.soft_after);
    EXPECT_EQ(current.rlim_max, c.hard);
    EXPECT_THAT(lines, ElementsAreArray(c.lines));
    // The two failures have different texts: a low hard limit reports the hard value, a failed
    // raise the soft one. The numbers are those of the single row that reaches each branch.
    if (!c.ok && c.hard < 1024) {
      EXPECT_EQ(st.error().text(), "insufficient file descriptors: max=512 (minimum 1024 required)");
    }
    if (!c.ok && c.set_fails) {
      EXPECT_EQ(st.error().text(), "insufficient file descriptors: 256 (minimum 1024 required)");
    }
  }
}

TEST(LimitsTest, PeersWarning) {
  std::vector<std::string> lines;
  logging::SetSink([&](std::string_view l) { lines.push_back(std::string(l.substr(24))); });
  RlimitOps ops;
  ops.get = [](rlimit* r) {
    *r = rlimit{1024, 4096};
    return 0;
  };
  // 101 peers need 10 * 101 + 100 = 1110 descriptors, more than 1024, so this call logs both
  // expected lines and the next one must add none.
  CheckSystemLimitsForPeers(101, ops);
  CheckSystemLimitsForPeers(92, ops);  // 1020 needed: enough
  logging::SetSink(nullptr);
  EXPECT_THAT(lines, ElementsAreArray({" [W] daemon - Current file descriptor limit (1024) may be insufficient for 101 peers\n",
                                       " [W] daemon - Recommended: ulimit -n 1110\n"}));
}

}  // namespace
}  // namespace palvenor::daemon
