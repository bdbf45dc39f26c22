// The daemon log view: a ring of the newest 2048 lines of the daemon's log
// file, filled from the file's tail and then by following the file, and
// delivered to the page as the whole view after every line read and every
// idle second ("logupdate"). The view shows each line from its time of day
// on: a line of 12 bytes or more loses its first 11 (the date and the "T").
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace palvenor::uicore {

inline constexpr size_t kLogRingSize = 2048;

class CircularBuffer {
 public:
  void Push(std::string line);
  void Clear();
  // The lines in order, oldest first, each cut as the view shows it; a
  // full ring's lines are also trimmed of surrounding white space.
  std::vector<std::string> GetData() const;

 private:
  mutable std::mutex mu_;
  std::array<std::string, kLogRingSize> lines_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool is_full_ = false;
};

class LogBuffer {
 public:
  using Deliver = std::function<void(const std::vector<std::string>& view)>;

  LogBuffer(std::string path, Deliver deliver, std::chrono::milliseconds idle_wait = std::chrono::seconds(1));
  ~LogBuffer();
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  const std::string& path() const { return path_; }
  // Starts the follow task: the tail first, then every new line.
  void Start();
  // Stops the follow task and waits for it.
  void Stop();
  // Pushes the last 2048 non-empty lines of the file, trimmed.
  void LoadPreviousLines();
  void Clear() { buffer_.Clear(); }
  std::vector<std::string> GetData() const { return buffer_.GetData(); }
  void Push(std::string line) { buffer_.Push(std::move(line)); }

 private:
  void Run(std::stop_token stop);

  std::string path_;
  Deliver deliver_;
  std::chrono::milliseconds idle_wait_;
  CircularBuffer buffer_;
  std::jthread task_;
};

}  // namespace palvenor::uicore
