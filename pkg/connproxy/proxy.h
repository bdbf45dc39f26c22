// The connection proxy: a UDP relay between the node's public UDP port and
// the local WireGuard interface.
//
// WireGuard listens on an internal port (reached at 127.0.0.128:<port>) and
// knows every peer as 127.0.0.128:<entry port>, a loopback socket of one
// proxy entry. One data task (data_task.h) watches the public socket and
// every entry's loopback socket (epoll). Inbound, the receive path matches a
// datagram to an entry by its source, uncloaks it when needed and writes it
// to WireGuard from that entry's loopback socket. Outbound, the send path
// cloaks packets of cloaked entries and sends them from the public socket to
// the peer's current wire address. The same public socket carries path
// probes and QUIC-like disguise packets.
//
// Data path: batches (recvmmsg/sendmmsg), runs of same-size packets to one
// destination as one segmented send (UDP_SEGMENT), a peer's segmented run
// read from the public socket in one piece (UDP_GRO), fixed buffers per task,
// binary address keys, the entry lock taken for reading only, nothing
// formatted per packet unless tracing is on. Each packet crosses the one data
// task of each proxy, in both directions; there is no queue or hand-off
// between tasks.
//
// Locks: the owner's own mutex before any lock here; peers_mu_ guards the
// entry maps, the port hints, the session-index tables and every plain field
// of every entry; quic_init_mu_ guards the reply stamps and is never held
// together with peers_mu_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/time.h"
#include "intern/common/worker_pool.h"
#include "pkg/connproxy/peer_conn.h"
#include "pkg/connproxy/port_roll.h"
#include "pkg/connproxy/probe_packet.h"
#include "pkg/connproxy/proxy_log.h"
#include "pkg/connproxy/proxy_state.h"
#include "pkg/connproxy/shared_ref.h"
#include "pkg/connproxy/transform.h"
#include "pkg/connproxy/udp_socket.h"
#include "pkg/connproxy/wg_mac1.h"
#include "pkg/connproxy/wire_addr.h"

namespace palvenor::connproxy {

// The loopback address of every entry socket and of WireGuard's own port.
inline constexpr std::string_view kLoopbackHost = "127.0.0.128";
inline constexpr uint32_t kLoopbackIP = 0x7f000080;

// Limits.
inline constexpr int kMaxPeers = 1024;            // no automatic entry at or above this many entries
inline constexpr int kMaxAutoPerIP = 256;         // automatic entries per source IP
inline constexpr size_t kMaxReplyStamps = 4096;   // per-source reply records
// WireGuard session indexes remembered for index roaming (WireGuard makes a
// new one per handshake, about one per peer every two minutes; they are kept
// ten minutes).
inline constexpr size_t kMaxSessionIndexes = 8192;
// One budget for replies to sources the proxy has no registered entry for:
// at most this many per second (with the same burst), whatever the sources.
inline constexpr int kUnsolicitedRepliesPerSecond = 64;

// Kernel buffers asked for on the data path's sockets, so that a burst at
// line rate (thousands of datagrams) waits in the kernel instead of being
// dropped while a task is between two reads: the public socket, which every
// peer's traffic reaches, and each entry's loopback socket, which WireGuard
// fills at its own pace. Memory is taken only while datagrams wait.
inline constexpr int kPublicSocketBuffer = 4 << 20;
inline constexpr int kEntrySocketBuffer = 2 << 20;

// Binds a socket of the data path at addr and grows its buffers to
// buffer_bytes as far as the system lets this process (UdpSocket::GrowBuffers).
Result<std::shared_ptr<UdpSocket>> BindDataSocket(WireAddr addr, int buffer_bytes);

// Arguments of RegisterPeer that would be easy to swap.
enum class Cloaking : uint8_t { kPlain, kCloaked };
enum class EndpointKind : uint8_t { kRoaming, kStatic };
struct PeerGUID {
  std::string value;
};
struct PeerName {
  std::string value;
};

using RoamFunc = std::function<void(const std::string& guid, const std::string& old_key, const std::string& new_key)>;

struct Config {
  int listen_port = 0;  // public UDP port; 0 lets the system choose
  int wg_port = 0;      // WireGuard's internal listen port on 127.0.0.128
  std::shared_ptr<const Transform> transform;
  LogFunc log;
  LogFunc log_debug;
  LogFunc log_trace;
  std::string guid;  // this node's machine identity; non-empty switches probes on
  // This node's WireGuard public key: handshakes from unknown sources open
  // an entry only with a mac1 made for it. Unset: no mac1 check.
  std::optional<WGPublicKey> wg_public_key;
  bool is_hub = false;
  RoamFunc on_roam;
};

// What the probe code (filled in by the control plane) does with a probe
// block that reached the public socket. Installed before Start.
class ProbeHandler {
 public:
  virtual ~ProbeHandler() = default;
  // block: the 52-byte probe; from: its sender; in_initial: it came inside
  // an Initial. Returns the pong to send back inside an Initial (only for a
  // ping that came inside an Initial); answers other forms itself.
  virtual std::optional<ProbePacket> HandleProbe(std::span<const uint8_t> block, WireAddr from, bool in_initial) = 0;
};

// A copy of one entry, for the owner's views and for tests.
struct EntrySnapshot {
  std::string key;
  bool registered = false;
  std::string guid;
  std::string name;
  bool cloaked = false;
  bool static_endpoint = false;
  uint16_t loop_port = 0;
  WireAddr remote;
  WireAddr observed;
  int64_t observed_at = 0;
  int64_t last_seen = 0;
  HandshakeStallInfo stall;
};

// One peer as the owner knows it, for CorrelateAuto.
struct PeerIdentity {
  std::string pub_key;
  std::string guid;
  std::string name;
  bool cloaked = false;
  int wg_loop_port = 0;  // the port of WireGuard's endpoint for the peer when it is on 127.x, else 0
};

// Passes without registration after which Reconcile removes a key.
inline constexpr int kAbsentCyclesLimit = 5;

class DataTask;
class ProxyTestPeer;
class PathProbes;

class Proxy {
 public:
  // Resolves WireGuard's loopback address; binds nothing yet.
  static Result<std::unique_ptr<Proxy>> NewProxy(Config config);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Installs the probe code; before Start.
  void SetProbeHandler(std::shared_ptr<ProbeHandler> handler) { probe_handler_ = std::move(handler); }

