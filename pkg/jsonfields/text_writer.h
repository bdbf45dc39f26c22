// Writes JSON text straight into a string, laid out exactly as Dump lays out
// the same value: compact, or indented by a number of blanks per level with
// "key": value members, "{}" and "[]" for empty containers and no final
// newline; control characters escaped, other text written as it is, invalid
// UTF-8 replaced by U+FFFD.
//
// The caller brackets every member with Key and every list element with
// Element, so the writer knows where separators and line breaks go:
//
//   w.BeginObject();
//   w.Key("name"); w.String(v.name);
//   w.Key("ports"); w.BeginArray();
//   for (int p : v.ports) { w.Element(); w.Int(p); }
//   w.EndArray();
//   w.EndObject();
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "intern/common/time.h"

namespace palvenor::jsonfields {

class TextWriter {
 public:
  // Appends to out. indent < 0 writes the compact form.
  TextWriter(std::string& out, int indent) : out_(out), indent_(indent) {}
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  void BeginObject() { Open('{'); }
  // Starts the member named key; its value follows.
  void Key(std::string_view key);
  void EndObject() { Close('}'); }

  void BeginArray() { Open('['); }
  // Starts the next list element; its value follows.
  void Element() { Separate(); }
  void EndArray() { Close(']'); }

  void Null() { out_ += "null"; }
  void Bool(bool v) { out_ += v ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void String(std::string_view v);
  // The quoted RFC 3339 form.
  void Time(const palvenor::Time& v);
  // A value held as a tree, at the current position and depth.
  void Value(const nlohmann::ordered_json& v);

 private:
  void Open(char c) {
    out_ += c;
    ++depth_;
    first_ = true;
  }
  void Close(char c);
  // The comma before every member or element but the first, and its line
  // break when indenting.
  void Separate();
  void NewLine();

  std::string& out_;
  const int indent_;
  size_t depth_ = 0;
  // No member or element written yet in the innermost open container.
  bool first_ = false;
};

}  // namespace palvenor::jsonfields
