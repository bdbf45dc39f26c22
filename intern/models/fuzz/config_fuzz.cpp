// libFuzzer target for config.json as the agent loads it (the file can be
// edited by hand, and the central service's values end up in it).
//
// Checks: nothing crashes; whatever decodes writes a file that decodes to
// a record which writes the same file again; the file and the compact form,
// written directly, are exactly the dump of the record's tree.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "intern/logging/logging.h"
#include "intern/models/config.h"

using namespace palvenor;

namespace {

#define FUZZ_CHECK(cond)  \
  do {                    \
    if (!(cond)) abort(); \
  } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (logging::SetSink([](std::string_view) {}), true);
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  models::Config c;
  if (!models::DecodeConfig(text, c)) return 0;
  std::string file = models::EncodeConfigFile(c);
  const jsonfields::Json tree = jsonfields::ToJson(c);
  FUZZ_CHECK(file == jsonfields::Dump(tree, 2));
  FUZZ_CHECK(models::EncodeConfigCompact(c) == jsonfields::Dump(tree));
  models::Config again;
  FUZZ_CHECK(models::DecodeConfig(file, again).has_value());
  FUZZ_CHECK(models::EncodeConfigFile(again) == file);
  return 0;
}
