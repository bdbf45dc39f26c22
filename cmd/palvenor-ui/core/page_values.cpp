#include "cmd/palvenor-ui/core/page_values.h"
#include "intern/common/strings.h"

#include <algorithm>
#include <cctype>

namespace palvenor::uicore {
namespace {

bool Has(const std::string& t, std::string_view word) { return t.find(word) != std::string::npos; }

}  // namespace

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
  return rpc::Value();
}

std::string JsonKindName(const nlohmann::ordered_json& j) {
  if (j.is_string()) return "string";
  if (j.is_array()) return "list";
  if (j.is_object()) return "map";
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  return "null";
}

}  // namespace palvenor::uicore
