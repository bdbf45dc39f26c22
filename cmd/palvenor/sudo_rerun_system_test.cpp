// A root-only word typed by an ordinary user re-runs the whole command line
// under sudo: the words reach sudo as separate arguments, exactly as typed
// (no shell expands them), after "--" and the program's absolute path.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"

namespace palvenor {
namespace {

TEST(SudoRerunTest, NobodyPassesWordsUnexpandedAfterDashDash) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "running the program as uid 65534 needs root";
  testutil::TempDir dir;
  const std::string bin = dir.path() + "/bin";
  const std::string root = dir.path() + "/root";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(root + "/etc");
  std::filesystem::create_directories(root + "/tmp");
  for (const auto& d : {dir.path(), bin, root, root + "/etc", root + "/tmp"}) ::chmod(d.c_str(), 0755);
  const std::string record = dir.file("argv");
  testutil::WriteFile(record, "");
  ::chmod(record.c_str(), 0666);
  // The stand-in sudo writes each argument it got on a line of its own.
  const std::string fake = bin + "/sudo";
  testutil::WriteFile(fake, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$SUDO_RECORD\"; done\nexit 0\n");
  ::chmod(fake.c_str(), 0755);

  system::ProcessRunner runner;
  auto r = runner.Run({.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PALVENOR_EXE, "syn",
                                "a b", "$(id)", "*"},
                       .timeout = std::chrono::seconds(60),
                       .extra_env = {"PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin", "SUDO_RECORD=" + record,
                                     "PALVENOR_ROOT=" + root}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  const std::string exe = std::filesystem::canonical(PALVENOR_EXE).string();
  EXPECT_EQ(testutil::ReadFile(record), "--\n" + exe + "\nsyn\na b\n$(id)\n*\n");
}

}  // namespace
}  // namespace palvenor