  // Binds the public socket and starts the tasks. Called once.
  Status Start();
  // Stops every task and closes every socket; safe to call more than once.
  void Stop();
  // The public socket's local address; nullopt before Start.
  std::optional<WireAddr> Addr() const;
  // WireGuard's internal port moved.
  Status UpdateWGAddr(int port);
  // This node's WireGuard key changed (see Config::wg_public_key).
  void SetWGPublicKey(std::optional<WGPublicKey> key);
  // 127.0.0.128:<WireGuard's internal port>, where packets to WireGuard go.
  WireAddr WGAddr() const { return WireAddr::FromBits(wg_addr_.load(std::memory_order_acquire)); }

  // Makes or confirms the registered entry of a peer; returns its loopback
  // port, 0 on failure (endpoint does not resolve, no loopback socket, or
  // the proxy was stopped).
  int RegisterPeer(std::string_view endpoint, Cloaking cloaked, const PeerGUID& guid, const PeerName& name,
                   EndpointKind kind);
  void UpdatePeerCandidates(const PeerGUID& guid, std::vector<std::string> list);
  void UnregisterPeer(std::string_view key);

  // Stall tracking and re-porting.
  void noteInboundByGUID(std::string_view guid);
  HandshakeStallInfo HandshakeStall(std::string_view guid) const;
  Status RebindPublicSocket();
  Result<int> RebindPublicPort();

  // The public socket from which datagrams to addr are sent; null before
  // Start. The probe code sends through it.
  std::shared_ptr<UdpSocket> peerOutboundConnByAddr(WireAddr addr) const;
  // The remote connection id of the registered entry at addr, once learnt.
  std::optional<ConnectionID> peerRemoteCID(WireAddr addr) const;

  // One pass of the periodic disguise sender and of the reaper (their tasks
  // call them on their timers; tests call them directly).
  void SendPeriodicInitials();
  void ReapOnce();

  // Loopback ports to reuse for peers (by GUID), each used once by
  // RegisterPeer; restored from the saved proxy state.
  void LoadPortHints(const std::map<std::string, int, std::less<>>& hints);

  // The state record: every registered entry with a GUID.
  ProxyState SaveState(std::string_view node_id, bool self_cloak) const;
  // Loads the saved ports as hints: the number loaded, 0 when nothing was
  // usable, -1 when the state belongs to another node or cloak setting.
  int RestorePortHints(const ProxyState* state, std::string_view node_id, bool self_cloak);

