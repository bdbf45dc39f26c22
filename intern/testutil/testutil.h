// Helpers for tests: temporary directories and small file operations, plus a
// way to skip tests that need root.
#pragma once

#include <string>
#include <string_view>

namespace palvenor::testutil {

// A fresh directory under $TMPDIR (or /tmp) removed with everything in it
// when the value goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content);
bool Exists(const std::string& path);

// True when the test runs as root; system tests skip otherwise.
bool IsRoot();

}  // namespace palvenor::testutil

// Skips the current test with a reason unless it runs as root.
#define PALVENOR_REQUIRE_ROOT()                                                  \
  do {                                                                           \
    if (!::palvenor::testutil::IsRoot()) GTEST_SKIP() << "needs root (system test)"; \
  } while (0)
