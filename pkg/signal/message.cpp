#include "pkg/signal/message.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "intern/common/random.h"
#include "pkg/jsondepth/depth.h"

namespace palvenor::signal {

using nlohmann::json;

Result<std::string> EncodeMessage(const Message& m) {
  std::string_view raw = m.Payload.empty() ? std::string_view("null") : std::string_view(m.Payload);
  // Bounded nesting keeps the re-serialisation below from recursing deeply.
  if (auto depth = jsondepth::CheckJSON(raw); !depth) return std::unexpected(Wrap("invalid payload", depth.error()));
  json payload = json::parse(raw, nullptr, false);
  if (payload.is_discarded()) return Fail("payload is not valid JSON");
  json e = json::object();
  if (!m.Type.empty()) e["type"] = m.Type;
  e["from"] = m.From;
  e["to"] = m.To;
  e["payload"] = std::move(payload);
  return e.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

constexpr std::string_view kWhitespace = " \t\n\r";

// Index one past the JSON text starting with the quote at i.
size_t SkipText(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Index one past the JSON value starting at i. Iterative, so that the depth
// of the value costs no stack.
size_t SkipValue(std::string_view t, size_t i) {
  size_t depth = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      i = SkipText(t, i);
    } else if (c == '[' || c == '{') {
      ++depth;
      ++i;
    } else if (c == ']' || c == '}') {
      --depth;
      ++i;
    } else if (depth == 0) {
      // A number or literal ends at the first delimiter.
      while (i < t.size() && kWhitespace.find(t[i]) == std::string_view::npos && t[i] != ',' && t[i] != '}' &&
             t[i] != ']') {
        ++i;
      }
      return i;
    } else {
      ++i;
    }
    if (depth == 0) return i;
  }
  return i;
}

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && kWhitespace.find(t[i]) != std::string_view::npos) ++i;
  return i;
}

// The exact text of the value of the envelope's last "payload" member
// (duplicate keys: the last wins, as in the parsed tree); empty when there
// is none. text must be a JSON object that the parser accepted.
std::string_view RawPayload(std::string_view text) {
  std::string_view found;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return found;
  i = SkipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    size_t key_end = SkipText(text, i);
    std::string_view key = text.substr(i, key_end - i);
    bool is_payload = key == "\"payload\"";
    if (!is_payload && key.find('\\') != std::string_view::npos) {
      json k = json::parse(key, nullptr, false);
      is_payload = k.is_string() && k.get_ref<const std::string&>() == "payload";
    }
    i = SkipSpace(text, key_end);
    if (i >= text.size() || text[i] != ':') break;
    size_t value_start = SkipSpace(text, i + 1);
    size_t value_end = SkipValue(text, value_start);
    if (is_payload) found = text.substr(value_start, value_end - value_start);
    i = SkipSpace(text, value_end);
    if (i >= text.size() || text[i] != ',') break;
    i = SkipSpace(text, i + 1);
  }
  return found;
}

}  // namespace

Result<Message> DecodeMessage(std::string_view text) {
  // Frames come from any peer through the hub: nesting is bounded before
  // anything is built from one.
  if (auto depth = jsondepth::CheckJSON(text); !depth) return std::unexpected(Wrap("invalid message", depth.error()));
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Fail("invalid message: not JSON");
  if (!doc.is_object()) return Fail("invalid message: not a JSON object");
  Message m;
  auto text_of = [&](const char* key, std::string& out) -> Status {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_string()) return Failf("invalid message: {:?} is not a text", key);
    out = it->get<std::string>();
    return {};
  };
  if (auto s = text_of("type", m.Type); !s) return std::unexpected(s.error());
  if (auto s = text_of("from", m.From); !s) return std::unexpected(s.error());
  if (auto s = text_of("to", m.To); !s) return std::unexpected(s.error());
  // The payload stays as it came, undecoded; the handlers parse it.
  if (auto raw = RawPayload(text); !raw.empty()) m.Payload = std::string(raw);
  return m;
}

namespace {

struct URLParts {
  std::string scheme, rest;  // rest: everything after "scheme://"
};

Result<URLParts> SplitURL(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    // No scheme at all: the Go-style parser accepts it as a path.
    for (char c : url) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail("invalid control character in URL");
    }
    return URLParts{"", std::string(url)};
  }
  std::string scheme(url.substr(0, colon));
  bool scheme_ok = std::isalpha(static_cast<unsigned char>(scheme[0])) != 0 &&
                   std::all_of(scheme.begin(), scheme.end(), [](char c) {
                     return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                   });
  if (!scheme_ok) return Fail("missing protocol scheme");
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return Fail("invalid character in URL");
  }
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return URLParts{scheme, std::string(url.substr(colon + 1))};
}

}  // namespace

Result<std::string> DeriveURL(std::string_view config_server) {
  auto parts = SplitURL(config_server);
  if (!parts) return std::unexpected(Wrap("invalid config server URL", parts.error()));
  std::string scheme;
  if (parts->scheme == "http") {
    scheme = "ws";
  } else if (parts->scheme == "https") {
    scheme = "wss";
  } else {
    return Failf("unsupported scheme: {}", parts->scheme);
  }
  std::string_view rest = parts->rest;
  if (!rest.starts_with("//")) return Fail("invalid config server URL: missing host");
  rest.remove_prefix(2);
  // Authority ends at the first "/", "?" or "#".
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Keep query and fragment; replace the path.
  size_t q = tail.find_first_of("?#");
  std::string_view keep = q == std::string_view::npos ? std::string_view() : tail.substr(q);
  if (authority.empty()) return Fail("invalid config server URL: missing host");
  return scheme + "://" + std::string(authority) + "/api/client/signal" + std::string(keep);
}

std::string RedactURL(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t start = scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += authority.substr(at + 1);
  if (end != std::string_view::npos) out += url.substr(end);
  return out;
}

Duration JitteredBackoff(int attempt) {
  if (attempt < 1) attempt = 1;
  int64_t base = attempt >= 6 ? 30 : (int64_t{1} << (attempt - 1));
  if (base > 30) base = 30;
  // r uniform in [0, 1) with 53 bits; the delay is cut to whole seconds.
  double r = static_cast<double>(GetRandom().Uint64() >> 11) / static_cast<double>(uint64_t{1} << 53);
  auto secs = static_cast<int64_t>(static_cast<double>(base) + r * static_cast<double>(base));
  return std::chrono::seconds(secs);
}

}  // namespace palvenor::signal
