/*
 * Encodes and decodes the generic netlink messages that read and configure a WireGuard interface
 * in the kernel, and runs the socket exchange around them. An operation opens its own GenlSocket,
 * takes a sequence number, resolves the family id and then sends its request under that id. A read
 * collects receive buffers until the dump ends and hands them to DecodeGetDevice together. A write
 * is cut into messages by SetWriter and PutPeer, and ConfigureDevice sends the next one once the
 * previous one is acknowledged. Replies are matched by sequence number.
 */
#include "intern/wireguard/genl.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/wireguard.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "intern/hostnet/hostargs.h"

namespace palvenor::wireguard {
namespace {

// Must hold a whole datagram: libmnl fails a longer one with ENOSPC instead of returning part of
// it.
constexpr size_t kRecvSize = 32768;

// Walks the messages of one receive buffer.
template <typename Fn>
Status ForEachMessage(const Bytes& buf, Fn&& fn) {
  // An empty buffer runs no iteration and succeeds. The first failure returned by fn ends the walk
  // and becomes the result.
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data());
  int len = static_cast<int>(buf.size());
  while (mnl_nlmsg_ok(nlh, len)) {
    if (auto st = fn(nlh); !st) return st;
    nlh = mnl_nlmsg_next(nlh, &len);
  }
  // mnl_nlmsg_next takes the aligned message length off len, so whole messages end at exactly 0;
  // anything else means the last one was cut or has a bad length.
  if (len != 0) return Fail("wireguard: truncated netlink message");
  return {};
}

// The errno of an NLMSG_ERROR message (0 for an acknowledgement).
int MessageErrno(const nlmsghdr* nlh) {
  // A message too short for its error code must not pass for an acknowledgement, so it yields an
  // error of its own.
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) return EBADMSG;
  const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
  // The kernel sends negative errno values: -19 becomes 19 (ENODEV).
  return err->error < 0 ? -err->error : err->error;
}

// The error code carried by NLMSG_DONE (0 when none).
int DoneErrno(const nlmsghdr* nlh) {
  // A dump's failure can arrive in its end marker, so DecodeGetDevice checks this code before it
  // accepts the dump.
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(int)) return 0;
  int code = 0;
  std::memcpy(&code, mnl_nlmsg_get_payload(nlh), sizeof(code));
  return code < 0 ? -code : code;
}

// Calls fn(attr) for each attribute of a nest.
template <typename Fn>
void ForEachNested(const nlattr* nest, Fn&& fn) {
  // libmnl takes a plain C callback, so the captureless lambda gets fn through the data pointer.
  // Pass fn as a temporary: for a named lambda Fn would be a reference type, and Fn* would not
  // compile.
  mnl_attr_parse_nested(
      nest,
      [](const nlattr* attr, void* data) -> int {
        (*static_cast<Fn*>(data))(attr);
        // The walk goes on whatever fn finds, so callers note errors in captured flags such as ok
        // and bad.
        return MNL_CB_OK;
      },
      &fn);
}

// Does the same for the top-level attributes of a message. The offset is the size of the family
// header that sits between the netlink header and the first attribute.
template <typename Fn>
void ForEachAttr(const nlmsghdr* nlh, size_t offset, Fn&& fn) {
  mnl_attr_parse(
      nlh, static_cast<unsigned>(offset),
      [](const nlattr* attr, void* data) -> int {
        (*static_cast<Fn*>(data))(attr);
        return MNL_CB_OK;
      },
      &fn);
}

// Leaves out untouched when the payload is not accepted as a key, for example one of 31 bytes.
bool ReadKey(const nlattr* attr, Key& out) {
  auto k = Key::FromBytes(mnl_attr_get_payload(attr), mnl_attr_get_payload_len(attr));
  if (!k) return false;
  out = *k;
  return true;
}

