#include "intern/rpc/codec.h"

#include <cmath>
#include <limits>

#include "pkg/jsondepth/depth.h"

namespace palvenor::rpc {
namespace {

std::string_view IntTag(int bits, bool is_signed) {
  switch (bits) {
    case 8: return is_signed ? "i8" : "u8";
    case 16: return is_signed ? "i16" : "u16";
    case 32: return is_signed ? "i32" : "u32";
    default: return is_signed ? "i64" : "u64";
  }
}

Error UnknownKind(std::string_view what) { return Error(fmt::format("rpc: unknown value kind \"{}\"", what)); }

template <class T>
Result<Value> DecodeInt(const Json& p, std::string_view tag) {
  if (p.is_number_unsigned()) {
    auto u = p.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return Value(static_cast<T>(u));
  } else if (p.is_number_integer()) {
    auto s = p.get<int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (s >= std::numeric_limits<T>::min() && s <= std::numeric_limits<T>::max()) return Value(static_cast<T>(s));
    } else {
      if (s >= 0 && static_cast<uint64_t>(s) <= std::numeric_limits<T>::max()) return Value(static_cast<T>(s));
    }
  }
  return Failf("rpc: bad {} value", tag);
}

Result<Value> DecodeTagged(const Json& j, int depth) {
  if (j.size() < 2 || !j[0].is_string()) return Fail("rpc: malformed tagged value");
  const std::string& tag = j[0].get_ref<const std::string&>();
  const Json& p = j[1];
  if (tag == "i64") return DecodeInt<int64_t>(p, tag);
  if (tag == "i32") return DecodeInt<int32_t>(p, tag);
  if (tag == "i16") return DecodeInt<int16_t>(p, tag);
  if (tag == "i8") return DecodeInt<int8_t>(p, tag);
  if (tag == "u64") return DecodeInt<uint64_t>(p, tag);
  if (tag == "u32") return DecodeInt<uint32_t>(p, tag);
  if (tag == "u16") return DecodeInt<uint16_t>(p, tag);
  if (tag == "u8") return DecodeInt<uint8_t>(p, tag);
  if (tag == "f64" || tag == "f32") {
    if (!p.is_number()) return Failf("rpc: bad {} value", tag);
    double d = p.get<double>();
    if (tag == "f32") return Value(static_cast<float>(d));
    return Value(d);
  }
  if (tag == "bytes") {
    if (!p.is_binary()) return Fail("rpc: bad bytes value");
    const auto& b = p.get_binary();
    return Value(Bytes(b.begin(), b.end()));
  }
  if (tag == "time") {
    if (!p.is_array() || p.size() != 3 || !p[0].is_number_integer() || !p[1].is_number_integer() ||
        !p[2].is_number_integer()) {
      return Fail("rpc: bad time value");
    }
    int64_t sec = p[0].get<int64_t>();
    int64_t nsec = p[1].get<int64_t>();
    int64_t off = p[2].get<int64_t>();
    // Years 1 to 9999 and real zone offsets only.
    if (nsec < 0 || nsec >= 1'000'000'000 || off < -86400 || off > 86400 || sec < -62135596800 ||
        sec > 253402300799) {
      return Fail("rpc: bad time value");
    }
    return Value(Time::FromUnix(sec, static_cast<int32_t>(nsec), static_cast<int32_t>(off)));
  }
  if (tag == "dur") {
    if (!p.is_number_integer()) return Fail("rpc: bad duration value");
    if (p.is_number_unsigned() && p.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail("rpc: bad duration value");
    }
    return Value(Duration(p.get<int64_t>()));
  }
  if (tag == "list") {
    if (!p.is_array()) return Fail("rpc: bad list value");
    List out;
    out.reserve(p.size());
    for (const auto& e : p) {
      auto v = DecodeValue(e, depth + 1);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return Value(std::move(out));
  }
  if (tag == "t") {
    if (j.size() != 3 || !p.is_string()) return Fail("rpc: malformed record value");
    const std::string& name = p.get_ref<const std::string&>();
    const TypeInfo* info = FindType(name);
    if (!info) return Fail(UnknownKind(name));
    std::shared_ptr<const void> data;
    try {
      auto d = info->decode(j[2]);
      if (!d) return Fail(Wrap(fmt::format("rpc: decoding {}", name), d.error()));
      data = std::move(*d);
    } catch (const std::exception&) {
      return Failf("rpc: decoding {}: invalid value", name);
    }
    return Value::FromRecord(*info, std::move(data));
  }
  return Fail(UnknownKind(tag));
}

Result<Json> EncodeRecord(const TypeInfo& info, const void* data) {
  try {
    return info.encode(data);
  } catch (const std::exception&) {
    return Failf("rpc: encoding {}: invalid value", info.name);
  }
}

Result<std::string> ToCBOR(const Json& j) {
  std::string out;
  try {
    Json::to_cbor(j, out);
  } catch (const std::exception&) {
    return Fail("rpc: cannot encode message");
  }
  if (out.size() > kMaxFrameSize) return Failf("rpc: message of {} bytes exceeds the 64 MiB limit", out.size());
  return out;
}

Result<uint64_t> Seq(const Json& doc) {
  auto it = doc.find("seq");
  if (it == doc.end() || !it->is_number_unsigned()) return Fail("rpc: message without sequence number");
  return it->get<uint64_t>();
}

Result<std::string> Text(const Json& doc, const char* key, bool required) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) {
    if (required) return Failf("rpc: message without {}", key);
    return std::string();
  }
  if (!it->is_string()) return Failf("rpc: bad {} in message", key);
  return it->get<std::string>();
}

