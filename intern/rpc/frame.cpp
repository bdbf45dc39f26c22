#include "intern/rpc/frame.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "intern/rpc/codec.h"

namespace palvenor::rpc {
namespace {

// "64 MiB" for whole mebibytes, else the byte count.
std::string SizeText(size_t n) {
  if (n % (1u << 20) == 0) return fmt::format("{} MiB", n >> 20);
  return fmt::format("{} bytes", n);
}

Error TimeoutError() { return Error(std::string(kTimeout)).with_errno(ETIMEDOUT); }

// Waits until fd is ready for events or the deadline passes.
Status WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(TimeoutError());
      // Round up so that a wait never ends just before the deadline.
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno));
    }
    if (n == 0) {
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return Fail(TimeoutError());
      continue;
    }
    return {};
  }
}

// Reads exactly n bytes into out (appending). eof_ok: a close before the
// first byte gives kEOF rather than "unexpected EOF".
Status ReadFull(int fd, size_t n, std::string& out, Deadline deadline, bool eof_ok) {
  size_t got = 0;
  bool wait = false;
  while (got < n) {
    // The bytes are usually there already: poll only once a read found none.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return Fail(TimeoutError());
    if (wait) {
      if (auto st = WaitReady(fd, POLLIN, deadline); !st) return st;
    }
    wait = false;
    // Grow in steps so that a peer that only announces a large frame does
    // not make us allocate it.
    size_t want = std::min<size_t>(n - got, 1u << 20);
    size_t old = out.size();
    out.resize(old + want);
    ssize_t r = ::recv(fd, out.data() + old, want, MSG_DONTWAIT);
    if (r < 0) {
      out.resize(old);
      wait = errno == EAGAIN || errno == EWOULDBLOCK;
      if (errno == EINTR || wait) continue;
      return Fail(ErrnoError(errno));
    }
    out.resize(old + static_cast<size_t>(r));
    if (r == 0) {
      if (eof_ok && got == 0) return Fail(std::string(kEOF));
      return Fail("unexpected EOF");
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

// One read of up to n bytes into p, waiting first when wait is set or the
// socket had nothing; 0 at the end of the stream.
Result<size_t> RecvSome(int fd, char* p, size_t n, Deadline deadline, bool& wait) {
  for (;;) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return Fail(TimeoutError());
    if (wait) {
      if (auto st = WaitReady(fd, POLLIN, deadline); !st) return std::unexpected(st.error());
    }
    wait = false;
    ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r >= 0) return static_cast<size_t>(r);
    wait = errno == EAGAIN || errno == EWOULDBLOCK;
    if (errno == EINTR || wait) continue;
    return Fail(ErrnoError(errno));
  }
}

}  // namespace

Result<std::string> FrameReader::Next(Deadline deadline, size_t max_size, bool expect_wait) {
  if (max_size == 0 || max_size > kMaxFrameSize) max_size = kMaxFrameSize;
  bool wait = expect_wait && buffered() == 0;
  // Reads what is there into the kept bytes; 0 at the end of the stream.
  auto fill = [&]() -> Result<size_t> {
    char buf[kReadAhead];
    auto r = RecvSome(fd_, buf, sizeof buf, deadline, wait);
    if (r && *r > 0) {
      if (pos_ == in_.size()) {
        in_.clear();
        pos_ = 0;
      }
      in_.append(buf, *r);
    }
    return r;
  };
  while (buffered() < 4) {
    const bool none = buffered() == 0;
    auto r = fill();
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return Fail(none ? std::string(kEOF) : std::string("unexpected EOF"));
  }
  const auto* h = reinterpret_cast<const unsigned char*>(in_.data() + pos_);
  uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
  if (n > max_size) return Failf("rpc: frame of {} bytes exceeds the {} limit", n, SizeText(max_size));
  pos_ += 4;
  auto take = [&](std::string& body, size_t want) {
    size_t k = std::min(want, buffered());
    body.append(in_, pos_, k);
    pos_ += k;
  };
  std::string body;
  take(body, n);
  while (body.size() < n) {
    const size_t left = n - body.size();
    if (left < kReadAhead) {
      auto r = fill();
      if (!r) return std::unexpected(r.error());
      if (*r == 0) return Fail("unexpected EOF");
      take(body, left);
      continue;
    }
    // Grow in steps so that a peer that only announces a large frame does
    // not make us allocate it.
    const size_t step = std::min<size_t>(left, 1u << 20);
    const size_t old = body.size();
    body.resize(old + step);
    auto r = RecvSome(fd_, body.data() + old, step, deadline, wait);
    body.resize(old + (r ? *r : 0));
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return Fail("unexpected EOF");
  }
  if (pos_ == in_.size()) {
    in_.clear();
    pos_ = 0;
  }
  return body;
}

std::string Framed(std::string_view body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string buf;
  buf.reserve(4 + body.size());
  buf.push_back(static_cast<char>(n >> 24));
  buf.push_back(static_cast<char>(n >> 16));
  buf.push_back(static_cast<char>(n >> 8));
  buf.push_back(static_cast<char>(n));
  buf.append(body);
  return buf;
}

Status WriteFrame(int fd, std::string_view body, Deadline deadline) {
  if (body.size() > kMaxFrameSize) {
    return Failf("rpc: message of {} bytes exceeds the 64 MiB limit", body.size());
  }
  return WriteFramed(fd, Framed(body), deadline);
}

Status WriteFramed(int fd, std::string_view buf, Deadline deadline) {
  size_t sent = 0;
  bool wait = false;
  while (sent < buf.size()) {
    // Poll only once the socket had no room.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return Fail(TimeoutError());
    if (wait) {
      if (auto st = WaitReady(fd, POLLOUT, deadline); !st) return st;
    }
    ssize_t w = ::send(fd, buf.data() + sent, buf.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    wait = false;
    if (w < 0) {
      wait = errno == EAGAIN || errno == EWOULDBLOCK;
      if (errno == EINTR || wait) continue;
      return Fail(ErrnoError(errno));
    }
    sent += static_cast<size_t>(w);
  }
  return {};
}

Result<std::string> ReadFrame(int fd, Deadline deadline, size_t max_size) {
  return ReadFrame(fd, deadline, max_size, nullptr);
}

Result<std::string> ReadFrame(int fd, Deadline deadline, size_t max_size,
                              const std::function<Status(size_t length)>& before_body) {
  if (max_size == 0 || max_size > kMaxFrameSize) max_size = kMaxFrameSize;
  std::string head;
  if (auto st = ReadFull(fd, 4, head, deadline, true); !st) return std::unexpected(st.error());
  const auto* h = reinterpret_cast<const unsigned char*>(head.data());
  uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
  if (n > max_size) return Failf("rpc: frame of {} bytes exceeds the {} limit", n, SizeText(max_size));
  if (before_body) {
    if (auto st = before_body(n); !st) return std::unexpected(st.error());
  }
  std::string body;
  if (auto st = ReadFull(fd, n, body, deadline, false); !st) return std::unexpected(st.error());
  return body;
}

}  // namespace palvenor::rpc
