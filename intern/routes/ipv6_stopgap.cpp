/*
 * Turns the enabled gateway routes that name a host into a set of blocked IPv6 prefixes and checks
 * by connecting whether the blocks hold. A pass runs in a fixed order: collect the names, look
 * them up in parallel, merge the answers with remembered addresses, reduce them to prefixes, apply
 * these, then probe the first address of each name. The status and report calls share the look-up
 * and merge steps but apply nothing. Public methods take the object's mutex and then call
 * ResolveLocked, which expects it held. The free functions at the end forward to one process-wide
 * object that can be swapped while a pass is running.
 */
#include "intern/routes/ipv6_stopgap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/ranges.h>

#include "intern/common/clock.h"
#include "intern/common/hooks.h"
#include "intern/common/netaddr.h"
#include "intern/common/worker_pool.h"
#include "intern/firewall/ipv6_blocks.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/addrlist.h"

namespace palvenor::routes {
namespace {

constexpr std::string_view kArea = "routes";
constexpr auto kLookupLimit = std::chrono::seconds(5);
constexpr int kConnectLimitMs = 2000;
constexpr int kReadLimitMs = 300;
constexpr int kProbePort = 443;

// The real operation for each hook. The constructor copies from here whatever its caller left
// unset, so a new StopgapOps member needs an entry both here and in the constructor's list;
// calling an empty std::function throws.
StopgapOps Defaults() {
  return StopgapOps{
      .apply = [](const std::vector<std::string>& p) { return firewall::SetIPv6Blocks(p); },
      .list_blocks = [] { return firewall::ListIPv6Blocks(); },
      .lookup = lookupAAAA,
      .local_addrs = localIPv6Addrs,
      .probe = probeDetail,
      .now = [] { return Now(); },
  };
}

// One finished look-up. dest is the route's destination as configured, not the host name taken
// from it, because the results and the memory are keyed by it. On failure addrs stays empty and
// err holds the reason.
struct Answer {
  std::string dest;
  std::vector<std::string> addrs;
  Status err;
};

// Gives each destination once, in configuration order. Two routes to the same name would otherwise
// be looked up twice. Address and CIDR destinations are left out, as there is no name to look up.
std::vector<std::string> RoutedNames(const models::Config& cfg) {
  std::vector<std::string> names;
  if (!cfg.Routes.Enabled || !cfg.Routes.Routes) return names;
  for (const auto& r : *cfg.Routes.Routes) {
    if (!r.Enabled || r.Gateway.empty() || hostnet::IsIPOrCIDR(r.Dest)) continue;
    if (std::find(names.begin(), names.end(), r.Dest) == names.end()) names.push_back(r.Dest);
  }
  return names;
}

// Runs one pass's look-ups side by side; each waits for its answer on
// LookupJobs, so these never wait on their own pool.
WorkerPool& StopgapLookups() {
  // Allocated once and never deleted, so no destructor runs at process exit while a look-up is
  // still using the pool.
  static auto* pool = new WorkerPool(8, 64, "ipv6-block");
  return *pool;
}

}  // namespace

// The caller must hold mu_, since this reads and changes memory_. Each name produces exactly one
// answer, from the pool or from the refusal branch, and the collecting loop relies on that count
// to end.
std::map<std::string, std::vector<std::string>> IPv6Stopgap::ResolveLocked(const models::Config& cfg) {
  const StopgapOps& ops = ops_;
  const auto names = RoutedNames(cfg);

  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Answer> answers;
  };
  // Shared with the jobs: a worker may still be releasing the mutex after the last answer has been
  // taken and this function has returned, so the queue must live until the worker lets go of it.
  auto queue = std::make_shared<Queue>();
  for (const auto& name : names) {
    bool queued = StopgapLookups().TrySubmit([queue, name, lookup = ops.lookup] {
      // A URL destination is looked up by its host name.
      auto got = lookup(hostnet::RouteDestHost(name));
      Answer a{name, {}, {}};
      if (got) a.addrs = std::move(*got);
      else a.err = Fail(got.error());
      std::lock_guard lock(queue->mu);
      queue->answers.push_back(std::move(a));
      queue->cv.notify_one();
    });
    // A refused job will never answer, so a failed answer is put in its place; without it the loop
    // below would wait forever. The name then falls back on its remembered addresses.
    if (!queued) {
      std::lock_guard lock(queue->mu);
      queue->answers.push_back(Answer{name, {}, Failf("lookup {}: too many lookups waiting", name)});
    }
  }
  // Read once for the whole pass. The merge below tells fresh addresses from older ones by
  // comparing their time with exactly this value.
  const Time now = ops.now();

