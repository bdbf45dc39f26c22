/*
 * Builds the list of listening TCP sockets from one of two kernel sources and picks from it the
 * ports a peer can reach. ListeningTCP asks the netlink socket diagnostics for IPv4 and then IPv6;
 * if that fails it reads the text tables, where ListeningTCPFrom opens each path, ParseListenTable
 * selects rows and ParseLocalAddress decodes the address. Both sources store IPv4 in the 16-byte
 * mapped form, so callers need not know which one answered. ReachablePorts works on such a list
 * alone, and nothing is kept between calls.
 */
#include "intern/hostnet/ports.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string_view>

namespace palvenor::hostnet {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::vector<uint8_t>> DecodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = Hex(s[i]), lo = Hex(s[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? s[i] : s[i + 1];
      return Failf("encoding/hex: invalid byte: U+{:04X} {:?}", static_cast<unsigned char>(bad), bad);
    }
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

// The range check sits inside the loop, so v is at most 0xffff before each step and the next v *
// 16 + d cannot overflow 32 bits. "10000" fails on its fifth digit, when v reaches 65536; extra
// leading zeros are accepted.
Result<uint16_t> ParsePortHex(std::string_view s) {
  if (s.empty()) return Failf("strconv.ParseUint: parsing {:?}: invalid syntax", std::string(s));
  uint32_t v = 0;
  for (char c : s) {
    int d = Hex(c);
    if (d < 0) return Failf("strconv.ParseUint: parsing {:?}: invalid syntax", std::string(s));
    v = v * 16 + static_cast<uint32_t>(d);
    if (v > 0xffff) return Failf("strconv.ParseUint: parsing {:?}: value out of range", std::string(s));
  }
  return static_cast<uint16_t>(v);
}

IPAddr Mapped(const IPAddr& ip) {
  if (!ip.Is4()) return ip;
  std::array<uint8_t, 16> b{};
  b[10] = 0xff;
  b[11] = 0xff;
  std::copy_n(ip.bytes().begin(), 4, b.begin() + 12);
  return IPAddr::V6(b);
}

}  // namespace

bool Listener::Wildcard() const { return !IP.valid() || IP.IsUnspecified() || IP.Unmap().IsUnspecified(); }

// Splits at the first colon and parses the port before the address, so a field with both parts
// malformed reports the port's error.
Result<Listener> ParseLocalAddress(std::string_view field) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos) return Fail("no port");
  auto port = ParsePortHex(field.substr(colon + 1));
  if (!port) return Fail(port.error());
  auto raw = DecodeHex(field.substr(0, colon));
  if (!raw) return Fail(raw.error());
  Listener l;
  l.Port = *port;
  if (raw->size() == 4) {
    // Each 32-bit word is printed in host (little-endian) byte order.
    l.IP = Mapped(IPAddr::V4((*raw)[3], (*raw)[2], (*raw)[1], (*raw)[0]));
  } else if (raw->size() == 16) {
    std::array<uint8_t, 16> b{};
    // Bytes are reversed within each group of four while the groups keep their order: B80D0120
    // becomes 20 01 0D B8.
    for (int g = 0; g < 4; ++g) {
      for (int i = 0; i < 4; ++i) b[g * 4 + i] = (*raw)[g * 4 + 3 - i];
    }
    l.IP = IPAddr::V6(b);
  } else {
    return Failf("address length {}", raw->size());
  }
  return l;
}

Result<std::vector<Listener>> ParseListenTable(std::istream& in, std::vector<Listener>* partial) {
  std::vector<Listener> out;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) line.resize(64 * 1024);
    // The first line is dropped whatever it holds, so input without a header would lose its first
    // row.
    if (first) {
      first = false;
      continue;
    }
    // Only the local address (second field) and the state (fourth) are
    // read; the table lists every socket, so a row is split in place.
    std::array<std::string_view, 4> f;
    size_t nf = 0;
    std::string_view rest = line;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    while (nf < f.size()) {
      size_t i = 0;
      while (i < rest.size() && blank(rest[i])) ++i;
      if (i == rest.size()) break;
      size_t j = i;
      while (j < rest.size() && !blank(rest[j])) ++j;
      f[nf++] = rest.substr(i, j - i);
      rest.remove_prefix(j);
    }
    // The state is compared before the address is parsed, so a malformed address fails the table
    // only on a listening row. Short and blank rows leave nf below 4 and are skipped without an
    // error.
    if (nf < f.size() || f[3] != "0A") continue;
    auto l = ParseLocalAddress(f[1]);
    if (!l) return Fail(Wrap(fmt::format("local address {:?}", f[1]), l.error()));
    out.push_back(*l);
  }
  // Reaching the end of the input does not set badbit; only a failed read does.
  if (in.bad()) {
    if (partial) *partial = out;
    return Fail("read error");
  }
  return out;
}