// Tells the address family from the payload itself. The size is checked before each copy, and
// memcpy avoids reading a socket address through a pointer that may not be aligned for it.
std::optional<AddrPort> ReadEndpoint(const nlattr* attr) {
  size_t len = mnl_attr_get_payload_len(attr);
  const void* p = mnl_attr_get_payload(attr);
  if (len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sa{};
    std::memcpy(&sa, p, sizeof(sa));
    if (sa.sin6_family == AF_INET6) {
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &sa.sin6_addr, 16);
      return AddrPort(IPAddr::V6(b), ntohs(sa.sin6_port));
    }
  }
  // Reached for payloads shorter than a sockaddr_in6, and for longer ones whose family field is
  // not AF_INET6.
  if (len >= sizeof(sockaddr_in)) {
    sockaddr_in sa{};
    std::memcpy(&sa, p, sizeof(sa));
    if (sa.sin_family == AF_INET) return AddrPort(IPAddr::V4(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port));
  }
  return std::nullopt;
}

// Attributes may come in any order, so they are gathered first and judged together after the walk.
std::optional<IPPrefix> ReadAllowedIP(const nlattr* nest) {
  uint16_t family = 0;
  // Stays -1 when the mask is absent, which leaves the verdict to prefix.valid() instead of
  // passing for a /0.
  int cidr = -1;
  Bytes addr;
  ForEachNested(nest, [&](const nlattr* a) {
    switch (mnl_attr_get_type(a)) {
      case WGALLOWEDIP_A_FAMILY:
        if (mnl_attr_get_payload_len(a) == 2) family = mnl_attr_get_u16(a);
        break;
      case WGALLOWEDIP_A_IPADDR: {
        const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
        addr.assign(p, p + mnl_attr_get_payload_len(a));
        break;
      }
      case WGALLOWEDIP_A_CIDR_MASK:
        if (mnl_attr_get_payload_len(a) >= 1) cidr = mnl_attr_get_u8(a);
        break;
      default:
        break;
    }
  });
  IPAddr ip;
  // Family and address length must agree: AF_INET with 16 bytes is refused, and so is a missing
  // family, which stays 0.
  if (family == AF_INET && addr.size() == 4) {
    ip = IPAddr::V4(addr[0], addr[1], addr[2], addr[3]);
  } else if (family == AF_INET6 && addr.size() == 16) {
    std::array<uint8_t, 16> b{};
    std::copy(addr.begin(), addr.end(), b.begin());
    ip = IPAddr::V6(b);
  } else {
    return std::nullopt;
  }
  IPPrefix prefix(ip, cidr);
  if (!prefix.valid()) return std::nullopt;
  return prefix;
}

// Decodes one peer nest; false on a malformed peer.
bool ReadPeer(const nlattr* nest, DevicePeer& peer) {
  // A bad preshared key or allowed IP clears ok for good. A public key is required as well, since
  // without one the peer cannot be identified or joined with its continuation.
  bool ok = true;
  bool has_key = false;
  ForEachNested(nest, [&](const nlattr* a) {
    switch (mnl_attr_get_type(a)) {
      case WGPEER_A_PUBLIC_KEY:
        has_key = ReadKey(a, peer.public_key);
        break;
      case WGPEER_A_PRESHARED_KEY:
        ok = ok && ReadKey(a, peer.preshared_key);
        break;
      case WGPEER_A_ENDPOINT:
        // An endpoint that cannot be read leaves the default in place and does not fail the peer.
        if (auto ep = ReadEndpoint(a)) peer.endpoint = *ep;
        break;
      case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL:
        if (mnl_attr_get_payload_len(a) == 2) peer.persistent_keepalive = std::chrono::seconds(mnl_attr_get_u16(a));
        break;
      case WGPEER_A_LAST_HANDSHAKE_TIME:
        if (mnl_attr_get_payload_len(a) == 16) {
          int64_t ts[2];
          std::memcpy(ts, mnl_attr_get_payload(a), sizeof(ts));
          // Two zeros mean that no handshake has happened yet; last_handshake then keeps its zero
          // value instead of becoming the 1970 epoch.
          if (ts[0] != 0 || ts[1] != 0) peer.last_handshake = Time::FromUnix(ts[0], static_cast<int32_t>(ts[1]));
        }
        break;
      case WGPEER_A_RX_BYTES:
        if (mnl_attr_get_payload_len(a) == 8) peer.receive_bytes = mnl_attr_get_u64(a);
        break;
      case WGPEER_A_TX_BYTES:
        if (mnl_attr_get_payload_len(a) == 8) peer.transmit_bytes = mnl_attr_get_u64(a);
        break;
      case WGPEER_A_PROTOCOL_VERSION:
        if (mnl_attr_get_payload_len(a) == 4) peer.protocol_version = static_cast<int>(mnl_attr_get_u32(a));
        break;
      case WGPEER_A_ALLOWEDIPS:
        ForEachNested(a, [&](const nlattr* ipnest) {
          if (auto p = ReadAllowedIP(ipnest)) {
            peer.allowed_ips.push_back(*p);
          } else {
            ok = false;
          }
        });
        break;
      default:
        break;
    }
  });
  return ok && has_key;
}

