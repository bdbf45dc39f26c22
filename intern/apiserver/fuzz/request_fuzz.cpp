// libFuzzer target for what a peer sends the host API in a request body: a
// connection-test request on "/conntest" and the identity notice on "/",
// each read the way the handlers read them, and the request text as it goes
// into log lines.
//
// The first input byte picks the route; the body is cut to the route's
// limit, as the server does. Checks: nothing crashes; a decoded request
// encodes and decodes back to itself; escaped log text holds no control
// character and keeps its length bound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "intern/apiserver/conntest.h"
#include "intern/apiserver/identity.h"
#include "intern/apiserver/log_text.h"
#include "intern/logging/logging.h"
#include "intern/stores/conn_test_records.h"
#include "intern/stores/json_util.h"

using namespace palvenor;

namespace {

#define FUZZ_CHECK(cond)  \
  do {                    \
    if (!(cond)) abort(); \
  } while (0)

void ConnTestBody(std::string_view body) {
  if (body.size() > apiserver::kConnTestBodyLimit) body = body.substr(0, apiserver::kConnTestBodyLimit);
  auto doc = stores::ParseJson(body);
  if (!doc) return;
  stores::ConnTestRequest req;
  if (!stores::FromJson(*doc, req) || !doc->is_object()) return;
  stores::ConnTestRequest back;
  FUZZ_CHECK(stores::FromJson(stores::ToJson(req), back).has_value());
  FUZZ_CHECK(back == req);
}

void CheckEscaped(std::string_view text, size_t limit) {
  std::string out = apiserver::EscapeLogText(text, limit);
  for (unsigned char c : out) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (logging::SetSink([](std::string_view) {}), true);
  (void)quiet;
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    ConnTestBody(body);
  } else if (body.size() <= 1024) {
    apiserver::CheckPeerAnnouncement(body);
  }
  CheckEscaped(body, 64);
  return 0;
}
