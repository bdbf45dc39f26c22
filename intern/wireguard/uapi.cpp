/*
 * Reads and writes a userspace WireGuard device over its Unix socket. A read sends its request
 * through Exchange, and DecodeUapiGet turns the reply text into a Device. A write passes
 * ValidateConfig, is encoded by EncodeUapiSet, goes through the same Exchange and is judged by
 * UapiReplyStatus, which the decoder also consults before it parses anything. The encoder and
 * decoder do no I/O, so they work on plain text without a socket.
 */
#include "intern/wireguard/uapi.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "intern/hostnet/hostargs.h"

namespace palvenor::wireguard {
namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    // A failed socket() leaves -1 here, and there is nothing to close then.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, the second time perhaps after the number was
  // reused.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Succeeds only if the whole text is one number that fits T: "12x" fails because parsing stops
// before the end, though out already holds 12 by then. A signed T also accepts a leading minus.
template <typename T>
bool ParseUint(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Clamped at 0 because poll takes a negative timeout as "wait forever"; a deadline already passed
// turns into a single check without waiting.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

Error ProtocolError(std::string_view what) { return Error(fmt::format("wireguard: bad reply: {}", what)); }

}  // namespace

Status ValidateConfig(const DeviceConfig& cfg) {
  if (cfg.listen_port && (*cfg.listen_port < 0 || *cfg.listen_port > 65535)) {
    return Failf("invalid listen port {}", *cfg.listen_port);
  }
  // Peers marked for removal are checked too, although EncodeUapiSet writes nothing but their key.
  for (const auto& p : cfg.peers) {
    if (p.persistent_keepalive && (p.persistent_keepalive->count() < 0 || p.persistent_keepalive->count() > 65535)) {
      return Failf("invalid keepalive interval {}s", p.persistent_keepalive->count());
    }
    if (p.endpoint && !p.endpoint->valid()) return Fail("invalid peer endpoint");
    for (const auto& ip : p.allowed_ips) {
      if (!ip.valid()) return Fail("invalid allowed IP");
    }
  }
  return {};
}

UserspaceClient::UserspaceClient(std::string socket_dir, std::chrono::milliseconds timeout)
    : dir_(std::move(socket_dir)), timeout_(timeout) {}

Result<std::string> UserspaceClient::SocketPath(std::string_view name) const {
  // The name becomes part of a file path, so it must pass as an interface name first; "../etc/x"
  // is refused here.
  auto canon = hostnet::CanonicalIfaceName(name);
  if (!canon) return Fail(canon.error());
  return dir_ + "/" + *canon + ".sock";
}

Result<std::string> UserspaceClient::Exchange(std::string_view name, const std::string& request) {
  auto path = SocketPath(name);
  if (!path) return Fail(path.error());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= keeps one byte free for the terminating NUL, which the copy below includes with size()
  // + 1.
  if (path->size() >= sizeof(addr.sun_path)) return Failf("socket path too long: {}", *path);
  std::memcpy(addr.sun_path, path->c_str(), path->size() + 1);

  // Non-blocking, so that waiting happens in poll, where the time limit applies. SOCK_CLOEXEC
  // keeps the descriptor out of programs the process executes.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Fail(Wrap("wireguard: socket", ErrnoError(errno)));
  // One deadline covers connect, write and read together: time spent in one phase is no longer
  // there for the next.
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      return Fail(Wrap(fmt::format("wireguard: connect {}", *path), ErrnoError(errno)));
    }
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) return Failf("wireguard: connect {}: timed out", *path);
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(Wrap(fmt::format("wireguard: connect {}", *path), ErrnoError(err)));
  }

  size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the request, so sent marks where the next call goes on.
    // MSG_NOSIGNAL turns a connection closed by the other side into an EPIPE error instead of a
    // SIGPIPE, which would by default end the process.
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd.get(), POLLOUT, 0};
      if (::poll(&p, 1, RemainingMs(deadline)) <= 0) return Fail("wireguard: write: timed out");
      continue;
    }
    return Fail(Wrap("wireguard: write", ErrnoError(errno)));
  }

  // The reply ends with a blank line; the program may also just close.
  // It is read straight into the string, in large steps: a device of a
  // thousand peers answers with a few hundred kilobytes.
  constexpr size_t kStep = 64 << 10;
  // have counts the bytes received, while reply.size() is the room allocated so far. Until the
  // final resize the tail of the string is only filler, so the checks below use have.
  std::string reply;
  size_t have = 0;
  for (;;) {
    // Stops at the blank line without waiting for the program to close its end.
    if (have >= 2 && reply[have - 1] == '\n' && reply[have - 2] == '\n') break;
    // Keeps at least kStep bytes free for each recv and at least doubles the string when it grows:
    // with 10000 bytes received into the first 65536, the next size is 131072.
    if (reply.size() < have + kStep) reply.resize(std::max(have + kStep, reply.size() * 2));
    ssize_t n = ::recv(fd.get(), reply.data() + have, reply.size() - have, 0);
    if (n > 0) {
      have += static_cast<size_t>(n);
      // Bounds memory at about 64 MiB if the reply never ends.
      if (have > (64u << 20)) return Fail(ProtocolError("too long"));
      continue;
    }
    // A close is no error here. If it cut the reply short, the errno line is missing and
    // UapiReplyStatus reports that.
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, RemainingMs(deadline)) <= 0) return Fail("wireguard: read: timed out");
      continue;
    }
    return Fail(Wrap("wireguard: read", ErrnoError(errno)));
  }
  reply.resize(have);
  return reply;
}