  // Queries for the owner and the status views.
  std::vector<PeerStatus> PeerInfoMap() const;
  std::map<int, std::string> PeerEndpoints() const;
  std::map<int, bool> PeerCloaked() const;
  std::string GetEndpointByGUID(std::string_view guid) const;
  // The observed address of the GUID's entry when seen in the last 120 s.
  std::string GetObservedEndpoint(std::string_view guid) const;
  std::pair<std::string, std::vector<std::string>> GetPeerCandidates(std::string_view guid) const;
  // Whether addr is one of the addresses this node knows for the GUID's
  // registered entry: its key, its observed address or one of its
  // candidates (download, signalling, LAN scan). False without an entry.
  bool IsKnownPeerAddress(std::string_view guid, WireAddr addr) const;
  // Marks the observation stale; the address stays the send destination.
  void ClearObservedEndpoint(std::string_view guid);

  // Roaming reported by the probe code: GUID guid was seen at addr.
  void UpdatePeerEndpointByGUID(std::string_view guid, WireAddr addr);
  // Moves the GUID's registered entry to addr after the owner confirmed
  // it; returns its loopback port, 0 when there is no such entry.
  int RoamPeer(std::string_view guid, WireAddr addr);
  // Turns automatic entries to which WireGuard moved a peer (it follows
  // authenticated traffic only) into that peer's registered entry.
  void CorrelateAuto(const std::vector<PeerIdentity>& identities);
  // present: every key registered in this pass (values 0). A registered key
  // missing from five passes in a row is removed.
  void Reconcile(std::map<std::string, int, std::less<>> present);

  std::vector<EntrySnapshot> Entries() const;
  std::optional<EntrySnapshot> Entry(std::string_view key) const;
  size_t EntryCount() const;
  bool stopping() const { return quit_.load(std::memory_order_acquire); }

  // Receive-buffer sizing by entry count.
  void scaleRecvBuffer(size_t entries);
  static Result<int> getUDPRecvBuf(const UdpSocket* sock);

 private:
  friend class DataTask;
  friend class ProxyTestPeer;
  friend class PathProbes;
  struct InboundBatch;
  struct InboundReader;
  struct InboundReaderFree {
    void operator()(InboundReader* r) const;
  };
  explicit Proxy(Config config, WireAddr wg_addr);

  const Config& config() const { return config_; }
  bool probesOn() const { return !probe_guid_.empty(); }
  void logRWErr(const Error& err, std::string_view line) const;

  // Entries (caller holds the write lock where noted).
  // may_create: the datagram parses as WireGuard, so a new source may get an
  // automatic entry; otherwise only an existing entry is returned.
  std::shared_ptr<PeerConn> getOrCreatePeer(WireAddr addr, int64_t now, bool may_create);
  int autoEntriesAtIPLocked(uint32_t ip) const;                // any lock
  void autoCeilingReached(WireAddr addr, int64_t now);
  // Whether a datagram from an unknown source, uncloaked, may open an
  // automatic entry: a well-formed WireGuard message and, for a handshake
  // initiation or response, one with this node's mac1 (when the key is known).
  bool mayOpenEntry(std::span<const uint8_t> p) const;
  void indexRegistered(const std::shared_ptr<PeerConn>& e);    // write lock
  void unindexRegistered(const std::shared_ptr<PeerConn>& e);  // write lock
  void removeEntryLocked(const std::shared_ptr<PeerConn>& e);  // write lock
  // Moves registered entry e to addr (its map key becomes key), seen at now.
  void moveRegisteredLocked(const std::shared_ptr<PeerConn>& e, WireAddr addr, const std::string& key,
                            int64_t now);  // write lock
  void recoverZombiePeer(const std::shared_ptr<PeerConn>& e, const Error& err);
  std::shared_ptr<PeerConn> firstRegisteredByGUIDLocked(std::string_view guid) const;
  bool knownPeerAddressLocked(const std::shared_ptr<PeerConn>& e, WireAddr addr) const;  // any lock
  void startReader(const std::shared_ptr<PeerConn>& e, std::shared_ptr<UdpSocket> sock);
  std::shared_ptr<PeerConn> roamPeerLocked(const std::shared_ptr<PeerConn>& e, WireAddr addr, int64_t now);

  // For the probe code (each takes the entry lock itself).
  bool isPeerCloaked(std::string_view key) const;
  std::string getReceiverGUID(WireAddr addr) const;
  bool registeredAt(WireAddr addr) const;
  void notifyRoam(const std::string& guid, const std::string& old_key, const std::string& new_key);