  std::map<std::string, std::vector<std::string>> result;
  for (size_t taken = 0; taken < names.size(); ++taken) {
    Answer a;
    {
      std::unique_lock lock(queue->mu);
      queue->cv.wait(lock, [&] { return !queue->answers.empty(); });
      a = std::move(queue->answers.front());
      queue->answers.erase(queue->answers.begin());
    }
    // Creates an empty entry for a name seen for the first time, so a name without addresses still
    // appears in the result.
    auto& mem = memory_[a.dest];
    if (!a.err) logging::Debugf(kArea, "IPv6 lookup {}: {}", a.dest, a.err.error().text());
    // A failed look-up has no addresses and so refreshes nothing, but it also removes nothing:
    // what was seen before stays until it is too old.
    for (const auto& addr : a.addrs) mem[addr] = now;
    std::vector<std::string> fresh, held;
    for (auto it = mem.begin(); it != mem.end();) {
      // An age of exactly 24 hours is still kept; 24 hours and one second is dropped.
      if (now.Sub(it->second) > kIPv6Memory) {
        it = mem.erase(it);
        continue;
      }
      (it->second == now ? fresh : held).push_back(it->first);
      ++it;
    }
    std::sort(fresh.begin(), fresh.end());
    std::sort(held.begin(), held.end());
    // Fresh addresses go in front because the callers probe only the first one. With fd00::9 seen
    // now and 2606:4700::1 seen 23 hours ago the order is fd00::9, 2606:4700::1, although plain
    // sorting would reverse it.
    fresh.insert(fresh.end(), held.begin(), held.end());
    result[a.dest] = std::move(fresh);
  }
  // Forgets names that are no longer routed. A name that is routed again later starts without its
  // old addresses.
  std::erase_if(memory_, [&](const auto& kv) { return !result.contains(kv.first); });
  return result;
}

namespace {

// A prefix text as a network (a bare address is its /128); invalid when it
// is not IPv6.
IPPrefix Net6(std::string_view text) {
  std::string t(text);
  if (t.find('/') == std::string::npos) t += "/128";
  auto p = IPPrefix::Parse(t);
  if (!p || !p->addr().Is6()) return IPPrefix();
  return p->Masked();
}

std::string JoinHostPort443(const std::string& address) {
  return address.find(':') != std::string::npos ? fmt::format("[{}]:{}", address, kProbePort)
                                                 : fmt::format("{}:{}", address, kProbePort);
}

// Closes its descriptor when the scope ends, so the many early returns of probeDetail need no
// cleanup. Keep it a local variable: a copy would close the same descriptor a second time.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Builds a text such as "dial tcp [2001:db8::1]:443: connect: connection refused". probeReason
// depends on the system's reason coming after the last colon and space.
Error Dial(std::string_view net, const std::string& hostport, std::string_view op, int err) {
  return Wrap(fmt::format("dial {} {}: {}", net, hostport, op), ErrnoError(err));
}

}  // namespace

IPv6Stopgap::IPv6Stopgap(StopgapOps ops) : ops_(std::move(ops)) {
  StopgapOps d = Defaults();
  FillUnsetHooks(ops_, d, &StopgapOps::apply, &StopgapOps::list_blocks, &StopgapOps::lookup, &StopgapOps::local_addrs,
                 &StopgapOps::probe, &StopgapOps::now);
}

