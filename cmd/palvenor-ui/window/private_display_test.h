// A private X server (Xvfb) for tests that run the desktop program's
// window: it picks a free display itself and ends with the value.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "intern/testutil/testutil.h"

namespace palvenor::window::testing {

class PrivateDisplay {
 public:
  static bool Available() { return std::filesystem::exists("/usr/bin/Xvfb"); }

  // out_dir receives Xvfb's output. The display number is chosen here
  // (from the pid, then the next ones) rather than by Xvfb's own search,
  // which hands out one number twice when several servers start at once;
  // a number in use makes that server exit and the next one is tried.
  explicit PrivateDisplay(const std::string& out_dir) {
    const std::string out = out_dir + "/xvfb.out";
    const int first = 100 + static_cast<int>(::getpid() % 800);
    for (int n = first; n < first + 20 && display_.empty(); ++n) {
      std::filesystem::remove(out);
      const std::string name = ":" + std::to_string(n);
      auto server = std::make_unique<testutil::BackgroundProcess>(
          std::vector<std::string>{"/usr/bin/Xvfb", name, "-displayfd", "1", "-screen", "0", "1024x768x24",
                                   "-nolisten", "tcp"},
          std::vector<std::string>{}, out);
      // The number is written once the server accepts connections.
      if (testutil::WaitUntil([&] { return testutil::ReadFile(out) == std::to_string(n) + "\n"; },
                              std::chrono::seconds(3))) {
        display_ = name;
        server_ = std::move(server);
      }
    }
  }

  // ":<n>", or "" when the server did not start.
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<testutil::BackgroundProcess> server_;
  std::string display_;
};

}  // namespace palvenor::window::testing