// Starts a message in buf and returns its header, whose nlmsg_len libmnl keeps up to date as
// attributes are added. The two headers take 16 + 4 = 20 bytes.
nlmsghdr* PutGenlHeader(uint8_t* buf, uint16_t type, uint16_t flags, uint32_t seq, uint8_t cmd, uint8_t version) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  nlh->nlmsg_seq = seq;
  auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  g->cmd = cmd;
  g->version = version;
  return nlh;
}

// Copies just the bytes in use, as counted by nlmsg_len, not the whole work buffer.
Bytes Take(const uint8_t* buf, const nlmsghdr* nlh) { return Bytes(buf, buf + nlh->nlmsg_len); }

// Builds the split messages of one configuration write.
class SetWriter {
 public:
  // max is both the size of the work buffer and the limit given to the checked put calls, so a
  // message cannot grow past it. Call Begin before adding anything.
  SetWriter(uint16_t family, uint32_t seq, std::string name, size_t max)
      : family_(family), seq_(seq), name_(std::move(name)), buf_(max) {}

  // Starts the next message under the next sequence number. It repeats the interface name because
  // the kernel handles each message on its own. False means that the name did not fit.
  bool Begin() {
    // The buffer is reused, so bytes of the previous message, keys included, are cleared first.
    std::fill(buf_.begin(), buf_.end(), 0);
    nlh_ = PutGenlHeader(buf_.data(), family_, NLM_F_REQUEST | NLM_F_ACK, seq_++, WG_CMD_SET_DEVICE, WG_GENL_VERSION);
    peers_ = nullptr;
    peers_in_msg_ = 0;
    return mnl_attr_put_strz_check(nlh_, buf_.size(), WGDEVICE_A_IFNAME, name_.c_str());
  }
  // Closes the open peer list, which fixes its length, and stores a copy of the message. Begin
  // must follow before more is added.
  void Finish() {
    if (peers_ != nullptr) mnl_attr_nest_end(nlh_, peers_);
    // The qualified name is needed because the member Take hides the free function.
    out_.push_back(wireguard::Take(buf_.data(), nlh_));
  }

  nlmsghdr* nlh() { return nlh_; }
  size_t size() const { return buf_.size(); }
  // Moves the messages out, so it is called once, after the last Finish.
  std::vector<Bytes> Take() { return std::move(out_); }

