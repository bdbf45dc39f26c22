// libFuzzer target for what a camera answers: the ONVIF answer scanners
// (date and time, media address, profiles, stream address, entities), the
// address rewriting and stream address checks, and the RTSP challenge.
//
// Checks: nothing crashes; a stream address that is accepted gives a port
// in range and a path that passes the stream-path rule; an answer to a
// challenge names the scheme it answers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/palvenor-ui/camera/onvif_parse.h"
#include "cmd/palvenor-ui/camera/rtsp.h"
#include "cmd/palvenor-ui/launch/target_rules.h"

using namespace palvenor::camera;

#define FUZZ_CHECK(cond)  \
  do {                    \
    if (!(cond)) abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)onvifParseUTC(text);
  (void)onvifMediaXAddr(text);
  for (const auto& p : onvifParseProfiles(text)) FUZZ_CHECK(p.Width >= 0 && p.Height >= 0);
  (void)DecodeEntities(text);
  std::string uri = onvifParseURI(text);
  for (std::string_view address : {std::string_view(uri), text}) {
    if (auto pp = streamPortPath(address)) {
      FUZZ_CHECK(pp->port >= 1 && pp->port <= 65535);
      FUZZ_CHECK(palvenor::uilaunch::ValidStreamPath(pp->path));
    }
    (void)rehost(address, "100.90.1.7");
  }
  std::string auth = rtspAuthHeader(text, "admin", "pw", "DESCRIBE", "rtsp://h:554/p");
  FUZZ_CHECK(auth.empty() || auth.starts_with("Digest ") || auth.starts_with("Basic "));
  return 0;
}
