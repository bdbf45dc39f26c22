/*
 * Converts values between the daemon's RPC types and the JSON of the pages, and turns failure
 * texts into wording or codes for them. PlainValue and PlainMap call each other to walk nested
 * replies, and JsonToValue goes the opposite way. MatchKeys works on JSON alone, renaming a page's
 * keys to those of a given shape. The functions share no state.
 */
#include "cmd/palvenor-ui/core/page_values.h"
#include "intern/common/strings.h"

#include <algorithm>
#include <cctype>

namespace palvenor::uicore {
namespace {

// Case matters here, so callers pass text already lowered and words in lower case.
bool Has(const std::string& t, std::string_view word) { return t.find(word) != std::string::npos; }

}  // namespace

// A match anywhere in the text replaces all of it, so details around the refusal do not reach the
// window.
std::string ForWindow(const std::string& text) {
  if (Has(Lower(text), "permission denied")) return std::string(kNotPermitted);
  return text;
}

// The first match decides: a text that reports a duplicate gets that code even if it also says
// "invalid", and one with both "ip" and "hostname" gets INVALID_IP.
std::string VDevErrorCode(const std::string& text) {
  const std::string t = Lower(text);
  if (Has(t, "already exists") || Has(t, "duplicate")) return "DUPLICATE";
  if (Has(t, "invalid") && Has(t, "ip")) return "INVALID_IP";
  if (Has(t, "invalid") && Has(t, "hostname")) return "INVALID_HOSTNAME";
  return "";
}

nlohmann::ordered_json PlainValue(const rpc::Value& v) {
  using K = rpc::Value::Kind;
  switch (v.kind()) {
    case K::Null: return nullptr;
    case K::Bool: return *v.AsBool();
    case K::Int: return *v.AsInt64();
    case K::Uint: return *v.AsUint64();
    case K::Float: return *v.AsFloat();
    case K::String: return *v.AsString();
    case K::Bytes: return nlohmann::ordered_json::array();
    case K::Time: return v.AsTime()->RFC3339();
    case K::Duration: return v.AsDuration()->count();
    case K::List: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& item : *v.AsList()) out.push_back(PlainValue(item));
      return out;
    }
    case K::Map: return PlainMap(*v.AsMap());
    // A record is encoded by its registered type. Without a type, or when encoding fails, the
    // result is null instead of an error.
    case K::Record: {
      const rpc::TypeInfo* type = v.RecordType();
      if (type == nullptr) return nullptr;
      auto j = type->encode(v.RecordData());
      return j ? *j : nlohmann::ordered_json();
    }
  }
  return nullptr;
}

nlohmann::ordered_json PlainMap(const rpc::Map& m) {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) out[k] = PlainValue(v);
  return out;
}

rpc::Value JsonToValue(const nlohmann::ordered_json& j) {
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_string()) return j.get<std::string>();
  // Integers must be tested first, because is_number is true for them as well. The parsed form
  // decides: 7 becomes an integer, while 7.5 and 7.0 become doubles.
  if (j.is_number_integer()) return rpc::Value(j.get<int64_t>());
  if (j.is_number()) return rpc::Value(j.get<double>());
  if (j.is_array()) {
    rpc::List list;
    for (const auto& item : j) list.push_back(JsonToValue(item));
    return rpc::Value(std::move(list));
  }
  if (j.is_object()) {
    rpc::Map map;
    for (const auto& [k, item] : j.items()) map[k] = JsonToValue(item);
    return rpc::Value(std::move(map));
  }
  // What is left, such as null, becomes an empty value.
  return rpc::Value();
}

nlohmann::ordered_json MatchKeys(const nlohmann::ordered_json& page, const nlohmann::ordered_json& shape) {
  using Json = nlohmann::ordered_json;
  if (!page.is_object() || !shape.is_object()) return page;
  // The shape key each page key stands for: its exact twin, else the first
  // that equals it folded.
  auto canonical = [&](const std::string& key) -> std::string {
    if (shape.contains(key)) return key;
    const std::string folded = Lower(key);
    // If several shape keys fold to the same text, the first in the shape's order is taken.
    for (const auto& [k, v] : shape.items())
      if (Lower(k) == folded) return k;
    return key;
  };
  Json out = Json::object();
  // Exact keys first, so a folded twin never hides the page's exact one.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [key, value] : page.items()) {
      const bool exact = shape.contains(key);
      // The first pass takes exact keys and the second the rest, so exact keys also come first in
      // the result.
      if ((pass == 0) != exact) continue;
      const std::string name = canonical(key);
      // With "Username" in the shape and both "username" and "Username" on the page, pass 0 stores
      // the exact one and pass 1 drops the other. Of two folded twins the earlier wins.
      if (out.contains(name)) continue;
      Json v = value;
      if (auto sub = shape.find(name); sub != shape.end()) {
        if (sub->is_object()) {
          // A value that is not an object comes back from this call unchanged.
          v = MatchKeys(value, *sub);
        } else if (sub->is_array() && !sub->empty() && value.is_array()) {
          // An empty list in the shape has no element to act as a model, so the page's list is
          // then kept as it is.
          v = Json::array();
          for (const auto& item : value) v.push_back(MatchKeys(item, sub->front()));
        }
      }
      out[name] = std::move(v);
    }
  }
  return out;
}

// Integers and floats are both "number".
std::string JsonKindName(const nlohmann::ordered_json& j) {
  if (j.is_string()) return "string";
  if (j.is_array()) return "list";
  if (j.is_object()) return "map";
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  return "null";
}

}  // namespace palvenor::uicore