  // Opens the peer list of the current message when needed.
  bool OpenPeers() {
    // The list is opened on demand, so a message without peers carries no peer list. One list
    // serves the peers of a message until Begin resets the pointer.
    if (peers_ != nullptr) return true;
    peers_ = mnl_attr_nest_start_check(nlh_, buf_.size(), WGDEVICE_A_PEERS);
    return peers_ != nullptr;
  }
  // True while the current message holds no finished peer; EncodeSetDevice then treats a peer that
  // does not fit as a final failure.
  bool fresh() const { return peers_in_msg_ == 0; }
  void CountPeer() { ++peers_in_msg_; }

 private:
  uint16_t family_;
  // The number for the next Begin, not that of the message being built.
  uint32_t seq_;
  std::string name_;
  Bytes buf_;
  nlmsghdr* nlh_ = nullptr;
  // Points into buf_ at the open peer list; null when the current message has none.
  nlattr* peers_ = nullptr;
  int peers_in_msg_ = 0;
  std::vector<Bytes> out_;
};

// The address length tells the kernel the family too, so the matching structure is sent: 16 bytes
// for IPv4, 28 for IPv6. Port and address are in network byte order.
bool PutEndpoint(nlmsghdr* nlh, size_t size, const AddrPort& ep) {
  if (ep.addr().Is4()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ep.port());
    sa.sin_addr.s_addr = htonl(ep.addr().V4Uint());
    return mnl_attr_put_check(nlh, size, WGPEER_A_ENDPOINT, sizeof(sa), &sa);
  }
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(ep.port());
  const IPAddr ip = ep.addr();
  std::memcpy(&sa.sin6_addr, ip.bytes().data(), 16);
  return mnl_attr_put_check(nlh, size, WGPEER_A_ENDPOINT, sizeof(sa), &sa);
}

// Adds the whole entry or nothing. An IPv4 entry takes 4 bytes of nest header and three attributes
// of 8, 28 in all; an IPv6 one takes 40.
bool PutAllowedIP(nlmsghdr* nlh, size_t size, const IPPrefix& p) {
  nlattr* nest = mnl_attr_nest_start_check(nlh, size, 0);
  if (nest == nullptr) return false;
  const IPAddr ip = p.addr();
  bool v4 = ip.Is4();
  bool ok = mnl_attr_put_u16_check(nlh, size, WGALLOWEDIP_A_FAMILY, v4 ? AF_INET : AF_INET6) &&
            mnl_attr_put_check(nlh, size, WGALLOWEDIP_A_IPADDR, v4 ? 4 : 16, ip.bytes().data()) &&
            mnl_attr_put_u8_check(nlh, size, WGALLOWEDIP_A_CIDR_MASK, static_cast<uint8_t>(p.bits()));
  if (!ok) {
    // Cancelling sets the message length back to where the nest began, so no half-written entry is
    // sent.
    mnl_attr_nest_cancel(nlh, nest);
    return false;
  }
  mnl_attr_nest_end(nlh, nest);
  return true;
}

