// A non-blocking IPv4 UDP socket shared between the proxy's tasks; no
// operation waits (the data task waits in epoll).
//
// Sockets are held by shared_ptr and the descriptor is closed only when the
// last holder lets go, so a task that loaded a socket never uses a descriptor
// number that was closed and reused underneath it. Close() marks the socket
// closed at once: further operations fail with the closed-socket error, the
// socket becomes readable for epoll (shutdown), and with release_port the
// socket gives up its port immediately (the descriptor then points at
// /dev/null until the last holder lets go, which also takes the socket out
// of every epoll set).
#pragma once

#include <netinet/in.h>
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
  // Lets the kernel hand over a run of datagrams of one size from one
  // sender (a segmented send, or datagrams the device coalesced) as one
  // read (UDP_GRO): the buffer then holds the datagrams back to back and a
  // control message gives their size (CoalescedSegmentSize). A reader that
  // enables it must give every message room for that control message.
  Status EnableCoalescedReads();

  Status SetRecvBuffer(int bytes);
  // SO_RCVBUF as the kernel reports it.
  Result<int> RecvBuffer() const;
  // SO_SNDBUF as the kernel reports it.
  Result<int> SendBuffer() const;

  // Kernel buffer sizes of a socket as the kernel reports them (twice what
  // was asked: the kernel counts its bookkeeping in).
  struct BufferSizes {
    int recv = 0;
    int send = 0;
  };
  // Asks for receive and send buffers of bytes each, above the system's
  // limits (SO_RCVBUFFORCE, SO_SNDBUFFORCE) when the process may, else up
  // to those limits (net.core.rmem_max, wmem_max). Never shrinks a buffer
  // that is already larger. Returns the sizes the kernel then reports.
  Result<BufferSizes> GrowBuffers(int bytes);

 private:
  UdpSocket(int fd, WireAddr local) : fd_(fd), local_(local) {}
  Error IOError(int err) const;

  int fd_;
  WireAddr local_;
  std::atomic<bool> closed_{false};
};

// Room for the control message of a coalesced read.
using CoalescedControl = std::array<uint8_t, CMSG_SPACE(sizeof(int))>;

// The size of each datagram of a coalesced read (all but the last, which
// may be shorter), from msg's control data; 0 when the read holds one
// datagram as sent.
size_t CoalescedSegmentSize(const msghdr& msg);

// Room for the one control message of a segmented send.
using SegmentControl = std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))>;

// Turns msg, whose iovecs are a run of datagrams of segment_size bytes (the
// last may be shorter), into one segmented send (UDP_SEGMENT) using room
// for its control message.
void SetSegmentSize(mmsghdr& msg, SegmentControl& room, uint16_t segment_size);

// Whether a failed segmented send means the path cannot take them at all
// (no checksum offload, a segment over the path's MTU, no support).
bool SegmentedSendUnsupported(const Error& e);

// The segmented sends of one batch of up to N datagrams: runs to one
// destination, all of one size but the last (which may be shorter), each go
// out as one message with UDP_SEGMENT, so the kernel cuts them into the
// same datagrams after one pass through the stack.
template <size_t N>
class SegmentedSend {
 public:
  // Limits of one segmented send (the kernel's own are 64 segments and one
  // datagram's worth of bytes).
  static constexpr int kMaxSegments = 64;
  static constexpr size_t kMaxSegmentedBytes = 65000;

  // Groups msgs (at most N), each with one iovec, the iovecs laid out one
  // after the other, and with its destination.
  void Group(std::span<const mmsghdr> msgs) {
    const int n = static_cast<int>(msgs.size());
    groups_ = 0;
    for (int k = 0; k < n;) {
      const msghdr& head = msgs[k].msg_hdr;
      const size_t seg = head.msg_iov->iov_len;
      size_t total = seg;
      int m = k + 1;
      while (m < n && m - k < kMaxSegments && msgs[m - 1].msg_hdr.msg_iov->iov_len == seg &&
             msgs[m].msg_hdr.msg_iov->iov_len <= seg && total + msgs[m].msg_hdr.msg_iov->iov_len <= kMaxSegmentedBytes &&
             SameDestination(msgs[m].msg_hdr, head)) {
        total += msgs[m].msg_hdr.msg_iov->iov_len;
        ++m;
      }
      mmsghdr& g = msgs_[groups_];
      g = {};
      g.msg_hdr.msg_name = head.msg_name;
      g.msg_hdr.msg_namelen = head.msg_namelen;
      g.msg_hdr.msg_iov = head.msg_iov;
      g.msg_hdr.msg_iovlen = static_cast<size_t>(m - k);
      if (m - k > 1) SetSegmentSize(g, cmsg_[groups_], static_cast<uint16_t>(seg));
      first_[groups_] = k;
      count_[groups_] = m - k;
      ++groups_;
      k = m;
    }
  }

  // Sends the groups through sock, in order. sent(first, last) for every
  // run delivered; a run the socket refused goes again one datagram at a
  // time through each(first, last); a refused single datagram goes to
  // failed(index, error). Returns false when the path cannot take segmented
  // sends at all, so later batches should go one datagram at a time.
  template <class Sent, class Each, class Failed>
  bool Send(UdpSocket* sock, Sent&& sent, Each&& each, Failed&& failed) {
    bool supported = true;
    int g = 0;
    while (g < groups_) {
      Result<int> res = sock ? sock->SendBatch(std::span<mmsghdr>(msgs_.data() + g, groups_ - g))
                             : Result<int>(Fail(ClosedConnectionError()));
      const int ok = res ? *res : 0;
      for (int k = g; k < g + ok; ++k) sent(first_[k], first_[k] + count_[k]);
      g += ok;
      if (res && ok > 0) continue;
      if (count_[g] > 1) {
        if (!res && SegmentedSendUnsupported(res.error())) supported = false;
        each(first_[g], first_[g] + count_[g]);
      } else {
        failed(first_[g], res ? ErrnoError(EIO) : res.error());
      }
      ++g;
    }
    return supported;
  }

 private:
  static bool SameDestination(const msghdr& a, const msghdr& b) {
    if (a.msg_name == b.msg_name) return true;
    const auto* x = static_cast<const sockaddr_in*>(a.msg_name);
    const auto* y = static_cast<const sockaddr_in*>(b.msg_name);
    return x->sin_addr.s_addr == y->sin_addr.s_addr && x->sin_port == y->sin_port;
  }

  std::array<mmsghdr, N> msgs_{};
  std::array<SegmentControl, N> cmsg_{};
  std::array<int, N> first_{};
  std::array<int, N> count_{};
  int groups_ = 0;
};

}  // namespace palvenor::connproxy
