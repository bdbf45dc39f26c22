// A yes/no flag that makes a job single-flight across tasks.
#pragma once

#include <shared_mutex>

namespace palvenor::agent {

class TaskRunning {
 public:
  bool Get() const;
  void Set(bool value);
  // Sets the flag and answers true when it was clear; false (and no change)
  // when it was set already.
  bool SetIfNotRunning();

 private:
  mutable std::shared_mutex mu_;
  bool running_ = false;
};

// Set while a sync pass runs.
TaskRunning& SyncRunning();

}  // namespace palvenor::agent
