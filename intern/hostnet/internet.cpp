/*
 * Decides whether the internet is reachable by opening TCP connections to a fixed list of
 * endpoints in turn, stopping at the first that succeeds. The connection is closed without sending
 * data, so a completed handshake is all that counts.
 */
#include "intern/hostnet/internet.h"

#include "intern/common/time.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/dial.h"

namespace palvenor::hostnet {

const std::vector<InternetProbe>& InternetProbes() {
  using std::chrono::seconds;
  // The timeouts bound the whole check: 1 + 1 + 4 + 4 = 10 s when nothing answers.
  static const std::vector<InternetProbe> probes = {
      {"1.1.1.1:53", seconds(1)},
      {"1.1.1.1:443", seconds(1)},
      {"8.8.8.8:53", seconds(4)},
      {"8.8.8.8:443", seconds(4)},
  };
  return probes;
}

namespace {

Duration SinceRounded(std::chrono::steady_clock::time_point start) {
  // Rounds to the nearest millisecond, so 12.6 ms is logged as 13 ms.
  auto ms = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return std::chrono::duration_cast<Duration>(ms);
}

}  // namespace

bool IsInternetUp() {
  logging::Debug("internet", "check - starting connectivity test");
  const auto start = std::chrono::steady_clock::now();
  for (const auto& probe : InternetProbes()) {
    auto target = AddrPort::Parse(probe.endpoint);
    // An endpoint that does not parse becomes a failed dial, so it is logged and the next one is
    // tried.
    Result<UniqueFd> conn = target ? DialTCP(*target, probe.timeout) : Result<UniqueFd>(Fail(target.error()));
    if (conn) {
      conn->reset();
      logging::Debugf("internet", "check - success via {} in {}", probe.endpoint, FormatDuration(SinceRounded(start)));
      return true;
    }
    logging::Tracef("internet", "check - failed {} after {} timeout: {}", probe.endpoint,
                    FormatDuration(std::chrono::duration_cast<Duration>(probe.timeout)), conn.error().text());
  }
  logging::Tracef("internet", "check - all endpoints failed after {}", FormatDuration(SinceRounded(start)));
  return false;
}

}  // namespace palvenor::hostnet