// Adds peer `p` from allowed IP `from` on; returns the index of the first
// allowed IP that did not fit (allowed_ips.size() when all did), or -1 when
// not even the peer's key fitted.
long PutPeer(SetWriter& w, const PeerConfig& p, size_t from) {
  nlmsghdr* nlh = w.nlh();
  size_t size = w.size();
  if (!w.OpenPeers()) return -1;
  nlattr* nest = mnl_attr_nest_start_check(nlh, size, 0);
  if (nest == nullptr) return -1;
  bool ok = mnl_attr_put_check(nlh, size, WGPEER_A_PUBLIC_KEY, Key::kLen, p.public_key.bytes().data());
  // Flags and settings go out with the first part alone. Repeating the replace flag in a later
  // part would drop the allowed IPs that earlier parts had added.
  if (ok && from == 0) {
    uint32_t flags = (p.remove ? WGPEER_F_REMOVE_ME : 0) | (p.update_only ? WGPEER_F_UPDATE_ONLY : 0) |
                     (p.replace_allowed_ips ? WGPEER_F_REPLACE_ALLOWEDIPS : 0);
    if (flags != 0) ok = mnl_attr_put_u32_check(nlh, size, WGPEER_A_FLAGS, flags);
    if (ok && !p.remove && p.preshared_key) {
      ok = mnl_attr_put_check(nlh, size, WGPEER_A_PRESHARED_KEY, Key::kLen, p.preshared_key->bytes().data());
    }
    if (ok && !p.remove && p.endpoint) ok = PutEndpoint(nlh, size, *p.endpoint);
    if (ok && !p.remove && p.persistent_keepalive) {
      ok = mnl_attr_put_u16_check(nlh, size, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
                                  static_cast<uint16_t>(p.persistent_keepalive->count()));
    }
  }
  if (!ok) {
    // The peer is taken out again whole, so the caller can close this message and retry in the
    // next one.
    mnl_attr_nest_cancel(nlh, nest);
    return -1;
  }
  size_t next = from;
  // Adds allowed IPs until one does not fit. With 5 of them, from = 2 and room for two more, next
  // ends at 4 and the caller goes on from there.
  if (!p.remove && from < p.allowed_ips.size()) {
    nlattr* ips = mnl_attr_nest_start_check(nlh, size, WGPEER_A_ALLOWEDIPS);
    if (ips != nullptr) {
      while (next < p.allowed_ips.size() && PutAllowedIP(nlh, size, p.allowed_ips[next])) ++next;
      if (next == from) {
        mnl_attr_nest_cancel(nlh, ips);
      } else {
        mnl_attr_nest_end(nlh, ips);
      }
    }
    // A continued peer that carries no allowed IP here is of no use.
    if (next == from && from > 0) {
      mnl_attr_nest_cancel(nlh, nest);
      return -1;
    }
  }
  mnl_attr_nest_end(nlh, nest);
  w.CountPeer();
  // A removed peer sends no allowed IPs, so it reports the full count and the caller sees it as
  // finished.
  return p.remove ? static_cast<long>(p.allowed_ips.size()) : static_cast<long>(next);
}

}  // namespace

// The family id is assigned by the kernel at run time, so it is asked for by name from the
// controller, whose own id is fixed. The small message fits the 256 bytes without checks.
Bytes EncodeGetFamily(uint32_t seq) {
  uint8_t buf[256] = {};
  nlmsghdr* nlh = PutGenlHeader(buf, GENL_ID_CTRL, NLM_F_REQUEST, seq, CTRL_CMD_GETFAMILY, 1);
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
  return Take(buf, nlh);
}

Result<uint16_t> DecodeFamilyReply(const Bytes& buf, uint32_t seq) {
  // -1 marks that no id has been seen, as 0 to 65535 are possible attribute values.
  int id = -1;
  int err = 0;
  auto st = ForEachMessage(buf, [&](const nlmsghdr* nlh) -> Status {
    if (nlh->nlmsg_seq != seq) return {};
    if (nlh->nlmsg_type == NLMSG_ERROR) {
      err = MessageErrno(nlh);
      return {};
    }
    if (nlh->nlmsg_type != GENL_ID_CTRL) return {};
    ForEachAttr(nlh, sizeof(genlmsghdr), [&](const nlattr* a) {
      if (mnl_attr_get_type(a) == CTRL_ATTR_FAMILY_ID && mnl_attr_get_payload_len(a) == 2) id = mnl_attr_get_u16(a);
    });
    return {};
  });
  if (!st) return Fail(st.error());
  // An id wins over an error noted in the same buffer.
  if (id >= 0) return static_cast<uint16_t>(id);
  // ENOENT is the controller's answer for an unknown family. It gets the fixed text so that
  // callers can recognize it; other errors keep their errno.
  if (err == ENOENT) return Fail(std::string(kFamilyNotFound));
  if (err != 0) return Fail(Wrap("wireguard: resolve generic netlink family", ErrnoError(err)));
  return Fail("wireguard: resolve generic netlink family: no family id in reply");
}

