// libFuzzer target for what the agent reads off the signalling channel: the
// envelope of every frame (a peer's frames reach us as the peer sent them,
// relayed by the hub), then its payload the way the handlers read it, down
// to the peer record of a "peer_update".
//
// Checks: nothing crashes or recurses without bound; a decoded payload is
// the exact text of a JSON value, and the envelope encodes and decodes back
// to the same message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "intern/models/config.h"
#include "pkg/jsonfields/jsonfields.h"
#include "pkg/signal/message.h"

using namespace palvenor;

namespace {

#define FUZZ_CHECK(cond)  \
  do {                    \
    if (!(cond)) abort(); \
  } while (0)

std::string Canonical(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(!j.is_discarded());
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The payload as the dispatcher reads it.
void ReadPayload(const std::string& payload) {
  auto doc = jsonfields::Parse(payload);
  if (!doc || !doc->is_object()) return;
  if (auto it = doc->find("peer"); it != doc->end() && it->is_object()) {
    models::Peer peer;
    (void)jsonfields::FromJson(*it, peer, "Peer");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = signal::DecodeMessage(text);
  if (!m) return 0;
  std::string payload = Canonical(m->Payload);
  auto encoded = signal::EncodeMessage(*m);
  FUZZ_CHECK(encoded.has_value());
  auto back = signal::DecodeMessage(*encoded);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->Type == m->Type && back->From == m->From && back->To == m->To);
  FUZZ_CHECK(Canonical(back->Payload) == payload);
  ReadPayload(m->Payload);
  return 0;
}
