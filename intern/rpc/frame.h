// Length-prefixed frames on a stream socket, with an optional deadline.
//
// Reads and writes never block past the deadline (the descriptor may be
// blocking or not: every call polls first and uses MSG_DONTWAIT), and
// writes never raise SIGPIPE.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "intern/common/error.h"

namespace palvenor::rpc {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The message of the error a frame read returns when the peer closed the
// connection before a new frame began.
inline constexpr std::string_view kEOF = "EOF";
// The message of the error returned when the deadline passed; it carries
// errno ETIMEDOUT.
inline constexpr std::string_view kTimeout = "i/o timeout";

Status WriteFrame(int fd, std::string_view body, Deadline deadline = std::nullopt);
// body behind its 4-byte big-endian length: the bytes WriteFrame sends.
std::string Framed(std::string_view body);
// Sends bytes that hold their frame's length already (Framed's, or
// EncodeRequestFrame's), without copying them.
Status WriteFramed(int fd, std::string_view framed, Deadline deadline = std::nullopt);
// A frame longer than max_size (at most kMaxFrameSize) is refused before
// its body is read.
Result<std::string> ReadFrame(int fd, Deadline deadline = std::nullopt, size_t max_size = 0);
// The same; before_body gets the announced length once the header is in
// and may refuse the frame (its error is the read's) before the body is
// read.
Result<std::string> ReadFrame(int fd, Deadline deadline, size_t max_size,
                              const std::function<Status(size_t length)>& before_body);

// Reads the frames of one stream in as few calls as it can: each read
// takes what is there (up to kReadAhead), so a small frame, its length and
// its body, comes in with one call, and the bytes read past a frame are
// kept for the next one. A long rest of a body is read into the body
// itself, never further than its end. Limits, deadline and error texts as
// ReadFrame's.
class FrameReader {
 public:
  static constexpr size_t kReadAhead = 16u << 10;

  explicit FrameReader(int fd) : fd_(fd) {}
  // expect_wait: nothing can be there yet (the request has only just gone
  // out), so wait for input before the first read instead of trying one.
  Result<std::string> Next(Deadline deadline = std::nullopt, size_t max_size = 0, bool expect_wait = false);
  // Bytes read past the last frame returned.
  size_t buffered() const { return in_.size() - pos_; }

 private:
  int fd_;
  std::string in_;
  size_t pos_ = 0;
};

}  // namespace palvenor::rpc
