#include "pkg/connproxy/udp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace palvenor::connproxy {

Error ClosedConnectionError() { return Error(std::string(kClosedConnection)); }

bool IsClosedConnection(const Error& err) { return err.Is(kClosedConnection); }

Result<std::shared_ptr<UdpSocket>> UdpSocket::Bind(WireAddr addr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Wrap("socket", ErrnoError(errno)));
  sockaddr_in sa = addr.ToSockaddr();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Wrap(fmt::format("listen udp4 {}", addr.String()), ErrnoError(err)));
  }
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Wrap("getsockname", ErrnoError(err)));
  }
  return std::shared_ptr<UdpSocket>(new UdpSocket(fd, WireAddr::FromSockaddr(sa)));
}

UdpSocket::~UdpSocket() { ::close(fd_); }

void UdpSocket::Close(bool release_port) {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // Makes the socket readable for epoll, so its watcher sees the close.
  ::shutdown(fd_, SHUT_RDWR);
  if (release_port) {
    // Drop the socket (and its port) now while keeping the descriptor
    // number taken until the destructor, so it cannot be reused under a
    // task that still holds this object.
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup3(null_fd, fd_, O_CLOEXEC);
      ::close(null_fd);
    }
  }
}

Error UdpSocket::IOError(int err) const {
  if (closed()) return ClosedConnectionError();
  return ErrnoError(err);
}

Status UdpSocket::SendTo(std::span<const uint8_t> data, WireAddr dest) {
  if (closed()) return Fail(ClosedConnectionError());
  sockaddr_in sa = dest.ToSockaddr();
  for (;;) {
    ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return Fail(IOError(errno));
  }
}

Result<int> UdpSocket::SendBatch(std::span<mmsghdr> msgs) {
  if (closed()) return Fail(ClosedConnectionError());
  for (;;) {
    int n = ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(msgs.size()), MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return Fail(IOError(errno));
  }
}

Result<int> UdpSocket::RecvBatch(std::span<mmsghdr> msgs) {
  if (closed()) return Fail(ClosedConnectionError());
  for (;;) {
    int n = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(msgs.size()), MSG_DONTWAIT, nullptr);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return closed() ? Result<int>(Fail(ClosedConnectionError())) : 0;
    return Fail(IOError(errno));
  }
}

Status UdpSocket::EnableCoalescedReads() {
  int on = 1;
  if (::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on) != 0) return Fail(ErrnoError(errno));
  return {};
}

size_t CoalescedSegmentSize(const msghdr& msg) {
  if (msg.msg_control == nullptr) return 0;
  // CMSG_NXTHDR takes a non-const header; it only reads it.
  auto* m = const_cast<msghdr*>(&msg);
  for (cmsghdr* c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    int size = 0;
    std::memcpy(&size, CMSG_DATA(c), sizeof size);
    return size > 0 ? static_cast<size_t>(size) : 0;
  }
  return 0;
}

Status UdpSocket::SetRecvBuffer(int bytes) {
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return Fail(ErrnoError(errno));
  return {};
}

Result<int> UdpSocket::RecvBuffer() const {
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &v, &len) != 0) return Fail(ErrnoError(errno));
  return v;
}

Result<int> UdpSocket::SendBuffer() const {
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &v, &len) != 0) return Fail(ErrnoError(errno));
  return v;
}

namespace {

// Sets one buffer to bytes: the forced option first (needs CAP_NET_ADMIN),
// then the ordinary one, which the kernel caps at the system's limit. The
// kernel reports twice the size set, so a buffer that reports at least
// 2 * bytes is left as it is.
void GrowOne(int fd, int opt, int force_opt, int bytes) {
  int cur = 0;
  socklen_t len = sizeof cur;
  if (::getsockopt(fd, SOL_SOCKET, opt, &cur, &len) == 0 && cur / 2 >= bytes) return;
  if (::setsockopt(fd, SOL_SOCKET, force_opt, &bytes, sizeof bytes) == 0) return;
  // Without the capability the ordinary option still gets as close as the
  // system allows; its failure leaves the buffer as it was.
  (void)::setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes);
}

}  // namespace

Result<UdpSocket::BufferSizes> UdpSocket::GrowBuffers(int bytes) {
  if (closed()) return Fail(ClosedConnectionError());
  GrowOne(fd_, SO_RCVBUF, SO_RCVBUFFORCE, bytes);
  GrowOne(fd_, SO_SNDBUF, SO_SNDBUFFORCE, bytes);
  auto r = RecvBuffer();
  if (!r) return Fail(r.error());
  auto s = SendBuffer();
  if (!s) return Fail(s.error());
  return BufferSizes{*r, *s};
}

void SetSegmentSize(mmsghdr& msg, SegmentControl& room, uint16_t segment_size) {
  room = {};
  msg.msg_hdr.msg_control = room.data();
  msg.msg_hdr.msg_controllen = room.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg.msg_hdr);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  std::memcpy(CMSG_DATA(c), &segment_size, sizeof segment_size);
}

bool SegmentedSendUnsupported(const Error& e) {
  return e.IsErrno(EIO) || e.IsErrno(EINVAL) || e.IsErrno(ENOPROTOOPT) || e.IsErrno(EOPNOTSUPP);
}

}  // namespace palvenor::connproxy