Result<Map> OptionalMap(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Map{};
  return DecodeMap(*it, 1);
}

}  // namespace

Result<Json> EncodeValue(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null: return Json(nullptr);
    case K::Bool: return Json(*v.AsBool());
    case K::String: return Json(*v.AsString());
    case K::Int: return Json::array({IntTag(v.bits(), true), *v.AsInt64()});
    case K::Uint: return Json::array({IntTag(v.bits(), false), *v.AsUint64()});
    case K::Float: {
      double d = *v.AsFloat();
      return Json::array({v.bits() == 32 ? "f32" : "f64", d});
    }
    case K::Bytes: return Json::array({"bytes", Json::binary(*v.AsBytes())});
    case K::Time: {
      Time t = *v.AsTime();
      return Json::array({"time", Json::array({t.Unix(), t.Nanosecond(), t.Offset()})});
    }
    case K::Duration: return Json::array({"dur", v.AsDuration()->count()});
    case K::List: {
      Json items = Json::array();
      for (const auto& e : *v.AsList()) {
        auto j = EncodeValue(e);
        if (!j) return j;
        items.push_back(std::move(*j));
      }
      return Json::array({"list", std::move(items)});
    }
    case K::Map: return EncodeMap(*v.AsMap());
    case K::Record: {
      const TypeInfo* type = v.RecordType();
      if (!type) return Failf("rpc: type not registered: {}", v.RecordCppName());
      auto payload = EncodeRecord(*type, v.RecordData());
      if (!payload) return payload;
      return Json::array({"t", type->name, std::move(*payload)});
    }
  }
  return Fail("rpc: cannot encode value");
}

Result<Json> EncodeMap(const Map& m) {
  Json obj = Json::object();
  for (const auto& [k, v] : m) {
    auto j = EncodeValue(v);
    if (!j) return Fail(Wrap(fmt::format("rpc: key {}", k), j.error()));
    obj[k] = std::move(*j);
  }
  return obj;
}

Result<Value> DecodeValue(const Json& j, int depth) {
  if (depth > kMaxDepth) return Fail("rpc: message nested too deeply");
  switch (j.type()) {
    case Json::value_t::null: return Value();
    case Json::value_t::boolean: return Value(j.get<bool>());
    case Json::value_t::string: return Value(j.get<std::string>());
    case Json::value_t::object: {
      auto m = DecodeMap(j, depth);
      if (!m) return std::unexpected(m.error());
      return Value(std::move(*m));
    }
    case Json::value_t::array: return DecodeTagged(j, depth);
    default: return Fail(UnknownKind(j.type_name()));
  }
}

