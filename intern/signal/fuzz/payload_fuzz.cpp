// libFuzzer target for the payloads of signalling messages as the handlers
// decode them: the dispatcher's keys with the peer record of a
// "peer_update", and the hub_ready and hub_error answers. A payload is
// whatever another node or the hub put in a frame.
//
// Checks: nothing crashes; a hub_ready that decodes decodes the same from
// its own JSON form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "intern/logging/logging.h"
#include "intern/models/config.h"
#include "intern/signal/payload.h"

using namespace palvenor;
using namespace palvenor::signal;

namespace {

#define FUZZ_CHECK(cond)  \
  do {                    \
    if (!(cond)) abort(); \
  } while (0)

void CheckHubReady(const HubReadyResponse& r) {
  jsonfields::Json j = {{"success", r.Success},           {"nodeID", r.NodeID},
                        {"secureIP", r.SecureIP},         {"hubEndpoint", r.HubEndpoint},
                        {"hubPublicKey", r.HubPublicKey}, {"hubSecureIP", r.HubSecureIP},
                        {"network", r.Network}};
  auto back = DecodeHubReady(jsonfields::Dump(j));
  FUZZ_CHECK(back.has_value() && *back == r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (logging::SetSink([](std::string_view) {}), true);
  (void)quiet;
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  if (auto doc = jsonfields::Parse(payload)) {
    MessagePayload p;
    if (DecodePayload(*doc, p) && p.peer != nullptr) {
      models::Peer peer;
      (void)jsonfields::FromJson(*p.peer, peer, "Peer");
    }
  }
  if (auto ready = DecodeHubReady(payload)) CheckHubReady(*ready);
  (void)DecodeHubError(payload);
  return 0;
}
