// libFuzzer target for the envelope of every frame the agent reads off the
// signalling channel (a peer's frames reach us as the peer sent them,
// relayed by the hub). The payloads inside have a target of their own
// beside the handlers.
//
// Checks: nothing crashes or recurses without bound; a decoded payload is
// the exact text of a JSON value, and the envelope encodes and decodes back
// to the same message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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
  return 0;
}