Bytes EncodeGetDevice(uint16_t family, uint32_t seq, std::string_view name) {
  uint8_t buf[256] = {};
  nlmsghdr* nlh = PutGenlHeader(buf, family, NLM_F_REQUEST | NLM_F_DUMP, seq, WG_CMD_GET_DEVICE,
                                WG_GENL_VERSION);
  // An interface name has at most 15 characters besides its final NUL.
  std::string n(name.substr(0, 15));
  mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, n.c_str());
  return Take(buf, nlh);
}

Result<Device> DecodeGetDevice(const std::vector<Bytes>& bufs, uint32_t seq) {
  Device dev;
  dev.type = "kernel";
  // done records that NLMSG_DONE was seen, since without it the peer list may be incomplete. bad
  // collects attribute errors, which the callbacks cannot return.
  bool done = false;
  bool bad = false;
  for (const auto& buf : bufs) {
    auto st = ForEachMessage(buf, [&](const nlmsghdr* nlh) -> Status {
      // Skips answers to other requests and whatever follows the end of this dump.
      if (done || nlh->nlmsg_seq != seq) return {};
      if (nlh->nlmsg_type == NLMSG_ERROR) {
        int e = MessageErrno(nlh);
        if (e == 0) return {};
        return Fail(Wrap("wireguard: get device", ErrnoError(e)));
      }
      if (nlh->nlmsg_type == NLMSG_DONE) {
        done = true;
        if (int e = DoneErrno(nlh); e != 0) return Fail(Wrap("wireguard: get device", ErrnoError(e)));
        return {};
      }
      if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(genlmsghdr))) return Fail("wireguard: short message");
      ForEachAttr(nlh, sizeof(genlmsghdr), [&](const nlattr* a) {
        switch (mnl_attr_get_type(a)) {
          case WGDEVICE_A_IFNAME:
            // The check for a final NUL comes first because mnl_attr_get_str gives a plain C
            // string.
            if (mnl_attr_validate(a, MNL_TYPE_NUL_STRING) >= 0) dev.name = mnl_attr_get_str(a);
            break;
          case WGDEVICE_A_PRIVATE_KEY:
            // A malformed key fails the whole read, while a port or mark of the wrong size is
            // ignored and keeps its default.
            bad = bad || !ReadKey(a, dev.private_key);
            break;
          case WGDEVICE_A_PUBLIC_KEY:
            bad = bad || !ReadKey(a, dev.public_key);
            break;
          case WGDEVICE_A_LISTEN_PORT:
            if (mnl_attr_get_payload_len(a) == 2) dev.listen_port = mnl_attr_get_u16(a);
            break;
          case WGDEVICE_A_FWMARK:
            if (mnl_attr_get_payload_len(a) == 4) dev.firewall_mark = mnl_attr_get_u32(a);
            break;
          case WGDEVICE_A_PEERS:
            ForEachNested(a, [&](const nlattr* pn) {
              DevicePeer peer;
              if (!ReadPeer(pn, peer)) {
                bad = true;
                return;
              }
              // A peer continued from the previous message: only more
              // allowed IPs.
              if (!dev.peers.empty() && dev.peers.back().public_key == peer.public_key) {
                auto& ips = dev.peers.back().allowed_ips;
                ips.insert(ips.end(), peer.allowed_ips.begin(), peer.allowed_ips.end());
                return;
              }
              dev.peers.push_back(std::move(peer));
            });
            break;
          default:
            break;
        }
      });
      return {};
    });
    if (!st) return Fail(st.error());
  }
  // Reported after the walk, so an error sent by the kernel takes precedence over a malformed
  // attribute.
  if (bad) return Fail("wireguard: get device: malformed reply");
  if (!done) return Fail("wireguard: get device: reply ended early");
  return dev;
}