Result<std::vector<Listener>> ListeningTCPFrom(const std::vector<std::string>& paths) {
  std::vector<Listener> out;
  std::optional<Error> open_err;
  for (const auto& path : paths) {
    std::ifstream in(path);
    if (!in) {
      // The stream constructor is not required to set errno, so a zero is reported as ENOENT.
      int err = errno ? errno : ENOENT;
      if (!open_err) open_err = PathError("open", path, err);
      continue;
    }
    auto got = ParseListenTable(in);
    if (!got) return Fail(Wrap(path, got.error()));
    out.insert(out.end(), got->begin(), got->end());
  }
  // A table that opened but held no listener does not hide the open error of another one.
  if (out.empty() && open_err) return Fail(*open_err);
  return out;
}

// Sends one dump request and reads datagrams until NLMSG_DONE, since the answer may span several.
// Any failure on the way discards the listeners gathered so far.
Result<std::vector<Listener>> ListeningTCPDiag(int family) {
  if (family != AF_INET && family != AF_INET6) return Failf("address family {}", family);
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Fail(Wrap("socket diagnostics", ErrnoError(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // A bit mask with one bit per TCP state: TCP_LISTEN is 10 (the 0A of the text tables), so this
  // is 0x400.
  msg.req.idiag_states = 1u << TCP_LISTEN;
  // nl_pid stays 0, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof(msg), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return Fail(Wrap("socket diagnostics request", ErrnoError(errno)));
  }
  std::vector<Listener> out;
  alignas(nlmsghdr) char buf[32 * 1024];
  while (true) {
    const ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap("socket diagnostics answer", ErrnoError(errno)));
    }
    if (got == 0) return Fail("socket diagnostics answer: closed");
    int len = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // Netlink carries the error as a negative errno, hence the sign change; a message too
        // short to hold one becomes EIO.
        return Fail(Wrap("socket diagnostics", ErrnoError(h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -e->error : EIO)));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (d->idiag_state != TCP_LISTEN) continue;
      Listener l;
      l.Port = ntohs(d->id.idiag_sport);
      std::array<uint8_t, 16> b{};
      // idiag_src is in network byte order, so unlike the text tables nothing is reversed. An IPv4
      // address fills only the first four bytes.
      std::memcpy(b.data(), d->id.idiag_src, 16);
      if (d->idiag_family == AF_INET) {
        l.IP = Mapped(IPAddr::V4(b[0], b[1], b[2], b[3]));
      } else {
        l.IP = IPAddr::V6(b);
      }
      out.push_back(l);
    }
  }
}

Result<std::vector<Listener>> ListeningTCP() {
  auto v4 = ListeningTCPDiag(AF_INET);
  if (v4) {
    auto v6 = ListeningTCPDiag(AF_INET6);
    // A host without IPv6 has no such table to ask.
    if (v6) v4->insert(v4->end(), v6->begin(), v6->end());
    // Only these two errors mean that IPv6 is absent and IPv4 alone is the full answer. After any
    // other IPv6 failure the IPv4 result is dropped and both families are read from the text
    // tables.
    if (v6 || v6.error().IsErrno(EAFNOSUPPORT) || v6.error().IsErrno(ENOENT)) return v4;
  }
  return ListeningTCPFrom({"/proc/net/tcp", "/proc/net/tcp6"});
}

// Collecting into a set gives the ascending order and removes duplicates. Text that is not an
// address leaves addr empty, and then only wildcard listeners match.
std::vector<int> ReachablePorts(const std::vector<Listener>& listeners, std::string_view ip,
                                const std::vector<int>& wanted) {
  std::set<int> want(wanted.begin(), wanted.end());
  auto addr = IPAddr::TryParse(ip);
  std::set<int> taken;
  for (const auto& l : listeners) {
    if (!want.contains(l.Port) || taken.contains(l.Port)) continue;
    bool match = l.Wildcard();
    if (!match && addr) match = l.IP.Unmap() == addr->Unmap();
    if (match) taken.insert(l.Port);
  }
  return {taken.begin(), taken.end()};
}

}  // namespace palvenor::hostnet
