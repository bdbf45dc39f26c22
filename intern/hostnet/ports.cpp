#include "intern/hostnet/ports.h"

#include <algorithm>
#include <array>
#include <cerrno>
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
    if (nf < f.size() || f[3] != "0A") continue;
    auto l = ParseLocalAddress(f[1]);
    if (!l) return Fail(Wrap(fmt::format("local address {:?}", f[1]), l.error()));
    out.push_back(*l);
  }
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
      int err = errno ? errno : ENOENT;
      if (!open_err) open_err = PathError("open", path, err);
      continue;
    }
    auto got = ParseListenTable(in);
    if (!got) return Fail(Wrap(path, got.error()));
    out.insert(out.end(), got->begin(), got->end());
  }
  if (out.empty() && open_err) return Fail(*open_err);
  return out;
}

Result<std::vector<Listener>> ListeningTCP() { return ListeningTCPFrom({"/proc/net/tcp", "/proc/net/tcp6"}); }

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
