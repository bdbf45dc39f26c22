// A non-blocking IPv4 UDP socket shared between the proxy's tasks (only
// RecvBatchWait, on a socket set up for it, waits).
//
// Sockets are held by shared_ptr and the descriptor is closed only when the
// last holder lets go, so a task that loaded a socket never uses a descriptor
// number that was closed and reused underneath it. Close() marks the socket
// closed at once: further operations fail with the closed-socket error,
// blocked readers wake up (shutdown), and with release_port the socket gives
// up its port immediately (the descriptor then points at /dev/null until the
// last holder lets go; a reader waiting in RecvBatchWait is woken and waited
// for, since it holds the socket until it leaves).
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "intern/common/error.h"
#include "pkg/connproxy/wire_addr.h"

namespace palvenor::connproxy {

// The text of the error every operation on a closed socket returns.
inline constexpr std::string_view kClosedConnection = "use of closed network connection";
Error ClosedConnectionError();
// True when err is, or wraps, the closed-socket error.
bool IsClosedConnection(const Error& err);

class UdpSocket {
 public:
  // Binds a new socket (SOCK_NONBLOCK | SOCK_CLOEXEC) at addr; an address
  // 0.0.0.0 binds every IPv4 address, port 0 lets the system choose.
  static Result<std::shared_ptr<UdpSocket>> Bind(WireAddr addr);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  // The bound address (as asked, with the port the system chose).
  WireAddr local() const { return local_; }
  uint16_t port() const { return local_.port(); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // See the file comment. Safe to call more than once and from any task.
  void Close(bool release_port = false);

  // One datagram to dest. Fails with the closed-socket error after Close.
  Status SendTo(std::span<const uint8_t> data, WireAddr dest);
  // sendmmsg over msgs; returns how many went out (the first failure stops
  // the call; it is reported only when nothing went out).
  Result<int> SendBatch(std::span<mmsghdr> msgs);
  // recvmmsg without waiting; 0 when nothing is queued.
  Result<int> RecvBatch(std::span<mmsghdr> msgs);
  // recvmmsg that waits for the first datagram, then takes what else is
  // queued; needs SetBlockingReads. Close wakes it with the closed-socket
  // error.
  Result<int> RecvBatchWait(std::span<mmsghdr> msgs);
  // Lets RecvBatchWait block. Every other operation keeps not waiting.
  Status SetBlockingReads();

  Status SetRecvBuffer(int bytes);
  // SO_RCVBUF as the kernel reports it.
  Result<int> RecvBuffer() const;

 private:
  UdpSocket(int fd, WireAddr local) : fd_(fd), local_(local) {}
  Error IOError(int err) const;

  int fd_;
  WireAddr local_;
  std::atomic<bool> closed_{false};
  std::atomic<int> waiting_readers_{0};  // callers inside RecvBatchWait
};

// Room for the one control message of a segmented send.
using SegmentControl = std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))>;

// Turns msg, whose iovecs are a run of datagrams of segment_size bytes (the
// last may be shorter), into one segmented send (UDP_SEGMENT) using room
// for its control message.
void SetSegmentSize(mmsghdr& msg, SegmentControl& room, uint16_t segment_size);

}  // namespace palvenor::connproxy