Result<Map> DecodeMap(const Json& j, int depth) {
  if (depth > kMaxDepth) return Fail("rpc: message nested too deeply");
  if (!j.is_object()) return Failf("rpc: expected a map, got {}", j.type_name());
  Map out;
  for (const auto& [k, v] : j.items()) {
    auto d = DecodeValue(v, depth + 1);
    if (!d) return Fail(Wrap(fmt::format("rpc: key {}", k), d.error()));
    out.insert_or_assign(k, std::move(*d));
  }
  return out;
}

Result<Json> ParseCBOR(std::string_view cbor, size_t max_elements) {
  if (cbor.size() > kMaxFrameSize) return Failf("rpc: message of {} bytes exceeds the 64 MiB limit", cbor.size());
  // The CBOR parser recurses once per level: the depth is checked first,
  // without building anything.
  auto measured = jsondepth::Measure(cbor, jsondepth::Format::kCBOR, kMaxDepth, true, max_elements);
  if (measured.outcome == jsondepth::Outcome::kTooDeep) {
    return Failf("rpc: message nested deeper than {} levels", kMaxDepth);
  }
  if (measured.outcome == jsondepth::Outcome::kTooMany) {
    return Failf("rpc: message holds more than {} elements", max_elements);
  }
  if (measured.outcome == jsondepth::Outcome::kMalformed) {
    if (measured.error_id == 0) return Fail("rpc: malformed message");
    return Failf("rpc: malformed message at byte {} ({})", measured.error_byte, measured.error_id);
  }
  try {
    Json j = Json::from_cbor(cbor.begin(), cbor.end(), true, false);
    if (j.is_discarded()) return Fail("rpc: malformed message");
    return j;
  } catch (const std::exception&) {
    return Fail("rpc: malformed message");
  }
}

Result<std::string> EncodeRequest(const Request& r) {
  Json doc = Json::object();
  doc["seq"] = r.seq;
  doc["method"] = r.method;
  if (r.args.empty()) {
    doc["args"] = nullptr;
  } else {
    auto args = EncodeMap(r.args);
    if (!args) return std::unexpected(args.error());
    doc["args"] = std::move(*args);
  }
  return ToCBOR(doc);
}

Result<std::string> EncodeResponse(const Response& r) {
  Json doc = Json::object();
  doc["seq"] = r.seq;
  doc["method"] = r.method;
  doc["error"] = r.error;
  if (!r.error.empty() || r.reply.empty()) {
    doc["reply"] = nullptr;
  } else {
    auto reply = EncodeMap(r.reply);
    if (!reply) return std::unexpected(reply.error());
    doc["reply"] = std::move(*reply);
  }
  return ToCBOR(doc);
}

Result<RequestHead> DecodeRequestHead(std::string_view cbor, size_t max_elements) {
  auto doc = ParseCBOR(cbor, max_elements);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return Fail("rpc: message is not a map");
  RequestHead r;
  auto seq = Seq(*doc);
  if (!seq) return std::unexpected(seq.error());
  r.seq = *seq;
  auto method = Text(*doc, "method", true);
  if (!method) return std::unexpected(method.error());
  r.method = std::move(*method);
  if (auto it = doc->find("args"); it != doc->end()) r.args = std::move(*it);
  return r;
}

Result<Map> DecodeArgs(const Json& args) {
  if (args.is_null()) return Map{};
  return DecodeMap(args, 1);
}