Status UapiReplyStatus(std::string_view reply) {
  // Takes the last match and requires it to start a line, so "xerrno=0" does not count as a
  // status.
  size_t pos = reply.rfind("errno=");
  if (pos == std::string_view::npos || (pos > 0 && reply[pos - 1] != '\n')) {
    return Fail(ProtocolError("no errno line"));
  }
  std::string_view value = reply.substr(pos + 6);
  value = value.substr(0, value.find('\n'));
  int code = 0;
  // The sign is dropped before parsing: "errno=-22" and "errno=22" both become EINVAL.
  bool neg = value.starts_with("-");
  if (!ParseUint(neg ? value.substr(1) : value, code)) return Fail(ProtocolError("errno is not a number"));
  if (code == 0) return {};
  // Some versions send the errno negated.
  return Fail(Wrap("wireguard: device refused the request", ErrnoError(code)));
}

// The order of lines carries meaning. Device keys come first, because after a public_key line the
// following keys belong to that peer. An unset optional writes no line, so the request says
// nothing about that value.
std::string EncodeUapiSet(const DeviceConfig& cfg) {
  std::string out = "set=1\n";
  if (cfg.private_key) out += "private_key=" + cfg.private_key->Hex() + "\n";
  if (cfg.listen_port) out += fmt::format("listen_port={}\n", *cfg.listen_port);
  if (cfg.firewall_mark) out += fmt::format("fwmark={}\n", *cfg.firewall_mark);
  if (cfg.replace_peers) out += "replace_peers=true\n";
  for (const auto& p : cfg.peers) {
    out += "public_key=" + p.public_key.Hex() + "\n";
    // A removal needs only the key; the peer's other fields are left out of the request.
    if (p.remove) {
      out += "remove=true\n";
      continue;
    }
    if (p.update_only) out += "update_only=true\n";
    if (p.preshared_key) out += "preshared_key=" + p.preshared_key->Hex() + "\n";
    if (p.endpoint) out += "endpoint=" + p.endpoint->String() + "\n";
    if (p.persistent_keepalive) out += fmt::format("persistent_keepalive_interval={}\n", p.persistent_keepalive->count());
    // Goes ahead of the allowed_ip lines, so that the old list is dropped before the new entries
    // are added.
    if (p.replace_allowed_ips) out += "replace_allowed_ips=true\n";
    for (const auto& ip : p.allowed_ips) out += "allowed_ip=" + ip.String() + "\n";
  }
  // The extra newline makes the blank line that ends the request; an empty configuration gives
  // "set=1\n\n".
  return out + "\n";
}

namespace {
// The public key of a private key. Every read of the device brings the same
// private key back, and the derivation is a curve operation: the last one is
// kept per thread.
Key DerivedPublicKey(const Key& private_key) {
  thread_local Key last_private;
  thread_local Key last_public;
  // Without this flag a first call with a key equal to a default Key would return last_public
  // before anything was derived.
  thread_local bool known = false;
  if (known && last_private == private_key) return last_public;
  // A failed derivation yields a default Key, which is remembered like a result and not retried
  // for the same private key.
  last_public = private_key.PublicKey().value_or(Key());
  last_private = private_key;
  known = true;
  return last_public;
}
}  // namespace

