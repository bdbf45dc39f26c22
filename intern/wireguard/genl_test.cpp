// The generic netlink client's bytes, checked against fixtures built by a
// small independent encoder in this file (not the library under test).
#include "intern/wireguard/genl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace palvenor::wireguard {
namespace {

// ---- a tiny netlink encoder for fixtures ----

void Append(Bytes& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}
// Netlink aligns attributes to 4 bytes, so zeros are added up to the next multiple.
void Pad(Bytes& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}
// Builds one attribute: length, type, payload, padding.
Bytes Attr(uint16_t type, const Bytes& payload) {
  Bytes out;
  // The length counts the 4-byte header and the payload but not the padding: "wireguard" with its
  // NUL is 10 bytes, so the length is 14 while the attribute takes 16.
  uint16_t len = static_cast<uint16_t>(4 + payload.size());
  Append(out, &len, 2);
  Append(out, &type, 2);
  out.insert(out.end(), payload.begin(), payload.end());
  Pad(out);
  return out;
}
// The children are already padded, so joining them gives a valid payload.
Bytes Nest(uint16_t type, const std::vector<Bytes>& children) {
  Bytes payload;
  for (const auto& c : children) payload.insert(payload.end(), c.begin(), c.end());
  // Sets the nested flag as libmnl does when it opens a nest; the byte comparisons with encoded
  // messages depend on it.
  return Attr(type | NLA_F_NESTED, payload);
}
template <typename T>
Bytes Int(T v) {
  Bytes out;
  // Copies the value in host byte order, which netlink uses for its plain integers.
  Append(out, &v, sizeof(v));
  return out;
}
Bytes Str(const std::string& s) {
  Bytes out(s.begin(), s.end());
  // Name attributes include the final NUL in their payload.
  out.push_back(0);
  return out;
}
Bytes KeyBytes(const Key& k) { return Bytes(k.bytes().begin(), k.bytes().end()); }
// Builds a whole generic netlink message. The attributes must already be padded, since they are
// joined as they are.
Bytes Msg(uint16_t type, uint16_t flags, uint32_t seq, uint8_t cmd, const std::vector<Bytes>& attrs) {
  Bytes body;
  body.push_back(cmd);
  // The family version, followed by the two reserved bytes that complete the 4-byte generic
  // header.
  body.push_back(1);
  body.push_back(0);
  body.push_back(0);
  for (const auto& a : attrs) body.insert(body.end(), a.begin(), a.end());
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(sizeof(h) + body.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  h.nlmsg_seq = seq;
  Bytes out;
  Append(out, &h, sizeof(h));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
// Builds an NLMSG_ERROR or NLMSG_DONE message. The code is passed as the kernel sends it, a
// negative errno or 0.
Bytes Control(uint16_t type, uint32_t seq, int code) {
  nlmsghdr h{};
  Bytes payload = Int<int>(code);
  // An error message also has room for the header of the request it answers. Without these zeros
  // MessageErrno would find it too short and give EBADMSG.
  if (type == NLMSG_ERROR) payload.resize(sizeof(nlmsgerr), 0);
  h.nlmsg_len = static_cast<uint32_t>(sizeof(h) + payload.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = NLM_F_MULTI;
  h.nlmsg_seq = seq;
  Bytes out;
  Append(out, &h, sizeof(h));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
// Writes family, address and mask in the order used by PutAllowedIP, so it serves both as decoder
// input and for comparing encoded bytes.
Bytes AllowedIP(const std::string& prefix) {
  auto p = *IPPrefix::Parse(prefix);
  const IPAddr ip = p.addr();
  const auto& raw = ip.bytes();
  bool v4 = ip.Is4();
  return Nest(0, {Attr(WGALLOWEDIP_A_FAMILY, Int<uint16_t>(v4 ? AF_INET : AF_INET6)),
                  Attr(WGALLOWEDIP_A_IPADDR, Bytes(raw.begin(), raw.begin() + (v4 ? 4 : 16))),
                  Attr(WGALLOWEDIP_A_CIDR_MASK, Int<uint8_t>(static_cast<uint8_t>(p.bits())))});
}
// Lets inet_pton place the address in network byte order, apart from the conversions in the code
// under test.
Bytes Endpoint4(const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  Bytes out;
  Append(out, &sa, sizeof(sa));
  return out;
}
Bytes Endpoint6(const std::string& ip, uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  inet_pton(AF_INET6, ip.c_str(), &sa.sin6_addr);
  Bytes out;
  Append(out, &sa, sizeof(sa));
  return out;
}
// Joins messages into one buffer, as when a single receive returns several.
Bytes Cat(std::vector<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- a tiny parser to look into encoded messages ----

struct A {
  // Holds the type without its flag bits, as ParseAttrs masks them off.
  uint16_t type;
  Bytes payload;
};
// Splits a run of attributes into a list. Nested payloads are not opened, so callers parse each
// level again.
std::vector<A> ParseAttrs(const uint8_t* p, size_t n) {
  std::vector<A> out;
  size_t off = 0;
  // Needs room for a whole attribute header before it reads one.
  while (off + 4 <= n) {
    uint16_t len, type;
    std::memcpy(&len, p + off, 2);
    std::memcpy(&type, p + off + 2, 2);
    EXPECT_GE(len, 4);
    EXPECT_LE(off + len, n);
    // The expectations above record the failure but do not stop the function, so this keeps it
    // from reading past the end or looping on a length of 0.
    if (len < 4 || off + len > n) break;
    out.push_back({static_cast<uint16_t>(type & NLA_TYPE_MASK), Bytes(p + off + 4, p + off + len)});
    // Rounds up to the next multiple of 4: a length of 14 moves on by 16. Sizes that are already
    // aligned stay as they are.
    off += (len + 3u) & ~3u;
  }
  return out;
}
std::vector<A> ParseAttrs(const Bytes& b) { return ParseAttrs(b.data(), b.size()); }
// Returns the first match, or null when there is none. The pointer goes into attrs, so the list
// must outlive it.
const A* Find(const std::vector<A>& attrs, uint16_t type) {
  for (const auto& a : attrs) {
    if (a.type == type) return &a;
  }
  return nullptr;
}
// The attributes of a generic netlink message after its headers.
std::vector<A> MessageAttrs(const Bytes& msg) {
  // 16 bytes of netlink header and 4 of generic header come before the first attribute.
  size_t off = sizeof(nlmsghdr) + sizeof(genlmsghdr);
  return ParseAttrs(msg.data() + off, msg.size() - off);
}

// Makes a recognizable key by repeating one hex digit: K('a') is 32 bytes of 0xaa.
Key K(char c) { return *Key::FromHex(std::string(64, c)); }

// Written out byte by byte for a little-endian host. The total of 36 is 20 bytes of headers and a
// 16-byte name attribute.
TEST(GenlTest, GetFamilyRequestBytes) {
  const Bytes want = {
      0x24, 0x00, 0x00, 0x00,  // length 36
      0x10, 0x00,              // GENL_ID_CTRL
      0x01, 0x00,              // NLM_F_REQUEST
      0x07, 0x00, 0x00, 0x00,  // seq 7
      0x00, 0x00, 0x00, 0x00,  // port id
      0x03, 0x01, 0x00, 0x00,  // CTRL_CMD_GETFAMILY, version 1
      0x0e, 0x00, 0x02, 0x00,  // CTRL_ATTR_FAMILY_NAME, 14 bytes
      'w', 'i', 'r', 'e', 'g', 'u', 'a', 'r', 'd', 0x00, 0x00, 0x00,
  };
  EXPECT_EQ(EncodeGetFamily(7), want);
}

// Covers the three outcomes of the lookup: an id, the fixed text for an unknown family, and
// another error that keeps its errno.
TEST(GenlTest, FamilyReply) {
  Bytes reply = Msg(GENL_ID_CTRL, 0, 9, CTRL_CMD_NEWFAMILY,
                    {Attr(CTRL_ATTR_FAMILY_NAME, Str("wireguard")), Attr(CTRL_ATTR_FAMILY_ID, Int<uint16_t>(0x1d))});
  auto id = DecodeFamilyReply(reply, 9);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, 0x1d);
  // A reply to another request is not ours.
  EXPECT_FALSE(DecodeFamilyReply(reply, 10));

  // ENOENT must give exactly this text, without a prefix, because it is compared as a whole.
  auto missing = DecodeFamilyReply(Control(NLMSG_ERROR, 9, -ENOENT), 9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), kFamilyNotFound);
  auto denied = DecodeFamilyReply(Control(NLMSG_ERROR, 9, -EPERM), 9);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().IsErrno(EPERM));
}

// The request must be a dump under the resolved family id, with the interface name as its one
// attribute.
TEST(GenlTest, GetDeviceRequestBytes) {
  EXPECT_EQ(EncodeGetDevice(0x1d, 3, "pwg0"),
            Msg(0x1d, NLM_F_REQUEST | NLM_F_DUMP, 3, WG_CMD_GET_DEVICE, {Attr(WGDEVICE_A_IFNAME, Str("pwg0"))}));
}

// Reads a dump that splits peer b over two messages, and checks that its allowed IPs are joined in
// order while peers a and c stay separate.
TEST(GenlTest, DecodeSplitDump) {
  const uint32_t seq = 41;
  const uint16_t fam = 0x1d;
  auto priv = *Key::FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // Seconds and nanoseconds, 16 bytes together; they come back below as one nanosecond count
  // ending in 5.
  int64_t hs[2] = {1700000000, 5};
  Bytes hs_bytes;
  Append(hs_bytes, hs, sizeof(hs));
  // Peer a sets the optional fields so that each can be checked; peer b leaves most of them out to
  // show the defaults.
  Bytes first = Msg(fam, NLM_F_MULTI, seq, WG_CMD_GET_DEVICE,
                    {Attr(WGDEVICE_A_IFINDEX, Int<uint32_t>(4)), Attr(WGDEVICE_A_IFNAME, Str("pwg0")),
                     Attr(WGDEVICE_A_PRIVATE_KEY, KeyBytes(priv)), Attr(WGDEVICE_A_PUBLIC_KEY, KeyBytes(*priv.PublicKey())),
                     Attr(WGDEVICE_A_LISTEN_PORT, Int<uint16_t>(51820)), Attr(WGDEVICE_A_FWMARK, Int<uint32_t>(0)),
                     Nest(WGDEVICE_A_PEERS,
                          {Nest(0, {Attr(WGPEER_A_PUBLIC_KEY, KeyBytes(K('a'))),
                                    Attr(WGPEER_A_PRESHARED_KEY, KeyBytes(K('2'))),
                                    Attr(WGPEER_A_ENDPOINT, Endpoint4("198.51.100.7", 51820)),
                                    Attr(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, Int<uint16_t>(25)),
                                    Attr(WGPEER_A_LAST_HANDSHAKE_TIME, hs_bytes),
                                    Attr(WGPEER_A_RX_BYTES, Int<uint64_t>(200)), Attr(WGPEER_A_TX_BYTES, Int<uint64_t>(100)),
                                    Attr(WGPEER_A_PROTOCOL_VERSION, Int<uint32_t>(1)),
                                    Nest(WGPEER_A_ALLOWEDIPS, {AllowedIP("10.8.0.2/32"), AllowedIP("fd00::/64")})}),
                           Nest(0, {Attr(WGPEER_A_PUBLIC_KEY, KeyBytes(K('b'))),
                                    Attr(WGPEER_A_ENDPOINT, Endpoint6("2001:db8::1", 5000)),
                                    Nest(WGPEER_A_ALLOWEDIPS, {AllowedIP("10.8.0.3/32")})})})});
  // The second message continues peer b's allowed IPs, then peer c.
  Bytes second = Msg(fam, NLM_F_MULTI, seq, WG_CMD_GET_DEVICE,
                     {Attr(WGDEVICE_A_IFNAME, Str("pwg0")),
                      Nest(WGDEVICE_A_PEERS,
                           {Nest(0, {Attr(WGPEER_A_PUBLIC_KEY, KeyBytes(K('b'))),
                                     Nest(WGPEER_A_ALLOWEDIPS, {AllowedIP("10.20.0.0/16"), AllowedIP("10.21.0.0/16")})}),
                            Nest(0, {Attr(WGPEER_A_PUBLIC_KEY, KeyBytes(K('c')))})})});
  // Two messages in one receive buffer, the end in another.
  std::vector<Bytes> bufs = {Cat({first, second}), Control(NLMSG_DONE, seq, 0)};
  auto dev = DecodeGetDevice(bufs, seq);
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_EQ(dev->name, "pwg0");
  EXPECT_EQ(dev->type, "kernel");
  EXPECT_EQ(dev->private_key, priv);
  EXPECT_EQ(dev->public_key.Hex(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(dev->listen_port, 51820);
  // The dump holds four peer entries, but b appears twice in a row and is merged, which leaves
  // three.
  ASSERT_EQ(dev->peers.size(), 3u);
  const auto& a = dev->peers[0];
  EXPECT_EQ(a.public_key, K('a'));
  EXPECT_EQ(a.preshared_key, K('2'));
  EXPECT_EQ(a.endpoint.String(), "198.51.100.7:51820");
  EXPECT_EQ(a.persistent_keepalive, std::chrono::seconds(25));
  EXPECT_EQ(a.last_handshake.UnixNanos(), 1700000000'000000005);
  EXPECT_EQ(a.receive_bytes, 200u);
  EXPECT_EQ(a.transmit_bytes, 100u);
  EXPECT_EQ(a.protocol_version, 1);
  ASSERT_EQ(a.allowed_ips.size(), 2u);
  EXPECT_EQ(a.allowed_ips[1].String(), "fd00::/64");
  const auto& b = dev->peers[1];
  EXPECT_EQ(b.endpoint.String(), "[2001:db8::1]:5000");
  // One allowed IP from the first message and two from the second, in the order sent.
  ASSERT_EQ(b.allowed_ips.size(), 3u);
  EXPECT_EQ(b.allowed_ips[0].String(), "10.8.0.3/32");
  EXPECT_EQ(b.allowed_ips[2].String(), "10.21.0.0/16");
  // No handshake attribute was sent for b, so the time stays at its zero value.
  EXPECT_TRUE(b.last_handshake.IsZero());
  EXPECT_EQ(dev->peers[2].public_key, K('c'));
  EXPECT_TRUE(dev->peers[2].allowed_ips.empty());
}

// Feeds the decoder replies that must fail, and checks that the kernel's errno survives the
// wrapping.
TEST(GenlTest, DecodeErrors) {
  const uint32_t seq = 5;
  Bytes one = Msg(0x1d, NLM_F_MULTI, seq, WG_CMD_GET_DEVICE, {Attr(WGDEVICE_A_IFNAME, Str("pwg0"))});
  // The kernel's error can come in the end marker of the dump as well as in an error message, the
  // case after this one.
  auto no_dev = DecodeGetDevice({Control(NLMSG_DONE, seq, -ENODEV)}, seq);
  ASSERT_FALSE(no_dev);
  EXPECT_TRUE(no_dev.error().IsErrno(ENODEV)) << no_dev.error().text();
  auto err = DecodeGetDevice({Control(NLMSG_ERROR, seq, -EOPNOTSUPP)}, seq);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().IsErrno(EOPNOTSUPP));
  EXPECT_FALSE(DecodeGetDevice({one}, seq)) << "no NLMSG_DONE";
  // The header still says 32 bytes while 29 are left, so the walk stops with bytes over and
  // reports truncation, even though an end marker follows in the next buffer.
  Bytes cut(one.begin(), one.end() - 3);
  EXPECT_FALSE(DecodeGetDevice({cut, Control(NLMSG_DONE, seq, 0)}, seq)) << "truncated";
  // A public key one byte short of 32 must fail the read instead of giving a peer without a key.
  Bytes bad_key = Msg(0x1d, NLM_F_MULTI, seq, WG_CMD_GET_DEVICE,
                      {Nest(WGDEVICE_A_PEERS, {Nest(0, {Attr(WGPEER_A_PUBLIC_KEY, Bytes(31, 1))})})});
  EXPECT_FALSE(DecodeGetDevice({bad_key, Control(NLMSG_DONE, seq, 0)}, seq));
}

// Compares a small write byte by byte, so it also pins the order of the attributes. A change of
// order in the encoder has to be made here too.
TEST(GenlTest, SetDeviceOneMessageBytes) {
  DeviceConfig cfg;
  cfg.private_key = K('1');
  cfg.listen_port = 51820;
  cfg.replace_peers = true;
  PeerConfig a;
  a.public_key = K('a');
  a.update_only = true;
  a.replace_allowed_ips = true;
  a.endpoint = *AddrPort::Parse("198.51.100.7:51820");
  a.persistent_keepalive = std::chrono::seconds(25);
  a.allowed_ips = {*IPPrefix::Parse("10.8.0.2/32")};
  // A removal carries just the key and the remove flag, as the expected bytes below show.
  PeerConfig b;
  b.public_key = K('b');
  b.remove = true;
  cfg.peers = {a, b};
  auto msgs = EncodeSetDevice(0x1d, 100, "pwg0", cfg);
  ASSERT_TRUE(msgs) << msgs.error().text();
  ASSERT_EQ(msgs->size(), 1u);
  Bytes want = Msg(
      0x1d, NLM_F_REQUEST | NLM_F_ACK, 100, WG_CMD_SET_DEVICE,
      {Attr(WGDEVICE_A_IFNAME, Str("pwg0")), Attr(WGDEVICE_A_PRIVATE_KEY, KeyBytes(K('1'))),
       Attr(WGDEVICE_A_LISTEN_PORT, Int<uint16_t>(51820)), Attr(WGDEVICE_A_FLAGS, Int<uint32_t>(WGDEVICE_F_REPLACE_PEERS)),
       Nest(WGDEVICE_A_PEERS,
            {Nest(0, {Attr(WGPEER_A_PUBLIC_KEY, KeyBytes(K('a'))),
                      Attr(WGPEER_A_FLAGS, Int<uint32_t>(WGPEER_F_UPDATE_ONLY | WGPEER_F_REPLACE_ALLOWEDIPS)),
                      Attr(WGPEER_A_ENDPOINT, Endpoint4("198.51.100.7", 51820)),
                      Attr(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, Int<uint16_t>(25)),
                      Nest(WGPEER_A_ALLOWEDIPS, {AllowedIP("10.8.0.2/32")})}),
             Nest(0, {Attr(WGPEER_A_PUBLIC_KEY, KeyBytes(K('b'))), Attr(WGPEER_A_FLAGS, Int<uint32_t>(WGPEER_F_REMOVE_ME))})})});
  EXPECT_EQ((*msgs)[0], want);
}

// Forces a split with a small size limit, then reads the messages back and compares the rebuilt
// peers with the configuration.
TEST(GenlTest, SetDeviceSplitsLargeWrites) {
  DeviceConfig cfg;
  cfg.private_key = K('1');
  cfg.replace_peers = true;
  std::vector<std::string> want_ips;
  for (char c : {'a', 'b', 'c', 'd'}) {
    PeerConfig p;
    p.public_key = K(c);
    p.replace_allowed_ips = true;
    p.persistent_keepalive = std::chrono::seconds(25);
    int n = c == 'b' ? 40 : 3;  // peer b needs several messages on its own
    for (int i = 0; i < n; ++i) {
      // The second number identifies the peer and the third the position, so an entry that is
      // lost, repeated or moved shows up in the comparison.
      std::string ip = fmt::format("10.{}.{}.0/24", c - 'a', i);
      p.allowed_ips.push_back(*IPPrefix::Parse(ip));
    }
    cfg.peers.push_back(p);
  }
  // Peer b has 40 entries of 28 bytes, 1120 in all, so it cannot fit one message. One that starts
  // by continuing it uses 80 bytes before the entries, which leaves room for 11.
  const size_t limit = 400;
  auto msgs = EncodeSetDevice(0x1d, 10, "pwg0", cfg, limit);
  ASSERT_TRUE(msgs) << msgs.error().text();
  ASSERT_GT(msgs->size(), 3u);

  // Walk the messages as the kernel would and rebuild the peer list.
  std::vector<std::pair<Key, std::vector<std::string>>> peers;
  // The messages are read in sending order, as a continued peer is recognized by the one before
  // it.
  for (size_t m = 0; m < msgs->size(); ++m) {
    const Bytes& msg = (*msgs)[m];
    EXPECT_LE(msg.size(), limit);
    nlmsghdr h;
    std::memcpy(&h, msg.data(), sizeof(h));
    EXPECT_EQ(h.nlmsg_len, msg.size());
    // Numbers must rise by one per message, because ConfigureDevice computes the number it waits
    // for from the index.
    EXPECT_EQ(h.nlmsg_seq, 10 + m);
    EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    auto attrs = MessageAttrs(msg);
    ASSERT_NE(Find(attrs, WGDEVICE_A_IFNAME), nullptr);
    // Device settings and the replace flag only in the first message.
    EXPECT_EQ(Find(attrs, WGDEVICE_A_PRIVATE_KEY) != nullptr, m == 0);
    // A second replace flag would make the kernel drop the peers set by the messages before it.
    EXPECT_EQ(Find(attrs, WGDEVICE_A_FLAGS) != nullptr, m == 0);
    const A* list = Find(attrs, WGDEVICE_A_PEERS);
    ASSERT_NE(list, nullptr) << m;
    auto plist = ParseAttrs(list->payload);
    for (size_t i = 0; i < plist.size(); ++i) {
      auto pattrs = ParseAttrs(plist[i].payload);
      const A* key = Find(pattrs, WGPEER_A_PUBLIC_KEY);
      ASSERT_NE(key, nullptr);
      Key k = *Key::FromBytes(key->payload.data(), key->payload.size());
      // A continuation can only be the first peer of a message, and has the key of the last peer
      // seen.
      bool continued = i == 0 && !peers.empty() && peers.back().first == k;
      // A continued peer carries its key and allowed IPs only.
      if (continued) {
        // The two attributes are the key and the list of allowed IPs.
        EXPECT_EQ(pattrs.size(), 2u);
        EXPECT_EQ(Find(pattrs, WGPEER_A_FLAGS), nullptr);
      } else {
        // The configuration sets replace_allowed_ips for each peer, so the first part of a peer
        // must carry flags.
        ASSERT_NE(Find(pattrs, WGPEER_A_FLAGS), nullptr);
        peers.push_back({k, {}});
      }
      if (const A* ips = Find(pattrs, WGPEER_A_ALLOWEDIPS)) {
        for (const auto& ipn : ParseAttrs(ips->payload)) {
          auto ia = ParseAttrs(ipn.payload);
          const A* addr = Find(ia, WGALLOWEDIP_A_IPADDR);
          const A* mask = Find(ia, WGALLOWEDIP_A_CIDR_MASK);
          ASSERT_TRUE(addr && mask);
          ASSERT_EQ(addr->payload.size(), 4u);
          // Entries of a continued peer are added to the one already in the list, which rebuilds
          // the full sequence.
          peers.back().second.push_back(fmt::format("{}.{}.{}.{}/{}", addr->payload[0], addr->payload[1],
                                                    addr->payload[2], addr->payload[3], mask->payload[0]));
        }
      }
    }
  }
  // More than four would mean that a continued part was taken for a new peer.
  ASSERT_EQ(peers.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(peers[i].first, cfg.peers[i].public_key);
    std::vector<std::string> want;
    for (const auto& p : cfg.peers[i].allowed_ips) want.push_back(p.String());
    // Compares whole lists, so order counts as well as content.
    EXPECT_EQ(peers[i].second, want) << i;
  }
}

// Each case must fail while encoding; no socket is involved.
TEST(GenlTest, SetDeviceRefusals) {
  DeviceConfig cfg;
  cfg.peers.push_back(PeerConfig{.public_key = K('a')});
  EXPECT_FALSE(EncodeSetDevice(0x1d, 1, "bad/name", cfg));
  // Headers and name take 32 of the 40 bytes and the two nest headers the other 8, so the 36-byte
  // key attribute has no room. No peer is in the message yet, so this is final.
  EXPECT_FALSE(EncodeSetDevice(0x1d, 1, "pwg0", cfg, 40)) << "not even the header fits";
  // The attribute has 16 bits, and the cast alone would turn 70000 into 4464, so the value has to
  // be refused before it.
  cfg.peers[0].persistent_keepalive = std::chrono::seconds(70000);
  EXPECT_FALSE(EncodeSetDevice(0x1d, 1, "pwg0", cfg));
}

// Runs against the real kernel, so it applies only where the family is missing and skips itself
// otherwise.
TEST(GenlTest, KernelWithoutWireGuardFamily) {
  if (std::filesystem::exists("/sys/module/wireguard")) GTEST_SKIP() << "this kernel has WireGuard loaded";
  auto dev = KernelClient().GetDevice("pwg0");
  ASSERT_FALSE(dev);
  // ENODEV shows that the family was found after all and that just the interface is missing;
  // asking for a family can make the kernel load its module.
  if (dev.error().IsErrno(ENODEV)) GTEST_SKIP() << "the WireGuard module was loaded on demand";
  EXPECT_EQ(dev.error().text(), kFamilyNotFound);
  // The write resolves the family before it encodes anything, so it must end with the same text.
  auto st = KernelClient().ConfigureDevice("pwg0", DeviceConfig{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kFamilyNotFound);
}

}  // namespace
}  // namespace palvenor::wireguard
