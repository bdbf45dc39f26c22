// Network namespaces for system tests. Each one has a unique name, is
// removed when its value goes away, and has no route to the host's real
// network unless the test adds one between namespaces it made itself.
#pragma once

#include <string>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::testing {

class NetNS {
 public:
  // Creates "pvt-<tag>-<pid>" with its loopback up.
  explicit NetNS(const std::string& tag);
  ~NetNS();
  NetNS(const NetNS&) = delete;
  NetNS& operator=(const NetNS&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

  // Runs argv inside the namespace; the error carries the tool's output.
  Status Run(const std::vector<std::string>& argv) const;
  // Runs every command, stopping at the first failure.
  Status RunAll(const std::vector<std::vector<std::string>>& cmds) const;

 private:
  std::string name_;
  bool ok_ = false;
  std::string error_;
};

// Moves the calling thread into a namespace until the value goes away.
// Threads the caller starts meanwhile, and programs it runs, live there too.
class EnterNetNS {
 public:
  explicit EnterNetNS(const std::string& name);
  ~EnterNetNS();
  EnterNetNS(const EnterNetNS&) = delete;
  EnterNetNS& operator=(const EnterNetNS&) = delete;
  bool ok() const { return ok_; }

 private:
  int orig_ = -1;
  bool ok_ = false;
};

// Makes a veth pair whose first end lives in `a` and second in `b`.
Status VethBetween(const NetNS& a, const std::string& a_end, const NetNS& b, const std::string& b_end);

}  // namespace palvenor::testing
