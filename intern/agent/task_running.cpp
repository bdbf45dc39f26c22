/*
 * Keeps a yes/no flag under a shared mutex; claiming it tests and sets under one exclusive lock,
 * so two callers cannot both win.
 */
#include "intern/agent/task_running.h"

#include <mutex>

namespace palvenor::agent {

bool TaskRunning::Get() const {
  std::shared_lock lock(mu_);
  return running_;
}

void TaskRunning::Set(bool value) {
  std::unique_lock lock(mu_);
  running_ = value;
}

bool TaskRunning::SetIfNotRunning() {
  std::unique_lock lock(mu_);
  if (running_) return false;
  running_ = true;
  return true;
}

// Allocated once and not destroyed, so threads still running at exit can use it.
TaskRunning& SyncRunning() {
  static auto* flag = new TaskRunning();
  return *flag;
}

}  // namespace palvenor::agent
