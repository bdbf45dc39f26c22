#include "intern/discovery/names.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "intern/common/strings.h"
#include "intern/common/worker_pool.h"
#include "intern/logging/logging.h"

namespace palvenor::discovery {
namespace {

constexpr auto kExchangeLimit = std::chrono::milliseconds(500);
constexpr std::size_t kMaxAnswer = 512;

// True for text that is valid UTF-8 without control characters: what a name
// shown to users and carried in JSON may hold.
bool PrintableText(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra = (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : -1;
    if (extra < 0 || c == 0xc0 || c == 0xc1 || c > 0xf4 || i + static_cast<size_t>(extra) >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

// The final check of every name before it leaves this file.
std::string Finish(std::string name) {
  if (name.size() > kMaxNameLength || !PrintableText(name)) return "";
  return name;
}

std::optional<IPAddr> IPv4Of(const std::string& address) {
  auto ip = IPAddr::TryParse(address);
  if (!ip) return std::nullopt;
  IPAddr v4 = ip->Unmap();
  if (!v4.Is4()) return std::nullopt;
  return v4;
}

// Sends request to ip:port from an ephemeral port and reads one answer of
// up to 512 bytes, all within 500 ms. nullopt on any failure.
std::optional<std::vector<uint8_t>> Exchange(const IPAddr& ip, uint16_t port, const std::vector<uint8_t>& request) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(ip.V4Uint());
  auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return std::nullopt;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return std::nullopt;
    std::vector<uint8_t> buf(kMaxAnswer);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;  // e.g. refused: nothing listens there
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

// Position after the name at pos: after its terminating zero byte, or after
// a two-byte pointer, whichever comes first. May lie past the end.
std::size_t SkipName(std::span<const uint8_t> msg, std::size_t pos) {
  while (pos < msg.size()) {
    uint8_t l = msg[pos];
    if (l == 0) return pos + 1;
    if ((l & 0xc0) == 0xc0) return pos + 2;
    pos += 1 + l;
  }
  return pos;
}

}  // namespace

bool isValidHostname(std::string_view name) {
  if (name.size() < 2 || name.size() > 63) return false;
  if (name.find(':') != std::string_view::npos) return false;
  if (std::count(name.begin(), name.end(), '.') == 3) return false;
  if (name.size() > 10 && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == '-';
      })) {
    return false;
  }
  return true;
}

std::string queryReverseDNS(const std::string& address) {
  auto ip = IPAddr::TryParse(address);
  if (!ip) return "";
  sockaddr_storage ss{};
  socklen_t len = 0;
  IPAddr a = ip->Unmap();
  if (a.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(a.V4Uint());
    len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, a.bytes().data(), 16);
    len = sizeof *sin6;
  }
  char host[NI_MAXHOST] = {0};
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
    return "";
  }
  std::string name(host, ::strnlen(host, sizeof host));
  if (name.empty()) return "";
  if (name.back() == '.') name.pop_back();
  if (name.find("router") != std::string::npos || name.find("gateway") != std::string::npos ||
      name.starts_with("dhcp-") || name.starts_with("dynamic-")) {
    return "";
  }
  auto dot = name.find('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  if (!isValidHostname(name)) return "";
  return Finish(Lower(name));
}

std::vector<uint8_t> buildNetBIOSRequest() {
  std::vector<uint8_t> q = {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x20};
  // "*" padded with zero bytes to 16 bytes, first-level encoded: each half
  // byte becomes 'A' plus its value.
  q.push_back('C');
  q.push_back('K');
  for (int i = 0; i < 30; ++i) q.push_back('A');
  q.insert(q.end(), {0x00, 0x00, 0x21, 0x00, 0x01});
  return q;
}

std::string parseNetBIOSResponse(std::span<const uint8_t> msg) {
  if (msg.size() < 57 || msg[56] == 0 || msg.size() < 75) return "";
  const std::size_t count = msg[56];
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t off = 57 + i * 18;
    if (off + 18 > msg.size()) break;
    const uint8_t suffix = msg[off + 15];
    if (suffix != 0x00 && suffix != 0x20) continue;
    std::string name(reinterpret_cast<const char*>(msg.data() + off), 15);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
    if (name.empty() || !isValidHostname(name)) continue;
    std::string out = Finish(Lower(name));
    if (!out.empty()) return out;
  }
  return "";
}

std::string queryNetBIOS(const std::string& address) {
  auto ip = IPv4Of(address);
  if (!ip) return "";
  auto answer = Exchange(*ip, 137, buildNetBIOSRequest());
  if (!answer) return "";
  return parseNetBIOSResponse(*answer);
}

std::vector<uint8_t> buildMDNSQuery(std::string_view name) {
  std::vector<uint8_t> q = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view part = name.substr(start, dot - start);
    if (!part.empty()) {
      part = part.substr(0, 63);  // a label holds at most 63 bytes
      q.push_back(static_cast<uint8_t>(part.size()));
      q.insert(q.end(), part.begin(), part.end());
    }
    start = dot + 1;
  }
  q.insert(q.end(), {0x00, 0x00, 0x0c, 0x00, 0x01});
  return q;
}