// Walks the reply line by line with peer as the state: while it is null, keys describe the device;
// each public_key line starts a new peer that takes the keys after it. One malformed value fails
// the whole decode, so a caller gets no half-filled device.
Result<Device> DecodeUapiGet(std::string_view reply) {
  if (auto st = UapiReplyStatus(reply); !st) return Fail(st.error());
  Device dev;
  dev.type = "userspace";
  {
    // Counts the peers first so the vector is allocated once. The count is only a size hint; the
    // parse below does not depend on it.
    size_t peers = 0;
    for (size_t at = reply.find("public_key="); at != std::string_view::npos; at = reply.find("public_key=", at + 1)) {
      ++peers;
    }
    dev.peers.reserve(peers);
  }
  DevicePeer* peer = nullptr;
  int64_t hs_sec = 0;
  int64_t hs_nsec = 0;
  // Seconds and nanoseconds arrive on separate lines, so the time is put together when the peer
  // ends. If both are 0, last_handshake keeps its default. The reset stops a peer without these
  // lines from taking over its predecessor's time.
  auto finish_peer = [&] {
    if (peer != nullptr && (hs_sec != 0 || hs_nsec != 0)) {
      peer->last_handshake = Time::FromUnix(hs_sec, static_cast<int32_t>(hs_nsec));
    }
    hs_sec = hs_nsec = 0;
  };
  size_t start = 0;
  while (start < reply.size()) {
    size_t end = reply.find('\n', start);
    if (end == std::string_view::npos) end = reply.size();
    std::string_view line = reply.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail(ProtocolError("line without '='"));
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    // The code was already checked at the top, so here the line only marks the end.
    if (key == "errno") break;
    if (key == "public_key") {
      finish_peer();
      auto k = Key::FromHex(value);
      if (!k) return Fail(ProtocolError("bad public key"));
      dev.peers.push_back(DevicePeer{.public_key = *k});
      // push_back may move the elements, so the pointer is taken anew after each one and must not
      // be kept past the next.
      peer = &dev.peers.back();
      continue;
    }
    if (peer == nullptr) {
      if (key == "private_key") {
        auto k = Key::FromHex(value);
        if (!k) return Fail(ProtocolError("bad private key"));
        dev.private_key = *k;
        if (!k->IsZero()) dev.public_key = DerivedPublicKey(*k);
      } else if (key == "listen_port") {
        if (!ParseUint(value, dev.listen_port)) return Fail(ProtocolError("bad listen port"));
      } else if (key == "fwmark") {
        if (!ParseUint(value, dev.firewall_mark)) return Fail(ProtocolError("bad fwmark"));
      }
      continue;  // unknown device keys are skipped
    }
    if (key == "preshared_key") {
      auto k = Key::FromHex(value);
      if (!k) return Fail(ProtocolError("bad preshared key"));
      peer->preshared_key = *k;
    } else if (key == "endpoint") {
      auto ap = AddrPort::Parse(value);
      if (!ap) return Fail(ProtocolError("bad endpoint"));
      peer->endpoint = *ap;
    } else if (key == "persistent_keepalive_interval") {
      int64_t s = 0;
      if (!ParseUint(value, s)) return Fail(ProtocolError("bad keepalive"));
      peer->persistent_keepalive = std::chrono::seconds(s);
    } else if (key == "last_handshake_time_sec") {
      if (!ParseUint(value, hs_sec)) return Fail(ProtocolError("bad handshake time"));
    } else if (key == "last_handshake_time_nsec") {
      if (!ParseUint(value, hs_nsec)) return Fail(ProtocolError("bad handshake time"));
    } else if (key == "rx_bytes") {
      if (!ParseUint(value, peer->receive_bytes)) return Fail(ProtocolError("bad rx_bytes"));
    } else if (key == "tx_bytes") {
      if (!ParseUint(value, peer->transmit_bytes)) return Fail(ProtocolError("bad tx_bytes"));
    } else if (key == "allowed_ip") {
      auto p = IPPrefix::Parse(value);
      if (!p) return Fail(ProtocolError("bad allowed ip"));
      peer->allowed_ips.push_back(*p);
    } else if (key == "protocol_version") {
      if (!ParseUint(value, peer->protocol_version)) return Fail(ProtocolError("bad protocol version"));
    }
  }
  // The last peer has no public_key line after it to close it.
  finish_peer();
  return dev;
}

Result<Device> UserspaceClient::GetDevice(std::string_view name) {
  auto reply = Exchange(name, "get=1\n\n");
  if (!reply) return Fail(reply.error());
  auto dev = DecodeUapiGet(*reply);
  if (!dev) return Fail(dev.error());
  // The decoder does not set a name, so the device gets the one the caller asked for.
  dev->name = std::string(name);
  return dev;
}

Status UserspaceClient::ConfigureDevice(std::string_view name, const DeviceConfig& cfg) {
  // Checked before Exchange, so an invalid configuration never opens a socket.
  if (auto st = ValidateConfig(cfg); !st) return st;
  auto reply = Exchange(name, EncodeUapiSet(cfg));
  if (!reply) return Fail(reply.error());
  return UapiReplyStatus(*reply);
}

}  // namespace palvenor::wireguard