std::map<std::string, std::vector<std::string>> IPv6Stopgap::resolveRouted(const models::Config& cfg) {
  std::lock_guard lock(mu_);
  return ResolveLocked(cfg);
}

std::vector<std::string> blockPrefixes(const std::map<std::string, std::vector<std::string>>& routed,
                                       const std::vector<std::string>& local) {
  std::vector<IPAddr> locals;
  for (const auto& l : local) {
    // Cuts off a zone such as the one in fe80::1%eth0 before parsing. Without a '%' find gives
    // npos and the whole text stays.
    std::string_view text = l;
    text = text.substr(0, text.find('%'));
    if (auto ip = IPAddr::TryParse(text); ip && ip->Is6() && !ip->Is4In6()) locals.push_back(*ip);
  }
  // The set both sorts and removes duplicates, so two names in the same /48 give one block and an
  // unchanged input gives the same list, which the change check in UpdateIPv6Blocks needs.
  std::set<std::string> out;
  for (const auto& [name, addrs] : routed) {
    for (const auto& a : addrs) {
      auto ip = IPAddr::TryParse(a);
      if (!ip || !ip->Is6() || ip->Is4In6()) continue;
      IPPrefix prefix(*ip, 128);
      // Tests the top three bits for 001. The first byte 0x26 of 2606:4700::1 masks to 0x20 and
      // passes; 0xfd of fd00::5 masks to 0xE0 and keeps its /128.
      if ((ip->bytes()[0] & 0xE0) == 0x20) {
        IPPrefix net48 = IPPrefix(*ip, 48).Masked();
        bool local_inside =
            std::any_of(locals.begin(), locals.end(), [&](const IPAddr& l) { return net48.Contains(l); });
        // Blocking a /48 that holds one of the host's own addresses would also cut off its
        // neighbours there. With the local address 2606:4700:0:1::99, 2606:4700::6810:85e5 is
        // therefore blocked alone as a /128.
        if (!local_inside) prefix = net48;
      }
      out.insert(prefix.String());
    }
  }
  return {out.begin(), out.end()};
}

// Runs the blocking resolver call on LookupJobs and waits for it with a time limit. The limit
// starts once the job is queued, so time spent waiting for a free worker counts too.
Result<std::vector<std::string>> lookupAAAA(const std::string& name) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Result<std::vector<std::string>> result = std::vector<std::string>{};
  };
  // Owned jointly by the caller and the job, because after a timeout the job still writes its
  // result here when the caller is long gone.
  auto st = std::make_shared<Shared>();
  // The resolver cannot be interrupted; a late answer is dropped.
  bool queued = LookupJobs().TrySubmit([st, name] {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    // Without a socket type getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    Result<std::vector<std::string>> result = std::vector<std::string>{};
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      // Not found: no addresses, no error.
    } else if (rc != 0) {
      result = Failf("lookup {}: {}", name, rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc));
    } else {
      for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET6) continue;
        std::array<uint8_t, 16> b{};
        std::memcpy(b.data(), reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr.s6_addr, 16);
        IPAddr ip = IPAddr::V6(b);
        if (ip.Is4In6()) continue;
        result->push_back(ip.String());
      }
      freeaddrinfo(list);
    }
    std::lock_guard lock(st->mu);
    st->result = std::move(result);
    st->done = true;
    st->cv.notify_all();
  });
  if (!queued) return Failf("lookup {}: too many lookups waiting", name);
  std::unique_lock lock(st->mu);
  // The done flag covers an answer that arrives before the wait begins as well as a spurious
  // wake-up.
  if (!st->cv.wait_for(lock, kLookupLimit, [&] { return st->done; })) {
    return Failf("lookup {}: i/o timeout", name);
  }
  return st->result;
}

