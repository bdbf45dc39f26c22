// libFuzzer target for the replies of the userspace WireGuard program's
// control socket ("get=1": key=value lines ending in "errno=N").
//
// Checks (by the sanitizers): no crash, no read past the reply, no undefined
// arithmetic on the numbers in it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "intern/wireguard/uapi.h"

using namespace palvenor::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  (void)UapiReplyStatus(reply);
  (void)DecodeUapiGet(reply);
  return 0;
}