Result<std::vector<Bytes>> EncodeSetDevice(uint16_t family, uint32_t first_seq, std::string_view name,
                                           const DeviceConfig& cfg, size_t max_size) {
  // Checked before anything is encoded, as the casts to 16 bits below do not check the range
  // themselves.
  if (auto st = ValidateConfig(cfg); !st) return Fail(st.error());
  auto canon = hostnet::CanonicalIfaceName(name);
  if (!canon) return Fail(canon.error());
  const Error too_small("wireguard: configuration does not fit a netlink message");
  SetWriter w(family, first_seq, *canon, max_size);
  if (!w.Begin()) return Fail(too_small);
  nlmsghdr* nlh = w.nlh();
  size_t size = w.size();
  bool ok = true;
  if (cfg.private_key) ok = ok && mnl_attr_put_check(nlh, size, WGDEVICE_A_PRIVATE_KEY, Key::kLen, cfg.private_key->bytes().data());
  if (cfg.listen_port) ok = ok && mnl_attr_put_u16_check(nlh, size, WGDEVICE_A_LISTEN_PORT, static_cast<uint16_t>(*cfg.listen_port));
  if (cfg.firewall_mark) ok = ok && mnl_attr_put_u32_check(nlh, size, WGDEVICE_A_FWMARK, *cfg.firewall_mark);
  // Goes into the first message alone; in a later one it would remove the peers that earlier
  // messages had just added.
  if (cfg.replace_peers) ok = ok && mnl_attr_put_u32_check(nlh, size, WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS);
  if (!ok) return Fail(too_small);
  for (size_t i = 0; i < cfg.peers.size();) {
    const PeerConfig& p = cfg.peers[i];
    size_t from = 0;
    for (;;) {
      long next = PutPeer(w, p, from);
      // The peer did not fit. If the message already holds others, it is closed and the same peer
      // is tried again from the same allowed IP in a new one.
      if (next < 0) {
        if (w.fresh()) return Fail(too_small);
        w.Finish();
        if (!w.Begin()) return Fail(too_small);
        continue;
      }
      // Some allowed IPs are left over, so the message is closed and the peer goes on from index
      // next in a new one.
      if (static_cast<size_t>(next) >= p.allowed_ips.size() || p.remove) break;
      from = static_cast<size_t>(next);
      w.Finish();
      if (!w.Begin()) return Fail(too_small);
    }
    ++i;
  }
  // Runs for an empty peer list too, so a configuration without peers still yields one message.
  w.Finish();
  return w.Take();
}

namespace {

// One netlink socket for one operation, closed on every path.
class GenlSocket {
 public:
  ~GenlSocket() {
    if (nl_ != nullptr) mnl_socket_close(nl_);
  }
  // Must succeed before Send or Receive. If bind fails, nl_ is already set and the destructor
  // closes it.
  Status Open() {
    nl_ = mnl_socket_open2(NETLINK_GENERIC, SOCK_CLOEXEC);
    if (nl_ == nullptr) return Fail(Wrap("wireguard: netlink socket", ErrnoError(errno)));
    // Limits each send and each receive to five seconds, so a missing reply ends in an error
    // instead of blocking the caller for good.
    timeval tv{5, 0};
    setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) return Fail(Wrap("wireguard: netlink bind", ErrnoError(errno)));
    return {};
  }
  Status Send(const Bytes& msg) {
    if (mnl_socket_sendto(nl_, msg.data(), msg.size()) < 0) return Fail(Wrap("wireguard: netlink send", ErrnoError(errno)));
    return {};
  }
  // Returns one datagram, which may hold several messages, cut to the length received.
  Result<Bytes> Receive() {
    Bytes buf(kRecvSize);
    ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
    if (n < 0) return Fail(Wrap("wireguard: netlink receive", ErrnoError(errno)));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  Result<uint16_t> ResolveFamily(uint32_t seq) {
    if (auto st = Send(EncodeGetFamily(seq)); !st) return Fail(st.error());
    // The family's description, or one error.
    auto buf = Receive();
    if (!buf) return Fail(buf.error());
    return DecodeFamilyReply(*buf, seq);
  }

 private:
  mnl_socket* nl_ = nullptr;
};

uint32_t NextSeq() {
  // Seeded from the clock on first use and atomic, so concurrent operations draw different
  // numbers.
  static std::atomic<uint32_t> seq{static_cast<uint32_t>(time(nullptr))};
  // Leaves a block of 64 numbers: the first is for the family lookup, the following ones for the
  // requests of the operation.
  return seq.fetch_add(64);
}

}  // namespace

