/*
 * Collects what the process-wide logger writes in memory so that a test can search it or wait for
 * it. The sink set by Start appends each line under mu_ and wakes WaitFor, and the readers take
 * the same mutex and hand back copies or counts, so logging may go on in other threads meanwhile.
 */
#include "intern/testutil/log_capture.h"

#include "intern/logging/logging.h"

namespace palvenor::testutil {

// The sink keeps a pointer to this object, so it must be taken out before lines_ and mu_ are
// destroyed.
LogCapture::~LogCapture() { logging::SetSink(nullptr); }

void LogCapture::Start() {
  logging::SetSink([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  });
}

void LogCapture::Start(std::string_view level, const std::vector<std::string>& areas) {
  logging::UpdateSettings(level, areas);
  Start();
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::With(std::string_view part) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

bool LogCapture::Has(std::string_view part) const { return Count(part) > 0; }

int LogCapture::Count(std::string_view part) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& l : lines_) n += l.find(part) != std::string::npos;
  return n;
}

bool LogCapture::WaitFor(std::string_view part, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition is checked before the first wait, so a line captured earlier returns true at
  // once. The wait releases mu_, which lets the sink append.
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  });
}

std::vector<std::string> LogCapture::Messages(std::string_view level) const {
  // For "W" the tag is "[W] ", so "... [W] disk full\n" yields "disk full".
  const std::string tag = "[" + std::string(level) + "] ";
  std::vector<std::string> out;
  for (const auto& l : Lines()) {
    auto pos = l.find(tag);
    if (pos == std::string::npos) continue;
    std::string msg = l.substr(pos + tag.size());
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    out.push_back(std::move(msg));
  }
  return out;
}

std::string LogCapture::All() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace palvenor::testutil
