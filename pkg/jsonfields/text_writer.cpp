#include "pkg/jsonfields/text_writer.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "pkg/jsonfields/utf8.h"

namespace palvenor::jsonfields {

namespace {

using Json = nlohmann::ordered_json;

// The writer's output must equal the tree dump's, so these follow its
// escaping: the short forms where JSON has one, \u00xx (lower-case hex) for
// the other control characters, everything else (DEL and non-ASCII
// included) as it is.
void AppendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

// Bytes copied as they are without a look at their neighbours: printable
// ASCII but the quote and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

Json::error_handler_t constexpr kReplace = Json::error_handler_t::replace;

}  // namespace

void TextWriter::Key(std::string_view key) {
  Separate();
  String(key);
  out_ += indent_ >= 0 ? ": " : ":";
}

void TextWriter::Separate() {
  if (!first_) out_ += ',';
  first_ = false;
  if (indent_ >= 0) NewLine();
}

void TextWriter::Close(char c) {
  --depth_;
  // An empty container closes on the same line: "{}", "[]".
  if (!first_ && indent_ >= 0) NewLine();
  out_ += c;
  first_ = false;
}

void TextWriter::NewLine() {
  // One append of a line break and its blanks: this runs for every member.
  static constexpr std::string_view kLine =
      "\n                                                                ";
  size_t blanks = depth_ * static_cast<size_t>(indent_);
  size_t now = std::min(blanks, kLine.size() - 1);
  out_.append(kLine.data(), now + 1);
  if (blanks > now) out_.append(blanks - now, ' ');
}

void TextWriter::Int(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void TextWriter::Uint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void TextWriter::String(std::string_view v) {
  const size_t start = out_.size();
  out_ += '"';
  size_t run = 0;  // start of the bytes not copied yet
  size_t i = 0;
  while (i < v.size()) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t n = detail::ValidSeqLen(v, i);
      if (n == 0) {
        // Invalid UTF-8 is rare (hand-edited files, odd peer names): the
        // tree's writer does the replacement, for this text only.
        out_.resize(start);
        out_ += Json(std::string(v)).dump(-1, ' ', false, kReplace);
        return;
      }
      i += n;
      continue;
    }
    out_.append(v.data() + run, i - run);
    AppendEscaped(out_, c);
    run = ++i;
  }
  out_.append(v.data() + run, i - run);
  out_ += '"';
}

void TextWriter::Time(const palvenor::Time& v) {
  // The RFC 3339 form is plain ASCII: nothing to escape.
  out_ += '"';
  v.AppendRFC3339(out_);
  out_ += '"';
}

void TextWriter::Value(const Json& v) {
  std::string text = v.dump(indent_, ' ', false, kReplace);
  if (indent_ < 0 || depth_ == 0) {
    out_ += text;
    return;
  }
  // The dump indents from column 0; every line after its first moves right
  // by this writer's depth. Line breaks inside texts are escaped, so each
  // raw '\n' is the dump's own.
  const size_t shift = depth_ * static_cast<size_t>(indent_);
  size_t from = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    out_.append(text, from, nl + 1 - from);
    out_.append(shift, ' ');
    from = nl + 1;
  }
  out_.append(text, from);
}

}  // namespace palvenor::jsonfields
