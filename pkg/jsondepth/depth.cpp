#include "pkg/jsondepth/depth.h"

#include <exception>

namespace palvenor::jsondepth {

Measurement Measure(std::string_view data, Format format, int max_depth, bool strict, std::size_t max_elements) {
  DepthCheck check(max_depth, max_elements);
  bool ok = false;
  try {
    auto input = format == Format::kCBOR ? nlohmann::json::input_format_t::cbor : nlohmann::json::input_format_t::json;
    ok = nlohmann::json::sax_parse(data.begin(), data.end(), &check, input, strict);
  } catch (const std::exception&) {
    // The parser throws for a few inputs instead of calling parse_error
    // (an out-of-range size announced by CBOR, for one).
    if (check.too_deep()) return Measurement{.outcome = Outcome::kTooDeep};
    return Measurement{.outcome = check.too_many() ? Outcome::kTooMany : Outcome::kMalformed};
  }
  if (check.too_deep()) return Measurement{.outcome = Outcome::kTooDeep};
  if (check.too_many()) return Measurement{.outcome = Outcome::kTooMany};
  if (!ok || check.malformed()) {
    return Measurement{.outcome = Outcome::kMalformed, .error_byte = check.error_byte(), .error_id = check.error_id()};
  }
  return Measurement{};
}

Status CheckJSON(std::string_view text, int max_depth) {
  if (Measure(text, Format::kJSON, max_depth, false).outcome == Outcome::kTooDeep) {
    return Failf("JSON nested deeper than {} levels", max_depth);
  }
  return {};
}

}  // namespace palvenor::jsondepth
