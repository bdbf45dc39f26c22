/*
 * Forwards UDP datagrams unchanged between two sockets, reading and sending them in batches. The
 * constructor binds the sockets, registers them with epoll next to a stop eventfd, and starts one
 * thread, or two when split. Each thread loops in Run, which picks the direction from the
 * descriptor that became readable and leaves the transfer to Move. The threads share the
 * descriptors and addresses without a lock, but each has its own half of the buffer.
 */
#include "bench/bare_relay.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace palvenor::bench {
namespace {

constexpr int kBatch = 32;
// One datagram's room; recvmmsg cuts a longer one to fit. A batch takes 32 * 2048 = 65536 bytes.
constexpr size_t kSlot = 2048;

sockaddr_in Loopback() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binds a socket to addr and puts the address it got into addr.
int BoundSocket(sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("bare relay: socket");
    std::exit(1);
  }
  // Asks for 8 MiB (8388608 bytes) past the system limit, which needs CAP_NET_ADMIN. The results
  // are ignored: without the privilege the relay runs with the default buffers.
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  return fd;
}

}  // namespace

BareRelay::BareRelay(sockaddr_in wg, Threads threads) : BareRelay(Loopback(), Loopback(), wg, threads) {}

BareRelay::BareRelay(sockaddr_in entry_bind, sockaddr_in public_bind, sockaddr_in wg, Threads threads)
    : entry_addr_(entry_bind),
      public_addr_(public_bind),
      wg_(wg),
      bufs_(2 * kBatch * kSlot),
      spin_(threads == Threads::kSpin) {
  entry_fd_ = BoundSocket(entry_addr_);
  public_fd_ = BoundSocket(public_addr_);
  stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Level-triggered, so datagrams left over after a full batch are reported again by the next
  // wait.
  auto watch = [](int epfd, int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
  };
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  watch(epfd_, entry_fd_);
  // Nobody reads the eventfd, so it stays readable and the destructor's single write ends both
  // threads when split.
  watch(epfd_, stop_fd_);
  int public_epfd = epfd_;
  if (threads == Threads::kSplit) {
    epfd2_ = ::epoll_create1(EPOLL_CLOEXEC);
    watch(epfd2_, stop_fd_);
    public_epfd = epfd2_;
  }
  watch(public_epfd, public_fd_);
  const char* name = spin_ ? "spin-relay" : "bare-relay";
  // Started last, because Run reads the descriptors set above.
  thread_ = std::thread([this, name] {
    pthread_setname_np(pthread_self(), name);
    Run(epfd_, bufs_.data());
  });
  if (epfd2_ >= 0) {
    thread2_ = std::thread([this, name] {
      pthread_setname_np(pthread_self(), name);
      Run(epfd2_, bufs_.data() + kBatch * kSlot);
    });
  }
}

BareRelay::~BareRelay() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(stop_fd_, &one, sizeof one);
  // Joins come before the closes, so no thread uses a closed descriptor.
  thread_.join();
  if (thread2_.joinable()) thread2_.join();
  for (int fd : {entry_fd_, public_fd_, epfd_, epfd2_, stop_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void BareRelay::Run(int epfd, uint8_t* buf) {
  std::array<epoll_event, 4> evs{};
  for (;;) {
    int n = ::epoll_wait(epfd, evs.data(), static_cast<int>(evs.size()), spin_ ? 0 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == stop_fd_) return;
      if (fd == entry_fd_) {
        Move(entry_fd_, public_fd_, peer_, buf);
      } else {
        Move(public_fd_, entry_fd_, wg_, buf);
      }
    }
  }
}

void BareRelay::Move(int from, int to, const sockaddr_in& dest, uint8_t* buf) {
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {buf + i * kSlot, kSlot};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int got = ::recvmmsg(from, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
  if (got <= 0) return;
  for (int i = 0; i < got; ++i) {
    // Cuts the slot to the received length; otherwise a 148-byte datagram would leave as 2048
    // bytes.
    iov[i].iov_len = msgs[i].msg_len;
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&dest);
    msgs[i].msg_hdr.msg_namelen = sizeof dest;
  }
  for (int sent = 0; sent < got;) {
    // A call may take only part of the batch: after 20 of 32, the next starts at message 20 with
    // 12 left.
    int n = ::sendmmsg(to, msgs.data() + sent, static_cast<unsigned>(got - sent), MSG_DONTWAIT);
    if (n <= 0) break;  // a full buffer drops the rest, as a relay would
    sent += n;
  }
}

}  // namespace palvenor::bench
