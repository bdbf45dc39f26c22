#include "intern/wireguard/userspace_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "intern/testutil/testutil.h"

namespace palvenor::wireguard {
namespace {

// The userspace program keeps running after the agent started it, so it
// must not inherit the agent's descriptors, not even one that was opened
// without close-on-exec.
TEST(StartUserspaceProgramTest, ProgramInheritsNoDescriptorOfTheAgent) {
  testutil::TempDir tmp;
  // Descriptor 50 without close-on-exec, as a careless library might leave.
  int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  int leaky = ::fcntl(dir, F_DUPFD, 50);
  ::close(dir);
  ASSERT_EQ(leaky, 50);
  const std::string program = tmp.file("fake-wireguard-go");
  // Exits 0 only when started for the interface without descriptor 50.
  testutil::WriteFile(program,
                      "#!/bin/sh\n"
                      "[ \"$1\" = wgt0 ] || exit 5\n"
                      "[ -e /proc/self/fd/50 ] && exit 7\n"
                      "exit 0\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  auto st = StartUserspaceProgram(program, "wgt0");
  ::close(leaky);
  EXPECT_TRUE(st) << st.error().text();
}

}  // namespace
}  // namespace palvenor::wireguard
