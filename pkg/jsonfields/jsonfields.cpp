/*
 * Turns JSON text into a tree and back, and reports decoding failures with the place where they
 * occurred. Parse checks the nesting before building a tree and retries once on a repaired copy if
 * the text holds invalid UTF-8. Decoder records only the first failure, so decoding code can carry
 * on after one and ask status() at the end.
 */
#include "pkg/jsonfields/jsonfields.h"

#include <string>

#include "pkg/jsondepth/depth.h"
#include "pkg/jsonfields/utf8.h"

namespace palvenor::jsonfields {

using detail::ValidSeqLen;

namespace {

// A short description of a parser error that never quotes the input.
std::string_view SyntaxKind(std::string_view what) {
  // The first match wins, so "unexpected" has to stay last: it is also contained in "unexpected
  // end of input" and would hide the more precise kinds.
  static constexpr std::string_view kinds[] = {
      "unexpected end of input", "invalid literal", "invalid number", "invalid string",
      "invalid comment",         "surrogate",       "unexpected",
  };
  for (auto k : kinds) {
    if (what.find(k) != std::string_view::npos) {
      if (k == "unexpected") return "unexpected token";
      if (k == "surrogate") return "invalid unicode escape";
      return k;
    }
  }
  return "syntax error";
}

}  // namespace

std::optional<std::string> RepairUTF8(std::string_view text) {
  size_t i = 0;
  // Fast path: ASCII and valid sequences.
  while (i < text.size()) {
    size_t n = ValidSeqLen(text, i);
    if (n == 0) break;
    i += n;
  }
  // nullopt tells the caller that the text was valid and nothing was copied.
  if (i == text.size()) return std::nullopt;
  std::string out(text.substr(0, i));
  // A bad byte becomes three bytes, a growth of two, so the spare 16 covers eight of them before
  // the string must reallocate.
  out.reserve(text.size() + 16);
  while (i < text.size()) {
    size_t n = ValidSeqLen(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid sequence right after a bad byte survives: 0xFF
      // followed by "a" becomes U+FFFD and "a".
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

Result<Json> Parse(std::string_view text) {
  // The parser rejects invalid UTF-8; only then is the text repaired and
  // parsed again, so valid documents are scanned once.
  auto attempt = [](std::string_view input) -> Result<Json> {
    // Documents come from outside (central answers, hub payloads, stored
    // files): nesting is bounded before a tree is built.
    if (auto depth = jsondepth::CheckJSON(input); !depth) return std::unexpected(depth.error());
    try {
      return Json::parse(input.begin(), input.end());
    } catch (const Json::parse_error& e) {
      return Failf("invalid JSON at byte {}: {}", e.byte, SyntaxKind(e.what()));
    } catch (const std::exception&) {
      // Reached for errors other than syntax, such as the out_of_range that nlohmann throws for
      // the number 1e999.
      return Fail("invalid JSON");
    }
  };
  auto first = attempt(text);
  if (first) return first;
  // If the text was valid UTF-8 the first error stands. Otherwise the second attempt decides, with
  // its own depth check, and a byte position in its error refers to the repaired text.
  if (auto repaired = RepairUTF8(text)) return attempt(*repaired);
  return first;
}

std::string Dump(const Json& v, int indent) {
  // Without the replace handler, dump throws on a string that holds invalid UTF-8. A negative
  // indent gives the compact form.
  return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string_view KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::binary: return "binary";
    case Json::value_t::discarded: return "discarded";
  }
  return "unknown";
}

std::string Decoder::Path() const {
  std::string out(root_);
  for (const auto& e : path_) {
    // A negative index marks a step by key. Root "cfg" with the steps "peers", 2 and "ip" gives
    // "cfg.peers[2].ip"; with an empty root the leading dot is left out.
    if (e.index >= 0) {
      out += fmt::format("[{}]", e.index);
    } else {
      if (!out.empty()) out += '.';
      out += e.key;
    }
  }
  return out.empty() ? std::string("value") : out;
}

void Decoder::Mismatch(std::string_view want, const Json& got) {
  // Path() describes the current position, so the message is built at the moment of failure; later
  // failures must not replace it.
  if (first_) return;
  first_ = Error(fmt::format("json: cannot decode {} into {} of type {}", KindName(got), Path(), want));
}

void Decoder::Fail(const Error& e) {
  if (first_) return;
  first_ = Error(fmt::format("json: {}: {}", Path(), e.text()));
}

Status Decoder::status() const {
  if (first_) return std::unexpected(*first_);
  return {};
}

void Codec<Time>::Decode(Time& v, const Json& j, Decoder& d) {
  // null counts as absent: v keeps its value and no error is recorded. v is also untouched after a
  // failure, as it is assigned only once parsing has succeeded.
  if (j.is_null()) return;
  if (!j.is_string()) {
    d.Mismatch("time", j);
    return;
  }
  auto t = Time::ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) {
    d.Fail(Error("invalid RFC 3339 time"));
    return;
  }
  v = *t;
}

}  // namespace palvenor::jsonfields
