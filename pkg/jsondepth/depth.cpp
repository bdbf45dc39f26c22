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

namespace {

// The deepest nesting of brackets outside strings anywhere in text, counted
// up to the first level past limit. Over the part of a text that parses,
// this scan and the parser see the same strings and brackets, and later
// bytes can only raise the count: it is never below the depth the parser's
// walk reaches, at a small part of that walk's cost.
int BracketDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  const char* p = text.data();
  const char* end = p + text.size();
  for (; p < end; ++p) {
    const char c = *p;
    if (in_string) {
      if (c == '\\') {
        ++p;  // the escaped character, a quote included
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return deepest;
}

}  // namespace

Status CheckJSON(std::string_view text, int max_depth) {
  // Nearly every document is far within the limit: the scan settles those,
  // and only a text it finds too deep is walked for the exact answer (which
  // judges a malformed text only up to where it breaks).
  if (BracketDepth(text, max_depth) <= max_depth) return {};
  if (Measure(text, Format::kJSON, max_depth, false).outcome == Outcome::kTooDeep) {
    return Failf("JSON nested deeper than {} levels", max_depth);
  }
  return {};
}

}  // namespace palvenor::jsondepth
