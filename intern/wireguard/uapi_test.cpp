/*
 * Tests the protocol code without a running WireGuard program. The encoder, decoder and status
 * parser are fed plain strings and compared with exact results. The client itself is used only
 * where it must fail: on bad names, on a socket that is not there and on an invalid configuration.
 */
#include "intern/wireguard/uapi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "intern/testutil/testutil.h"

namespace palvenor::wireguard {
namespace {

// Repeats one hex digit 64 times for a 32-byte key, so the expected text can be written as
// std::string(64, c).
Key K(char c) { return *Key::FromHex(std::string(64, c)); }

// Compares the whole request, so the order of lines is fixed as well as their content. The three
// peers cover a full entry, a removal and an update-only entry.
TEST(UapiTest, EncodeSet) {
  DeviceConfig cfg;
  cfg.private_key = K('1');
  cfg.listen_port = 51820;
  cfg.replace_peers = true;
  PeerConfig a;
  a.public_key = K('a');
  a.preshared_key = K('2');
  a.endpoint = *AddrPort::Parse("198.51.100.7:51820");
  a.persistent_keepalive = std::chrono::seconds(25);
  a.replace_allowed_ips = true;
  a.allowed_ips = {*IPPrefix::Parse("10.8.0.2/32"), *IPPrefix::Parse("fd00::/64")};
  PeerConfig b;
  b.public_key = K('b');
  b.remove = true;
  b.allowed_ips = {*IPPrefix::Parse("10.8.0.3/32")};  // ignored for a removal
  PeerConfig c;
  c.public_key = K('c');
  c.update_only = true;
  // An IPv6 endpoint must keep its brackets, or the port could not be told from the address.
  c.endpoint = *AddrPort::Parse("[2001:db8::1]:5000");
  cfg.peers = {a, b, c};
  EXPECT_EQ(EncodeUapiSet(cfg), "set=1\n"
                                "private_key=" + std::string(64, '1') + "\n"
                                "listen_port=51820\n"
                                "replace_peers=true\n"
                                "public_key=" + std::string(64, 'a') + "\n"
                                "preshared_key=" + std::string(64, '2') + "\n"
                                "endpoint=198.51.100.7:51820\n"
                                "persistent_keepalive_interval=25\n"
                                "replace_allowed_ips=true\n"
                                "allowed_ip=10.8.0.2/32\n"
                                "allowed_ip=fd00::/64\n"
                                "public_key=" + std::string(64, 'b') + "\n"
                                "remove=true\n"
                                "public_key=" + std::string(64, 'c') + "\n"
                                "update_only=true\n"
                                "endpoint=[2001:db8::1]:5000\n"
                                "\n");
  // Nothing is set, so only the command and the closing blank line remain; there are no lines with
  // default values.
  EXPECT_EQ(EncodeUapiSet(DeviceConfig{}), "set=1\n\n");
}

// The first peer carries every key the decoder knows for peers, the second almost none, which
// shows that values do not spill from one peer to the next.
TEST(UapiTest, DecodeGet) {
  const std::string reply = "private_key=7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb\n"
                            "listen_port=51820\n"
                            "fwmark=7\n"
                            "public_key=" + std::string(64, 'a') + "\n"
                            "preshared_key=" + std::string(64, '0') + "\n"
                            "protocol_version=1\n"
                            "endpoint=198.51.100.7:51820\n"
                            "last_handshake_time_sec=1700000000\n"
                            "last_handshake_time_nsec=5\n"
                            "tx_bytes=100\n"
                            "rx_bytes=200\n"
                            "persistent_keepalive_interval=25\n"
                            "allowed_ip=10.8.0.2/32\n"
                            "allowed_ip=10.9.0.0/16\n"
                            "public_key=" + std::string(64, 'b') + "\n"
                            "last_handshake_time_sec=0\n"
                            "last_handshake_time_nsec=0\n"
                            "errno=0\n\n";
  auto dev = DecodeUapiGet(reply);
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_EQ(dev->type, "userspace");
  EXPECT_EQ(dev->listen_port, 51820);
  EXPECT_EQ(dev->firewall_mark, 7u);
  // The reply has no public key for the device; the decoder derives this one from the private key.
  EXPECT_EQ(dev->public_key.Hex(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  ASSERT_EQ(dev->peers.size(), 2u);
  const auto& a = dev->peers[0];
  EXPECT_EQ(a.public_key, K('a'));
  EXPECT_TRUE(a.preshared_key.IsZero());
  EXPECT_EQ(a.endpoint.String(), "198.51.100.7:51820");
  // The two handshake lines are joined: 1700000000 seconds and 5 nanoseconds.
  EXPECT_EQ(a.last_handshake.UnixNanos(), 1700000000'000000005);
  EXPECT_EQ(a.transmit_bytes, 100u);
  EXPECT_EQ(a.receive_bytes, 200u);
  EXPECT_EQ(a.persistent_keepalive, std::chrono::seconds(25));
  EXPECT_EQ(a.protocol_version, 1);
  ASSERT_EQ(a.allowed_ips.size(), 2u);
  EXPECT_EQ(a.allowed_ips[1].String(), "10.9.0.0/16");
  // Zero seconds and zero nanoseconds mean no handshake, so the time stays unset and does not
  // repeat the first peer's.
  EXPECT_TRUE(dev->peers[1].last_handshake.IsZero());
  EXPECT_FALSE(dev->peers[1].endpoint.valid());
}

// Covers both signs of errno, a reply without the final blank line, and replies whose status line
// is missing, is not a number or does not start with the key.
TEST(UapiTest, ReplyErrnoMapping) {
  struct Case {
    std::string reply;
    int want_errno;  // 0 ok, -1 protocol error
  };
  for (const auto& c : std::vector<Case>{{"errno=0\n\n", 0},
                                         {"listen_port=1\nerrno=0\n\n", 0},
                                         {"errno=-22\n\n", EINVAL},
                                         {"errno=98\n\n", EADDRINUSE},
                                         {"errno=-2\n", ENOENT},
                                         {"", -1},
                                         {"listen_port=1\n\n", -1},
                                         {"errno=abc\n\n", -1},
                                         {"xerrno=0\n\n", -1}}) {
    auto st = UapiReplyStatus(c.reply);
    if (c.want_errno == 0) {
      EXPECT_TRUE(st) << c.reply;
      continue;
    }
    ASSERT_FALSE(st) << c.reply;
    // A positive case must carry that errno inside the wrapped error; a malformed reply is
    // recognised by the text prefix ProtocolError adds.
    if (c.want_errno > 0) {
      EXPECT_TRUE(st.error().IsErrno(c.want_errno)) << c.reply << ": " << st.error().text();
    } else {
      EXPECT_TRUE(st.error().text().starts_with("wireguard: bad reply")) << st.error().text();
    }
  }
  // The decoder checks the status first, so a refused read gives the device's errno and not a
  // parse error.
  auto failed = DecodeUapiGet("errno=-19\n\n");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().IsErrno(ENODEV));
  // errno=0 alone is not enough: a value that does not parse, such as port "x" or key "zz", still
  // fails the decode.
  EXPECT_FALSE(DecodeUapiGet("listen_port=x\nerrno=0\n\n"));
  EXPECT_FALSE(DecodeUapiGet("public_key=zz\nerrno=0\n\n"));
}

// The client points at an empty temporary directory, so a valid name gets as far as connect and
// fails there, while a bad name is refused before that.
TEST(UapiTest, RefusesBadNamesAndMissingSockets) {
  testutil::TempDir dir;
  UserspaceClient client(dir.path());
  EXPECT_FALSE(client.SocketPath("../etc/x"));
  EXPECT_FALSE(client.GetDevice("a/b"));
  auto missing = client.GetDevice("pwg0");
  ASSERT_FALSE(missing);
  // The client wraps the error with the socket path, and the errno must survive the wrapping.
  EXPECT_TRUE(missing.error().IsErrno(ENOENT)) << missing.error().text();
  DeviceConfig bad;
  // 70000 is above the 65535 limit, so ValidateConfig refuses it before the client looks for a
  // socket.
  bad.listen_port = 70000;
  EXPECT_FALSE(client.ConfigureDevice("pwg0", bad));
}

}  // namespace
}  // namespace palvenor::wireguard
