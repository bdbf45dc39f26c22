/*
 * Keeps log lines in a fixed ring and fills it from a background thread that reads the log file at
 * an offset it tracks itself. Start launches Run, which loads the tail, opens the file and then
 * takes at most one line per round, passing a fresh copy of the ring to the callback. The ring has
 * its own mutex, so other threads can read, push or clear while Run works.
 */
#include "cmd/palvenor-ui/core/log_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iostream>

#include "intern/common/strings.h"
#include "intern/console/files.h"

namespace palvenor::uicore {
namespace {

// The date and the "T" of a daemon log line's time stamp.
std::string CutDate(std::string line) {
  // An 11-byte line stays whole, since cutting it would leave nothing.
  if (line.size() >= 12) return line.substr(11);
  return line;
}

}  // namespace

void CircularBuffer::Push(std::string line) {
  std::lock_guard lock(mu_);
  lines_[end_] = std::move(line);
  end_ = (end_ + 1) % kLogRingSize;
  // Equal indexes mean either empty or full, and the flag tells them apart. Push 2048 wraps end_
  // to 0 and sets it; push 2049 overwrites slot 0, the oldest, and moves both indexes to 1.
  if (is_full_) {
    start_ = (start_ + 1) % kLogRingSize;
  } else if (end_ == start_) {
    is_full_ = true;
  }
}

void CircularBuffer::Clear() {
  std::lock_guard lock(mu_);
  for (auto& l : lines_) l.clear();
  start_ = end_ = 0;
  is_full_ = false;
}

std::vector<std::string> CircularBuffer::GetData() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (is_full_) {
    out.reserve(kLogRingSize);
    for (size_t i = 0; i < kLogRingSize; ++i)
      out.push_back(CutDate(std::string(Trim(lines_[(start_ + i) % kLogRingSize]))));
  } else {
    // start_ moves only once the ring is full, so here the entries are slots 0 to end_ - 1.
    out.reserve(end_);
    for (size_t i = 0; i < end_; ++i) out.push_back(CutDate(lines_[i]));
  }
  return out;
}

LogBuffer::LogBuffer(std::string path, Deliver deliver, std::chrono::milliseconds idle_wait)
    : path_(std::move(path)), deliver_(std::move(deliver)), idle_wait_(idle_wait) {}

LogBuffer::~LogBuffer() { Stop(); }

void LogBuffer::Start() {
  task_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void LogBuffer::Stop() {
  // The check lets Stop run before Start or a second time, as happens when the destructor follows
  // an explicit Stop.
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void LogBuffer::LoadPreviousLines() {
  for (const auto& line : console::TailFile(path_, static_cast<int>(kLogRingSize))) {
    std::string t(Trim(line));
    if (!t.empty()) buffer_.Push(std::move(t));
  }
}

void LogBuffer::Run(std::stop_token stop) {
  LoadPreviousLines();
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::cout << "Error: open " << path_ << ": " << std::strerror(errno) << "\n";
    return;
  }
  off_t offset = ::lseek(fd, 0, SEEK_END);
  if (offset < 0) {
    std::cout << "Error: seek " << path_ << ": " << std::strerror(errno) << "\n";
    ::close(fd);
    return;
  }
  std::mutex wait_mu;
  std::condition_variable_any wait_cv;
  char buf[4096];
  while (!stop.stop_requested()) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::cout << "Error: read " << path_ << ": " << std::strerror(errno) << "\n";
      break;
    }
    if (n == 0) {
      // At the end of the file: wait a second (or until stopped).
      std::unique_lock lock(wait_mu);
      // The predicate is false throughout, so a spurious wake-up does not end the wait; only the
      // timeout or a stop request does.
      wait_cv.wait_for(lock, stop, idle_wait_, [] { return false; });
    } else {
      std::string_view chunk(buf, static_cast<size_t>(n));
      auto nl = chunk.find('\n');
      std::string_view line = nl == std::string_view::npos ? chunk : chunk.substr(0, nl + 1);
      // Only the bytes of this line are passed over, and the rest of the chunk is read again next
      // round. With "a\nbc\n" the offset grows by 2 and the next read starts at "bc".
      offset += static_cast<off_t>(line.size());
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      if (!line.empty()) buffer_.Push(std::string(line));
    }
    if (deliver_) deliver_(buffer_.GetData());
  }
  ::close(fd);
}

}  // namespace palvenor::uicore