std::vector<std::string> localIPv6Addrs() {
  std::vector<std::string> out;
  auto addrs = hostnet::ListIfaceAddrs(AF_INET6);
  // A failed listing gives an empty list, which blockPrefixes reads as no local addresses.
  if (!addrs) return out;
  out.reserve(addrs->size());
  for (const auto& a : *addrs) out.push_back(a.prefix.addr().String());
  return out;
}

// Starts a non-blocking connect, waits for its outcome, and then tries to read a byte to catch a
// connection that is reset right after it was accepted. The order of the checks matters: a timeout
// must be handled before err, which still holds EINPROGRESS then.
ProbeResult probeDetail(const std::string& address) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const std::string hostport = JoinHostPort443(address);
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };

  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(kProbePort);
  auto ip = IPAddr::TryParse(address);
  if (!ip || !ip->Is6()) {
    return ProbeResult{kProbeRefused, elapsed(), Fail(fmt::format("dial tcp {}: address is not IPv6", hostport))};
  }
  std::memcpy(sa.sin6_addr.s6_addr, ip->bytes().data(), 16);

  Fd tcp{socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (tcp.fd < 0) return ProbeResult{kProbeRefused, elapsed(), Fail(Dial("tcp", hostport, "socket", errno))};
  int err = 0;
  bool timed_out = false;
  if (connect(tcp.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{tcp.fd, POLLOUT, 0};
      int n;
      do {
        // The time left is worked out anew in each round, so signals that interrupt poll cannot
        // stretch the limit: after 1500 ms, 500 ms remain.
        int left = kConnectLimitMs - static_cast<int>(elapsed());
        n = left > 0 ? poll(&p, 1, left) : 0;
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        timed_out = true;
      } else if (n < 0) {
        err = errno;
      } else {
        // A writable socket only means that the connect has ended. SO_ERROR tells how, and 0 means
        // connected.
        socklen_t len = sizeof(err);
        if (getsockopt(tcp.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
  }
  // Taken before the UDP check and the read, so the reported time covers the connect alone.
  const int64_t ms = elapsed();

  if (timed_out) {
    // Dropped or no path at all: a "connected" UDP socket tells them apart
    // without sending anything.
    Fd udp{socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (udp.fd < 0 || connect(udp.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
      return ProbeResult{kProbeNoPath, ms, Fail(Dial("udp", hostport, "connect", errno))};
    }
    return ProbeResult{kProbeDropped, ms, Fail(fmt::format("dial tcp {}: i/o timeout", hostport))};
  }
  if (err != 0) return ProbeResult{kProbeRefused, ms, Fail(Dial("tcp", hostport, "connect", err))};

  pollfd p{tcp.fd, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, kReadLimitMs);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ProbeResult{kProbeRefused, ms, Fail(Wrap(fmt::format("read tcp {}", hostport), ErrnoError(errno)))};
  // No data within the limit is still a connection, since a TLS server waits for the client to
  // speak first. An orderly close, where recv gives 0, counts as connected too; only a read error
  // makes it refused.
  if (n > 0) {
    char byte;
    ssize_t got = recv(tcp.fd, &byte, 1, 0);
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return ProbeResult{kProbeRefused, ms, Fail(Wrap(fmt::format("read tcp {}", hostport), ErrnoError(errno)))};
    }
  }
  return ProbeResult{kProbeConnected, ms, {}};
}

std::string probeReason(const Error& err) {
  std::string msg = err.text();
  // Checked before the cut below, which would otherwise return the whole long sentence.
  if (msg.find("forbidden by its access permissions") != std::string::npos) return "access forbidden";
  if (auto pos = msg.rfind(": "); pos != std::string::npos) msg = msg.substr(pos + 2);
  if (msg.ends_with('.')) msg.pop_back();
  return msg;
}

void IPv6Stopgap::UpdateIPv6Blocks(const models::Config& cfg) {
  std::lock_guard lock(mu_);
  const StopgapOps& ops = ops_;
  const auto routed = ResolveLocked(cfg);
  const auto prefixes = blockPrefixes(routed, ops.local_addrs());
  // Applied before probing, so the probes test the blocks just set. On failure the method leaves
  // last_applied_ and leaking_ as they were, and the next successful pass compares against the
  // last list that was really applied.
  if (auto st = ops.apply(prefixes); !st) {
    logging::Warnf(kArea, "IPv6 blocks: {}", st.error().text());
    return;
  }
  std::string text = fmt::format("{}", fmt::join(prefixes, ","));
  // Both start out empty, so a first pass with nothing to block logs nothing.
  if (text != last_applied_) {
    logging::Infof(kArea, "IPv6 blocked for gateway routes (falls back to IPv4 via the gateway): [{}]", text);
    last_applied_ = text;
  }
  for (const auto& [name, addrs] : routed) {
    bool leak = false;
    if (!addrs.empty()) leak = ops.probe(addrs.front()).code == kProbeConnected;
    // Only a change is logged: the warning when a leak starts, the info line when it ends. A name
    // without addresses is not probed and counts as not leaking.
    bool was = leaking_.contains(name) && leaking_[name];
    if (leak && !was) {
      logging::Warnf(kArea, "IPv6 to {} is NOT blocked ({} connected); traffic may bypass the gateway", name,
                     addrs.front());
    } else if (!leak && was) {
      logging::Infof(kArea, "IPv6 to {} is blocked again", name);
    }
    leaking_[name] = leak;
  }
  std::erase_if(leaking_, [&](const auto& kv) { return !routed.contains(kv.first); });
}

void IPv6Stopgap::CleanupIPv6Blocks() {
  std::lock_guard lock(mu_);
  if (auto st = ops_.apply({}); !st) {
    logging::Warnf(kArea, "IPv6 blocks cleanup: {}", st.error().text());
    return;
  }
  // Makes the next update log its list again even if it equals the one applied before the cleanup.
  // The remembered addresses and leak flags are kept.
  last_applied_.clear();
}

IPv6Status IPv6Stopgap::IPv6StopgapStatus(const models::Config& cfg) {
  std::lock_guard lock(mu_);
  const StopgapOps& ops = ops_;
  IPv6Status out;
  // The look-ups here refresh the remembered addresses just as an update does, so a status call
  // can lengthen how long an address stays blocked at the next update.
  for (const auto& [name, addrs] : ResolveLocked(cfg)) {
    if (addrs.empty()) continue;
    out.with_aaaa.push_back(name);
    int code = ops.probe(addrs.front()).code;
    if (code == kProbeNoPath) out.no_path.push_back(name);
    if (code == kProbeConnected) out.not_blocked.push_back(name);
  }
  std::sort(out.with_aaaa.begin(), out.with_aaaa.end());
  std::sort(out.not_blocked.begin(), out.not_blocked.end());
  std::sort(out.no_path.begin(), out.no_path.end());
  return out;
}

void IPv6Stopgap::IPv6StopgapReport(const models::Config& cfg, std::ostream& out) {
  std::lock_guard lock(mu_);
  const StopgapOps& ops = ops_;
  out << fmt::format("Block: {}\n", "unreachable routes, proto 78 (ip -6 route show proto 78)");
  std::vector<std::string> held;
  if (auto listed = ops.list_blocks()) {
    held = std::move(*listed);
  } else {
    out << fmt::format("Cannot read the blocks from the OS: {}\n", listed.error().text());
  }
  // Compares parsed networks instead of texts, so that a listed fd00::77 matches the prefix
  // fd00::77/128.
  auto held_as_net = [&](const IPPrefix& net) {
    return std::any_of(held.begin(), held.end(), [&](const std::string& b) { return Net6(b) == net; });
  };

  const auto routed = ResolveLocked(cfg);
  if (routed.empty()) out << "\nNo enabled domain route has a gateway.\n";
  const auto local = ops.local_addrs();
  std::vector<IPPrefix> written;
  for (const auto& [name, addrs] : routed) {  // a std::map: sorted by name
    out << fmt::format("\n{}\n", name);
    if (addrs.empty()) {
      out << "  AAAA    none (nothing to block)\n";
      continue;
    }
    out << fmt::format("  AAAA    {}\n", fmt::join(addrs, ", "));
    // Called for one name at a time to show which prefixes belong to it. A /48 shared by two names
    // appears under both.
    for (const auto& prefix : blockPrefixes({{name, addrs}}, local)) {
      IPPrefix net = Net6(prefix);
      written.push_back(net);
      out << fmt::format("  prefix  {:<24} {}\n", prefix, held_as_net(net) ? "held by the OS" : "NOT held by the OS");
    }
    const std::string& first = addrs.front();
    ProbeResult r = ops.probe(first);
    switch (r.code) {
      case kProbeDropped:
        out << fmt::format("  probe   [{}]:443 blocked (dropped, no answer in {} ms)\n", first, r.millis);
        break;
      case kProbeNoPath:
        out << fmt::format("  probe   [{}]:443 no answer in {} ms: no IPv6 path, so the block cannot be confirmed\n",
                           first, r.millis);
        break;
      case kProbeConnected:
        out << fmt::format("  probe   [{}]:443 CONNECTED in {} ms: IPv6 is not blocked\n", first, r.millis);
        break;
      // Takes the refused outcome. A result without an error prints an empty reason, since there
      // is no error to read then.
      default:
        out << fmt::format("  probe   [{}]:443 blocked (refused in {} ms: {})\n", first, r.millis,
                           r.err ? std::string() : probeReason(r.err.error()));
        break;
    }
  }
  // Whatever the system holds that no current name accounts for. The original text is listed, not
  // the parsed network.
  std::vector<std::string> also;
  for (const auto& b : held) {
    IPPrefix net = Net6(b);
    if (std::find(written.begin(), written.end(), net) == written.end()) also.push_back(b);
  }
  if (!also.empty()) {
    std::sort(also.begin(), also.end());
    out << fmt::format("\nAlso held (earlier answers, kept {}): {}\n", FormatDuration(kIPv6Memory),
                       fmt::join(also, ", "));
  }
}

namespace {

// The process's stop-gap, replaced whole by SetStopgapOps.
struct ProcessStopgap {
  std::mutex mu;
  std::shared_ptr<IPv6Stopgap> stopgap = std::make_shared<IPv6Stopgap>();
};
ProcessStopgap& P() {
  // Never destroyed: a pass may still run while the process ends.
  static auto* p = new ProcessStopgap();
  return *p;
}
// Holds the lock just long enough to copy the pointer. The copy keeps the object alive through the
// caller's whole operation, even if SetStopgapOps replaces it meanwhile.
std::shared_ptr<IPv6Stopgap> Process() {
  std::lock_guard lock(P().mu);
  return P().stopgap;
}

}  // namespace

void SetStopgapOps(StopgapOps ops) {
  // Built before the lock is taken to keep the locked part short. A pass already running finishes
  // on the old object and its old operations.
  auto fresh = std::make_shared<IPv6Stopgap>(std::move(ops));
  std::lock_guard lock(P().mu);
  P().stopgap = std::move(fresh);
}

void UpdateIPv6Blocks(const models::Config& cfg) { Process()->UpdateIPv6Blocks(cfg); }
void CleanupIPv6Blocks() { Process()->CleanupIPv6Blocks(); }
IPv6Status IPv6StopgapStatus(const models::Config& cfg) { return Process()->IPv6StopgapStatus(cfg); }
void IPv6StopgapReport(const models::Config& cfg, std::ostream& out) { Process()->IPv6StopgapReport(cfg, out); }
std::map<std::string, std::vector<std::string>> resolveRouted(const models::Config& cfg) {
  return Process()->resolveRouted(cfg);
}

}  // namespace palvenor::routes
