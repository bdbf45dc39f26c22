// Small helpers for the stores' hand-written JSON forms.
//
// Stored files keep their key order (ordered_json). Decoding is lenient in
// the way the stores need: an absent key leaves the field as it was, null
// leaves it too, unknown keys are ignored, and a value of the wrong kind is
// remembered as the first error (the field keeps its value) so that callers
// can decide whether a half-decoded document counts as a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "intern/common/error.h"
#include "intern/common/fdio.h"
#include "intern/common/time.h"

namespace palvenor::stores {

using Json = nlohmann::ordered_json;

// Collects the first decoding problem of one document.
class JsonReader {
 public:
  explicit JsonReader(std::string_view what) : what_(what) {}

  void Text(const Json& obj, std::string_view key, std::string& out);
  void Bool(const Json& obj, std::string_view key, bool& out);
  void Int(const Json& obj, std::string_view key, int64_t& out);
  void Int(const Json& obj, std::string_view key, int& out);
  // A time as RFC 3339 text.
  void TimeAt(const Json& obj, std::string_view key, Time& out);

  // Records "json: cannot decode <kind> into <what>.<key>" unless an error
  // was recorded before.
  void Mismatch(std::string_view key, const Json& got);
  // Records e unless an error was recorded before.
  void Note(const Error& e) {
    if (!first_) first_ = e;
  }
  Status status() const;

 private:
  const Json* Find(const Json& obj, std::string_view key);
  std::string what_;
  std::optional<Error> first_;
};


// Parses text without throwing; errors name the byte offset only (files may
// hold secrets, so no text of the document is quoted). Text nested deeper
// than 64 levels fails with "JSON nested deeper than 64 levels".
Result<Json> ParseJson(std::string_view text);
// Indented by two blanks (indent < 0: compact), no final newline; invalid
// UTF-8 becomes U+FFFD instead of throwing.
std::string DumpJson(const Json& j, int indent = 2);

}  // namespace palvenor::stores
