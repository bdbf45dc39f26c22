/*
 * Checks that the host answering at an address is the expected peer and not merely some host that
 * responds. checkTunnelIdentity looks up the expected GUID in the configuration and uses the
 * tunnel identity check if that record supports it; in all other cases it hands over to
 * updateRemoteHostHTTP, which compares the GUID in the host's HTTP answer. Both report failure as
 * false and leave the cause in the trace or debug log.
 */
#include "intern/connectivity/identity_check.h"

#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "intern/apiserver/host_greeting.h"
#include "intern/common/netaddr.h"
#include "intern/logging/logging.h"
#include "intern/httpclient/http.h"

namespace palvenor::connectivity {
namespace {

// Searches peers before servers, so a peer wins if both lists hold the GUID. The pointer leads
// into cfg and is valid only while the caller keeps the snapshot.
const models::Peer* FindByGUID(const models::Config& cfg, const std::string& guid) {
  for (const auto* list : {&cfg.Wireguard.Peers, &cfg.Wireguard.Servers}) {
    if (!*list) continue;
    for (const auto& p : **list) {
      if (p.GUID == guid) return &p;
    }
  }
  return nullptr;
}

// Sorts errors by their text, only to choose the log wording; the check fails in either case.
bool NoResponse(std::string_view err) {
  for (std::string_view s : {"context deadline exceeded", "i/o timeout", "connection refused", "no route to host",
                             "network is unreachable", "request timed out", "Couldn't connect", "Timeout was reached"}) {
    if (err.find(s) != std::string_view::npos) return true;
  }
  return false;
}

// The first blank-separated word of an identity answer that carries the
// host greeting; "" otherwise.
std::string AnsweringGUID(std::string_view body) {
  if (body.find(apiserver::kHostGreeting) == std::string_view::npos) return "";
  // Without a blank, find returns npos and the whole body is taken as the word.
  return std::string(body.substr(0, body.find(' ')));
}

}  // namespace

bool checkTunnelIdentity(const std::string& address, int64_t port, const std::string& expected_guid,
                         const std::string& name, Duration http_timeout, const ConnOps& ops) {
  const std::shared_ptr<const models::Config> snap = ops.config();
  const models::Config& cfg = *snap;
  // The tunnel check needs both GUIDs, this node's and the peer's. If one is empty, the HTTP check
  // is used.
  if (!cfg.GUID.empty() && !expected_guid.empty()) {
    const models::Peer* rec = FindByGUID(cfg, expected_guid);
    if (rec != nullptr && rec->HasTunnelID()) {
      // This branch waits for kTunnelIDTimeout; http_timeout applies to the HTTP check only.
      auto rtt = ops.tunnel_id_check(address, cfg.GUID, expected_guid, kTunnelIDTimeout);
      if (!rtt) {
        logging::Debugf(kConnArea, "{} - tunnel id failed at {}: {}", name, address, rtt.error());
        return false;
      }
      logging::Tracef(kConnArea, "{} - tunnel id ok at {}", name, address);
      return true;
    }
  }
  return updateRemoteHostHTTP(address, port, expected_guid, name, http_timeout);
}

bool updateRemoteHostHTTP(const std::string& address, int64_t port, const std::string& expected_guid,
                          const std::string& name, Duration timeout) {
  const std::string who = name.empty() ? "unknown" : name;
  // The address comes from the peer's record: only a literal address and a
  // valid port make it into the URL.
  auto ip = IPAddr::Parse(address);
  if (!ip || port <= 0 || port > 65535) {
    logging::Tracef(kConnArea, "{} - failed at {}: invalid address or port {}", who, address, port);
    return false;
  }
  std::string url = fmt::format("http://{}/", JoinHostPort(ip->String(), std::to_string(port)));
  // A steady clock keeps the logged duration right when the system time is changed during the
  // request.
  auto start = std::chrono::steady_clock::now();
  auto body = httpclient::HTTPGetWithTimeout(url, timeout);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!body) {
    std::string err = body.error().text();
    if (NoResponse(err)) {
      logging::Tracef(kConnArea, "{} - no response from {} after {}ms", who, address, ms);
    } else if (name.empty()) {
      logging::Tracef(kConnArea, "unknown - {} failed: {}", address, err);
    } else {
      logging::Tracef(kConnArea, "{} - failed at {}: {}", name, address, err);
    }
    return false;
  }
  std::string got = AnsweringGUID(*body);
  // The test for an empty expected GUID is essential: an answer without the greeting gives an
  // empty string, which would otherwise equal an empty expectation and pass.
  if (!expected_guid.empty() && got == expected_guid) {
    if (!name.empty()) logging::Tracef(kConnArea, "{} - reachable at {} in {}ms", name, address, ms);
    return true;
  }
  if (name.empty()) {
    logging::Tracef(kConnArea, "unknown - peer at {} is not part of this network: {} (elapsed: {}ms)", address, got,
                    ms);
  } else {
    logging::Tracef(kConnArea, "{} - not part of this network at {}: {} (elapsed: {}ms)", name, address, got, ms);
  }
  return false;
}

}  // namespace palvenor::connectivity
