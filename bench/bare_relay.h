// The least a UDP relay with the connection proxy's socket layout can do: one
// thread waits in epoll on two sockets, an entry socket (where the local
// WireGuard sends) and a public socket (where the other relay sends), and
// moves every datagram from one to the other unchanged: entry -> public ->
// the other relay's public socket, public -> entry -> the local WireGuard.
// No lookups, no cloaking, no locks, no clock. Two of them back to back are
// the floor under two proxies: what one crossing costs on this machine
// before any of the proxy's own work (the thread's wake-up, two system calls
// and the kernel's datagram path).
//
// With split set each direction has a thread of its own (as the proxy had
// before its data task served both): each thread then runs once per round
// trip, where the one thread of a relay runs twice, the second time with
// what the first left in the caches.
//
// With spin set the thread never sleeps: it polls both sockets without a
// pause and keeps a core busy all the time, which no relay for real use may
// do; it shows what the round trip would be without the wake-ups.
//
// It knows one peer only and does not check where a datagram comes from: a
// benchmark part, never a relay for real traffic.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace palvenor::bench {

class BareRelay {
 public:
  // Binds the entry socket to entry_bind and the public socket to
  // public_bind (port 0: any free port) and starts the thread; wg is where
  // datagrams from the other relay go.
  enum class Threads { kOne, kSplit, kSpin };
  BareRelay(sockaddr_in entry_bind, sockaddr_in public_bind, sockaddr_in wg, Threads threads = Threads::kOne);
  // Both sockets on 127.0.0.1, at free ports.
  explicit BareRelay(sockaddr_in wg, Threads threads = Threads::kOne);
  ~BareRelay();
  BareRelay(const BareRelay&) = delete;
  BareRelay& operator=(const BareRelay&) = delete;

  // Where the other relay sends (set before any traffic flows).
  void SetPeer(sockaddr_in peer_public) { peer_ = peer_public; }
  sockaddr_in entry() const { return entry_addr_; }
  sockaddr_in public_addr() const { return public_addr_; }

 private:
  // Waits on epfd and moves what comes; buf is the thread's own room.
  void Run(int epfd, uint8_t* buf);
  // Reads what is queued on from and sends it from to, towards dest.
  void Move(int from, int to, const sockaddr_in& dest, uint8_t* buf);

  int entry_fd_ = -1;
  int public_fd_ = -1;
  int epfd_ = -1;
  int epfd2_ = -1;  // the public socket's, when split
  int stop_fd_ = -1;
  sockaddr_in entry_addr_{};
  sockaddr_in public_addr_{};
  sockaddr_in wg_{};
  sockaddr_in peer_{};
  std::vector<uint8_t> bufs_;
  bool spin_ = false;
  std::thread thread_;
  std::thread thread2_;
};

}  // namespace palvenor::bench
