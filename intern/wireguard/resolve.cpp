/*
 * Turns "host:port" texts into UDP addresses, with a time limit on waiting for the system
 * resolver. A text is split first; a literal address is answered on the calling thread, and only a
 * name goes to a worker through a Batch held by shared pointer. The caller waits on the batch's
 * condition variable until no host is pending or the limit passes. A blocked getaddrinfo call
 * cannot be cancelled, so a late worker finishes into the batch, which its own pointer keeps
 * alive. The single form reports why it failed, while the bulk form just omits the text.
 */
#include "intern/wireguard/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "intern/common/worker_pool.h"

namespace palvenor::wireguard {
namespace {

struct Split {
  std::string host;
  uint16_t port = 0;
};

// Both parts are required: an empty host is refused even when the port parses, so a lookup is
// never started for an empty name.
Result<Split> SplitEndpoint(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp) return Fail(hp.error());
  auto port = ParsePort(hp->second);
  if (!port) return Failf("address {}: invalid port", std::string(text));
  if (hp->first.empty()) return Failf("address {}: missing host", std::string(text));
  return Split{hp->first, *port};
}

// The system resolver's first IPv4 answer, else its first IPv6 answer.
Result<IPAddr> LookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
    return Failf("lookup {}: {}", host, why);
  }
  IPAddr v4, v6;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && !v4.valid()) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      // The socket address holds network byte order, hence the ntohl.
      v4 = IPAddr::V4(ntohl(sin->sin_addr.s_addr));
    } else if (ai->ai_family == AF_INET6 && !v6.valid()) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      v6 = IPAddr::V6(b);
    }
  }
  freeaddrinfo(list);
  if (v4.valid()) return v4;
  if (v6.valid()) return v6;
  return Failf("lookup {}: no such host", host);
}

// Lookups that outlive their caller write into this shared record only.
struct Batch {
  // Guards the fields below once workers run; hosts and the first pending count are filled in
  // before any worker is submitted.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> hosts;
  size_t next = 0;     // the next host to look up
  size_t pending = 0;  // hosts not answered yet
  bool abandoned = false;
  std::map<std::string, Result<IPAddr>> answers;
};

// Takes hosts off the batch until none is left or the caller gave up.
void LookupWorker(std::shared_ptr<Batch> batch) {
  for (;;) {
    std::string host;
    {
      std::lock_guard lock(batch->mu);
      if (batch->abandoned || batch->next >= batch->hosts.size()) return;
      host = batch->hosts[batch->next++];
    }
    // Looked up without the lock, so that other workers can take hosts and the caller can time out
    // meanwhile.
    auto answer = LookupHost(host);
    std::lock_guard lock(batch->mu);
    batch->answers.emplace(host, std::move(answer));
    // Lowered only after the answer is stored, in the same locked section, so a waiter that sees 0
    // finds an answer for every host.
    --batch->pending;
    batch->cv.notify_all();
  }
}

// At most this many lookups run at once.
constexpr size_t kMaxLookupThreads = 16;

}  // namespace

std::vector<std::string> HostNameTexts(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  // The views point into the caller's strings, which stay put, not into out, whose strings may
  // move as it grows.
  std::unordered_set<std::string_view> seen;
  for (const auto& text : texts) {
    auto split = SplitEndpoint(text);
    if (!split || IPAddr::TryParse(split->host)) continue;
    if (seen.insert(text).second) out.push_back(text);
  }
  return out;
}

ResolvedEndpoints ResolveUDPAddrs(const std::vector<std::string>& texts, std::chrono::milliseconds limit) {
  ResolvedEndpoints out;
  // Grouping by host means one lookup for several ports: "a:1" and "a:2" queue "a" once and both
  // take its answer.
  std::map<std::string, std::vector<std::pair<std::string, uint16_t>>> names;  // host -> (text, port)
  for (const auto& text : texts) {
    if (text.empty() || out.contains(text)) continue;
    auto split = SplitEndpoint(text);
    if (!split) continue;
    if (auto ip = IPAddr::TryParse(split->host)) {
      out.emplace(text, AddrPort(*ip, split->port));
    } else {
      names[split->host].emplace_back(text, split->port);
    }
  }
  if (names.empty()) return out;

  auto batch = std::make_shared<Batch>();
  for (const auto& [host, unused] : names) batch->hosts.push_back(host);
  batch->pending = batch->hosts.size();
  // With 40 hosts, 16 workers start and each takes another host as it finishes one.
  size_t workers = std::min(kMaxLookupThreads, batch->hosts.size());
  for (size_t i = 0; i < workers; ++i) {
    // A refused worker leaves its hosts to the others; with none, they time out.
    if (!LookupJobs().TrySubmit([batch] { LookupWorker(batch); })) break;
  }
  std::unique_lock lock(batch->mu);
  batch->cv.wait_for(lock, limit, [&] { return batch->pending == 0; });
  // Set with the lock held again after the wait: workers take no further hosts, and answers that
  // came in time are still used below.
  batch->abandoned = true;
  for (const auto& [host, uses] : names) {
    auto it = batch->answers.find(host);
    if (it == batch->answers.end() || !it->second) continue;
    for (const auto& [text, port] : uses) out.emplace(text, AddrPort(*it->second, port));
  }
  return out;
}

Result<AddrPort> ResolveUDPAddr(std::string_view text, std::chrono::milliseconds limit) {
  auto split = SplitEndpoint(text);
  if (!split) return Fail(split.error());
  if (auto ip = IPAddr::TryParse(split->host)) return AddrPort(*ip, split->port);
  std::string host = split->host;
  auto batch = std::make_shared<Batch>();
  batch->hosts.push_back(host);
  batch->pending = 1;
  // With a single worker a refusal leaves nobody to answer, so it fails at once instead of waiting
  // out the limit.
  if (!LookupJobs().TrySubmit([batch] { LookupWorker(batch); })) return Failf("lookup {}: too many lookups waiting", host);
  std::unique_lock lock(batch->mu);
  if (!batch->cv.wait_for(lock, limit, [&] { return batch->pending == 0; })) {
    batch->abandoned = true;
    return Failf("lookup {}: i/o timeout", host);
  }
  // Present for certain, since pending reached 0; the lock is still held while it is read.
  const auto& answer = batch->answers.at(host);
  if (!answer) return Fail(answer.error());
  return AddrPort(*answer, split->port);
}

}  // namespace palvenor::wireguard