  // Receive path. serviceInbound handles one batch of what is queued on the
  // public socket c; the read error when there was one.
  std::unique_ptr<InboundReader, InboundReaderFree> newInboundReader();
  std::optional<Error> serviceInbound(InboundReader& r, UdpSocket& c);
  void handleDatagram(InboundBatch& out, std::span<uint8_t> d, WireAddr src, int64_t now);
  std::shared_ptr<PeerConn> lookupPeer(WireAddr src, std::span<const uint8_t> d, int64_t now);
  void handlePeerResponse(InboundBatch& out, std::span<uint8_t> d, const std::shared_ptr<PeerConn>& e,
                          int64_t now);
  void handleHubRemote(InboundBatch& out, std::span<uint8_t> d, WireAddr src, int64_t now);
  std::optional<ProbePacket> handleProbe(std::span<const uint8_t> block, WireAddr from, bool in_initial);
  bool quicInitialAllowed(WireAddr src, bool unsolicited, int64_t now);
  void unwrapFailed(WireAddr from, const Error& err, int64_t now);
  void sendInitialReply(WireAddr to, std::span<const uint8_t> frame);

  // Send path.
  void learnSessionIndex(uint32_t index, const std::shared_ptr<PeerConn>& e);
  // A datagram reached the entry socket on lo_port from a process other
  // than WireGuard; it is dropped.
  void foreignLoopbackDatagram(uint16_t lo_port, WireAddr from, int64_t now);
  GUIDText entryGUID(const PeerConn& e) const;
  // The proxy's periodic work on one task: ReapOnce every 60 s, and the
  // disguise initials (SendPeriodicInitials) every 120 to 240 s.
  void timerTask(std::stop_token st);
  // Waits d or until Stop; true when stopping.
  bool waitQuit(Duration d);

  Config config_;
  std::string probe_guid_;
  SharedRef<UdpSocket> conn_;
  std::atomic<uint64_t> wg_addr_;
  std::shared_ptr<ProbeHandler> probe_handler_;

  mutable std::shared_mutex peers_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<PeerConn>> peers_;
  std::unordered_map<uint64_t, std::shared_ptr<PeerConn>> registered_by_addr_;
  std::unordered_map<uint32_t, std::vector<std::shared_ptr<PeerConn>>> registered_by_ip_;
  std::optional<std::map<std::string, int, std::less<>>> port_hints_;
  std::map<std::string, int, std::less<>> absent_cycles_;
  std::unordered_map<uint32_t, std::shared_ptr<PeerConn>> session_idx_;
  std::unordered_map<uint32_t, int64_t> session_idx_at_;
  int max_peers_ = kMaxPeers;
  int max_auto_per_ip_ = kMaxAutoPerIP;
  // Binds public sockets (start, rebinds); tests make it fail.
  std::function<Result<std::shared_ptr<UdpSocket>>(WireAddr)> bind_public_ = [](WireAddr a) {
    return BindDataSocket(a, kPublicSocketBuffer);
  };
  int recv_buf_tier_ = 0;

  std::mutex quic_init_mu_;
  std::unordered_map<uint64_t, int64_t> quic_init_last_;
  double reply_tokens_ = kUnsolicitedRepliesPerSecond;
  int64_t reply_tokens_at_ = 0;
  int64_t reply_pruned_at_ = 0;

  LogLimiter probe_roam_refused_log_;
  LogLimiter entry_refused_log_;   // caps and bind failures of automatic entries
  LogLimiter unwrap_failed_log_;   // datagrams that are no disguise form
  LogLimiter foreign_loopback_log_;  // datagrams to entry sockets not from WireGuard
  SharedRef<const Mac1Check> mac1_;

  std::atomic<bool> quit_{false};
  std::atomic<bool> started_{false};
  std::mutex quit_mu_;
  std::condition_variable quit_cv_;
  int wake_fd_ = -1;  // eventfd: wakes the data task (stop, public socket swap)
  std::unique_ptr<DataTask> data_;
  std::jthread timer_thread_;
  // Runs the owner's roam callbacks one at a time, in the order the roams
  // happened, off the data path; stopped (queued notices dropped) by Stop.
  WorkerPool roam_jobs_{1, 64};
  std::atomic<bool> done_{false};
};

}  // namespace palvenor::connproxy