std::string readDNSName(std::span<const uint8_t> msg, std::size_t offset) {
  std::string out;
  std::size_t pos = offset;
  // Where the labels being read began: a pointer must lead before it, so
  // every jump goes strictly backwards and the walk ends.
  std::size_t run_start = offset;
  while (pos < msg.size()) {
    const uint8_t l = msg[pos];
    if (l == 0) break;
    if ((l & 0xc0) == 0xc0) {
      if (pos + 1 >= msg.size()) break;
      const std::size_t target = (static_cast<std::size_t>(l & 0x3f) << 8) | msg[pos + 1];
      if (target >= run_start) break;
      pos = run_start = target;
      continue;
    }
    if ((l & 0xc0) != 0) break;  // reserved label types
    if (pos + 1 + l > msg.size()) break;
    const std::size_t grown = out.size() + (out.empty() ? 0 : 1) + l;
    if (grown > kMaxNameLength) break;
    if (!out.empty()) out += '.';
    out.append(reinterpret_cast<const char*>(msg.data() + pos + 1), l);
    pos += 1 + l;
  }
  return out;
}

std::string parseMDNSResponse(std::span<const uint8_t> msg) {
  if (msg.size() < 12 || (msg[2] & 0x80) == 0) return "";
  if (msg[6] == 0 && msg[7] == 0) return "";
  std::size_t pos = SkipName(msg, 12) + 4;  // the repeated question
  pos = SkipName(msg, pos) + 10;            // the first answer's name and fixed fields
  if (pos > msg.size()) return "";
  return readDNSName(msg, pos);
}

std::string reverseName(const IPAddr& ip) {
  IPAddr v4 = ip.Unmap();
  if (!v4.Is4()) return "";
  const auto& b = v4.bytes();
  return fmt::format("{}.{}.{}.{}.in-addr.arpa", b[3], b[2], b[1], b[0]);
}

std::string mdnsHostname(std::string name) {
  if (name.empty()) return "";
  if (name.size() > 5 && name.ends_with(".local")) name.resize(name.size() - 6);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return Finish(Lower(name));
}

std::string queryMDNS(const std::string& address) {
  auto ip = IPv4Of(address);
  if (!ip) return "";
  auto answer = Exchange(*ip, 5353, buildMDNSQuery(reverseName(*ip)));
  if (!answer || answer->size() < 12) return "";
  return mdnsHostname(parseMDNSResponse(*answer));
}

std::string resolveHostname(const std::string& address) {
  if (auto n = queryReverseDNS(address); !n.empty()) {
    logging::Debugf("discovery", "Reverse DNS resolved {} -> {}", address, n);
    return n;
  }
  if (auto n = queryNetBIOS(address); !n.empty()) {
    logging::Debugf("discovery", "NetBIOS resolved {} -> {}", address, n);
    return n;
  }
  if (auto n = queryMDNS(address); !n.empty()) {
    logging::Debugf("discovery", "mDNS resolved {} -> {}", address, n);
    return n;
  }
  return "";
}

namespace {

// Shared by the lookup tasks and the caller; tasks that outlive the bound
// keep it alive and find `expired` set.
struct LookupState {
  explicit LookupState(const std::vector<std::string>& a) : addresses(a), pending(a.size()) {}
  std::mutex mu;
  std::condition_variable cv;
  const std::vector<std::string> addresses;
  std::size_t next = 0;  // the next address a task takes
  std::map<std::string, std::string> names;
  std::size_t pending;
  bool expired = false;
};

// Look-ups at once: a fixed number of tasks take the addresses one after
// another, however many there are.
constexpr std::size_t kLookupTasks = 20;

}  // namespace

std::map<std::string, std::string> ResolveHostnames(const std::vector<std::string>& addresses,
                                                    std::chrono::milliseconds bound) {
  auto st = std::make_shared<LookupState>(addresses);
  const std::size_t tasks = std::min(addresses.size(), kLookupTasks);
  for (std::size_t i = 0; i < tasks; ++i) {
    // On the look-up pool: a look-up cannot be cancelled, and one still
    // running when the bound is over must not hold the caller. A task the
    // pool refuses leaves its addresses to the others.
    bool queued = LookupJobs().TrySubmit([st] {
      for (;;) {
        std::string address;
        {
          std::lock_guard lock(st->mu);
          if (st->expired || st->next >= st->addresses.size()) return;
          address = st->addresses[st->next++];
        }
        std::string name = resolveHostname(address);
        std::lock_guard lock(st->mu);
        if (!name.empty() && !st->expired) st->names[address] = name;
        if (--st->pending == 0) st->cv.notify_all();
      }
    });
    if (!queued) break;
  }
  std::unique_lock lock(st->mu);
  if (!st->cv.wait_for(lock, bound, [&] { return st->pending == 0; })) {
    st->expired = true;
    logging::Debug("discovery", "Hostname resolution timeout");
  }
  return st->names;
}

}  // namespace palvenor::discovery