namespace {

// Rough sizes of what decoding builds: a map's tree node with its key, a
// JSON container of a record's wire form.
constexpr size_t kMapNodeCost = 64;
constexpr size_t kTextCost = 32;

// The bytes the contents of a record's wire form p unfold to: each
// container inside becomes an element of `child` bytes (for a list or map
// type its element size, deeper down the largest registered element), each
// text its bytes.
size_t PayloadCost(const Json& p, size_t child, size_t nested) {
  auto one = [&](const Json& v) -> size_t {
    switch (v.type()) {
      case Json::value_t::object:
      case Json::value_t::array: return child + PayloadCost(v, nested, nested);
      case Json::value_t::string: return kTextCost + v.get_ref<const std::string&>().size();
      case Json::value_t::binary: return kTextCost + v.get_binary().size();
      default: return 8;
    }
  };
  size_t cost = 0;
  if (p.is_object()) {
    for (const auto& [k, v] : p.items()) cost += kMapNodeCost + k.size() + one(v);
  } else if (p.is_array()) {
    for (const auto& v : p) cost += one(v);
  } else {
    cost += one(p);
  }
  return cost;
}

bool KeyListed(std::string_view keys, std::string_view key) {
  while (!keys.empty()) {
    auto comma = keys.find(',');
    if (keys.substr(0, comma) == key) return true;
    if (comma == std::string_view::npos) break;
    keys.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

size_t DecodedCost(const Json& j) {
  constexpr size_t kValue = sizeof(Value);
  switch (j.type()) {
    case Json::value_t::string: return kValue + j.get_ref<const std::string&>().size();
    case Json::value_t::object: {
      size_t cost = kValue;
      for (const auto& [k, v] : j.items()) cost += kMapNodeCost + k.size() + DecodedCost(v);
      return cost;
    }
    case Json::value_t::array: {
      if (j.size() < 2 || !j[0].is_string()) return kValue;
      const std::string& tag = j[0].get_ref<const std::string&>();
      const Json& p = j[1];
      if (tag == "list" && p.is_array()) {
        size_t cost = kValue;
        for (const auto& e : p) cost += DecodedCost(e);
        return cost;
      }
      if (tag == "bytes" && p.is_binary()) return kValue + p.get_binary().size();
      if (tag == "t" && j.size() == 3 && p.is_string()) {
        const TypeInfo* info = FindType(p.get_ref<const std::string&>());
        if (!info) return kValue;
        // The record, its shared owner, and what its wire form unfolds to.
        size_t nested = MaxItemSize();
        return kValue + 32 + info->size + PayloadCost(j[2], info->item_size ? info->item_size : nested, nested);
      }
      return kValue;
    }
    default: return kValue;
  }
}

Result<Map> DecodeArgs(const Json& args, const ArgLimits& limits, size_t* cost) {
  if (cost) *cost = 0;
  if (args.is_null()) return Map{};
  if (!args.is_object()) return Failf("rpc: expected a map, got {}", args.type_name());
  // Only the keys the method reads are looked at, and their cost is known
  // before anything is built.
  size_t total = 0;
  for (const auto& [k, v] : args.items()) {
    if (limits.keys && !KeyListed(*limits.keys, k)) continue;
    total += kMapNodeCost + k.size() + DecodedCost(v);
    if (limits.budget != 0 && total > limits.budget) {
      return Failf("rpc: arguments exceed the {} bytes this call may decode", limits.budget);
    }
  }
  if (cost) *cost = total;
  if (!limits.keys) return DecodeMap(args, 1);
  Map out;
  for (const auto& [k, v] : args.items()) {
    if (!KeyListed(*limits.keys, k)) continue;
    auto d = DecodeValue(v, 2);
    if (!d) return Fail(Wrap(fmt::format("rpc: key {}", k), d.error()));
    out.insert_or_assign(k, std::move(*d));
  }
  return out;
}

Result<Request> DecodeRequest(std::string_view cbor) {
  auto head = DecodeRequestHead(cbor, 0);
  if (!head) return std::unexpected(head.error());
  Request r;
  r.seq = head->seq;
  r.method = std::move(head->method);
  auto args = DecodeArgs(head->args);
  if (args) {
    r.args = std::move(*args);
  } else {
    r.args_error = args.error();
  }
  return r;
}

Result<Response> DecodeResponse(std::string_view cbor) { return DecodeResponse(cbor, 0, true); }

Result<Response> DecodeResponse(std::string_view cbor, size_t max_elements, bool with_reply) {
  auto doc = ParseCBOR(cbor, max_elements);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return Fail("rpc: message is not a map");
  Response r;
  auto seq = Seq(*doc);
  if (!seq) return std::unexpected(seq.error());
  r.seq = *seq;
  auto method = Text(*doc, "method", false);
  if (!method) return std::unexpected(method.error());
  r.method = std::move(*method);
  auto err = Text(*doc, "error", false);
  if (!err) return std::unexpected(err.error());
  r.error = std::move(*err);
  if (!with_reply) return r;
  auto reply = OptionalMap(*doc, "reply");
  if (!reply) return std::unexpected(reply.error());
  r.reply = std::move(*reply);
  return r;
}

}  // namespace palvenor::rpc