Result<Device> KernelClient::GetDevice(std::string_view name) {
  auto canon = hostnet::CanonicalIfaceName(name);
  if (!canon) return Fail(canon.error());
  GenlSocket sock;
  if (auto st = sock.Open(); !st) return Fail(st.error());
  uint32_t seq = NextSeq();
  auto family = sock.ResolveFamily(seq);
  if (!family) return Fail(family.error());
  ++seq;
  if (auto st = sock.Send(EncodeGetDevice(*family, seq, *canon)); !st) return Fail(st.error());
  // A dump may span many datagrams. They are kept until its end is seen and then decoded together,
  // because a peer can continue from one into the next.
  std::vector<Bytes> bufs;
  for (;;) {
    auto buf = sock.Receive();
    if (!buf) return Fail(buf.error());
    // This walk just looks for the end of the dump. Its result is dropped because DecodeGetDevice
    // walks the same buffers again and reports a truncated one.
    bool end = false;
    (void)ForEachMessage(*buf, [&](const nlmsghdr* nlh) -> Status {
      if (nlh->nlmsg_seq == seq && (nlh->nlmsg_type == NLMSG_DONE || (nlh->nlmsg_type == NLMSG_ERROR && MessageErrno(nlh) != 0))) {
        end = true;
      }
      return {};
    });
    bufs.push_back(std::move(*buf));
    if (end) break;
  }
  auto dev = DecodeGetDevice(bufs, seq);
  if (!dev) return Fail(Wrap(fmt::format("device {}", *canon), dev.error()));
  return dev;
}

Status KernelClient::ConfigureDevice(std::string_view name, const DeviceConfig& cfg) {
  GenlSocket sock;
  if (auto st = sock.Open(); !st) return st;
  uint32_t seq = NextSeq();
  auto family = sock.ResolveFamily(seq);
  if (!family) return Fail(family.error());
  // The lookup used seq, so the messages are numbered from seq + 1. The name and the configuration
  // are checked in this call, before any of it is sent.
  auto msgs = EncodeSetDevice(*family, seq + 1, name, cfg);
  if (!msgs) return Fail(msgs.error());
  for (size_t i = 0; i < msgs->size(); ++i) {
    if (auto st = sock.Send((*msgs)[i]); !st) return st;
    // Message i carries seq + 1 + i: with seq = 100 the third message waits for 103.
    const uint32_t want = seq + 1 + static_cast<uint32_t>(i);
    bool acked = false;
    // Receives until the matching answer arrives; others are skipped. The next message waits for
    // it because a continued peer builds on what was sent before.
    while (!acked) {
      auto buf = sock.Receive();
      if (!buf) return Fail(buf.error());
      int err = 0;
      auto st = ForEachMessage(*buf, [&](const nlmsghdr* nlh) -> Status {
        if (nlh->nlmsg_seq == want && nlh->nlmsg_type == NLMSG_ERROR) {
          acked = true;
          err = MessageErrno(nlh);
        }
        return {};
      });
      if (!st) return st;
      // Stops at the first refusal. Messages acknowledged before it are not undone.
      if (err != 0) return Fail(Wrap(fmt::format("wireguard: set device {}", std::string(name)), ErrnoError(err)));
    }
  }
  return {};
}

}  // namespace palvenor::wireguard
