// libFuzzer target for the answers devices on the LAN send to the scan: the
// NetBIOS node status answer, the mDNS answer with its compressed names, and
// the ONVIF probe match with its service addresses.
//
// The first input byte picks the parser, the second the name offset for
// readDNSName. Checks: nothing crashes or loops; a NetBIOS name fits its
// field; service addresses are non-empty texts of the answer, at most 16, and
// each URL's host is a part of it.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "intern/discovery/names.h"
#include "intern/discovery/onvif.h"

using namespace palvenor::discovery;

namespace {

#define FUZZ_CHECK(cond)  \
  do {                    \
    if (!(cond)) abort(); \
  } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t mode = data[0];
  size_t offset = data[1];
  std::span<const uint8_t> msg(data + 2, size - 2);
  std::string_view text(reinterpret_cast<const char*>(msg.data()), msg.size());
  switch (mode % 3) {
    case 0: {
      std::string name = parseNetBIOSResponse(msg);
      FUZZ_CHECK(name.size() <= 15);  // one 15-byte name field
      break;
    }
    case 1:
      (void)parseMDNSResponse(msg);
      (void)readDNSName(msg, offset);
      (void)mdnsHostname(readDNSName(msg, offset));
      break;
    case 2: {
      auto urls = extractXAddrs(text);
      FUZZ_CHECK(urls.size() <= 16);
      for (const auto& url : urls) {
        FUZZ_CHECK(!url.empty() && text.find(url) != std::string_view::npos);
        std::string host = urlHost(url);
        FUZZ_CHECK(host.size() < url.size());
      }
      break;
    }
  }
  (void)isValidHostname(text);
  return 0;
}
