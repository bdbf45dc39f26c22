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
// A frame longer than max_size (at most kMaxFrameSize) is refused before
// its body is read.
Result<std::string> ReadFrame(int fd, Deadline deadline = std::nullopt, size_t max_size = 0);
// The same; before_body gets the announced length once the header is in
// and may refuse the frame (its error is the read's) before the body is
// read.
Result<std::string> ReadFrame(int fd, Deadline deadline, size_t max_size,
                              const std::function<Status(size_t length)>& before_body);

}  // namespace palvenor::rpc
