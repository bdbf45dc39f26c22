// The data task of the proxy: one thread that serves both directions of the
// data path from one epoll set. Inbound, the public socket: each batch of
// datagrams from peers goes through the proxy's receive path
// (Proxy::serviceInbound) to WireGuard. Outbound, the loopback socket of
// every entry: it reads what WireGuard sent to each peer in batches, cloaks
// it when the entry is cloaked and sends it from the public socket.
//
// One thread for both directions: a round trip through the proxy wakes the
// same thread twice, the second time with what the first left in the caches,
// instead of two threads once each. Every ready socket gets one batch per
// turn of the loop (level-triggered epoll), so a burst in one direction
// cannot starve the other: each waits at most one batch of the other side.
//
// Only WireGuard's own datagrams go out: an entry socket is reachable by
// every local process, so a datagram counts only when it comes from
// WireGuard's port on a loopback address. (WireGuard listens on all
// addresses and sends from 127.0.0.1 until it has heard from the entry's
// 127.0.0.128, so the socket cannot simply be connected to one address; no
// other process can bind WireGuard's port.)
#pragma once

#include <sys/socket.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/connproxy/peer_conn.h"
#include "pkg/connproxy/slot_buffer.h"
#include "pkg/connproxy/udp_socket.h"
#include "pkg/connproxy/wire.h"

namespace palvenor::connproxy {

class Proxy;

class DataTask {
 public:
  static constexpr int kBatch = 32;
  // Every read goes at kShortHeaderSize into its slot, leaving room for a
  // short header in front.
  static constexpr size_t kSlotSize = kShortHeaderSize + 65536;

  explicit DataTask(Proxy& proxy);
  ~DataTask();
  DataTask(const DataTask&) = delete;
  DataTask& operator=(const DataTask&) = delete;

  // Starts the thread; the proxy's public socket is in place. wake_fd: the
  // proxy's eventfd, written after the public socket was replaced (rebind,
  // re-port) and on Stop.
  void Start(int wake_fd);
  // Ends the task (after the proxy's quit flag is set) and drops every reader.
  void Stop();
  // Watches sock for entry e until the socket is closed.
  void Add(std::shared_ptr<PeerConn> e, std::shared_ptr<UdpSocket> sock);
  size_t ReaderCount();

 private:
  struct Reader {
    std::shared_ptr<PeerConn> entry;
    std::shared_ptr<UdpSocket> sock;
  };
  void Run();
  // Watches the proxy's current public socket in place of the one watched
  // so far (start, rebind, re-port).
  void WatchPublic();
  void UnwatchPublic();
  // Reads and forwards one batch; the read error when the socket failed
  // (closed), after which the reader ends.
  std::optional<Error> Service(Reader& r);
  // Sends the out packets prepared by Service, segmented where it can.
  void Send(UdpSocket* conn, int out);
  // Sends packets [from, to) one datagram each.
  void SendEach(UdpSocket* conn, int from, int to);
  void TraceSent(int from, int to);
  void LogSendError(const Error& err, int k);
  void Drop(Reader* r, bool shutdown, const Error& err);

  Proxy& proxy_;
  int epfd_ = -1;
  int wake_fd_ = -1;        // the task's own: Stop
  int proxy_wake_fd_ = -1;  // the proxy's: public socket replaced, Stop
  // The public socket in the epoll set (held, so its descriptor number is
  // not reused while it is there).
  std::shared_ptr<UdpSocket> public_;
  bool public_watched_ = false;
  std::mutex mu_;
  std::unordered_map<Reader*, std::unique_ptr<Reader>> readers_;
  std::jthread thread_;

  // Fixed per-task buffers.
  SlotBuffer slots_;
  std::vector<std::array<uint8_t, kInitialSize>> initials_;
  std::array<mmsghdr, kBatch> rmsgs_{};
  std::array<iovec, kBatch> riov_{};
  std::array<sockaddr_in, kBatch> rsrc_{};
  std::array<mmsghdr, kBatch> smsgs_{};
  std::array<iovec, kBatch> siov_{};
  std::array<sockaddr_in, kBatch> sdest_{};
  std::array<uint8_t, kBatch> stype_{};
  std::array<bool, kBatch> scloaked_{};
  // Segmented sends: one message per run of packets.
  SegmentedSend<kBatch> segmented_;
  // Cleared when the network path refuses segmented sends.
  bool gso_ = true;
};

}  // namespace palvenor::connproxy
