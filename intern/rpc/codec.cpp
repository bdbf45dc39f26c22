/*
 * Turns rpc requests and responses into CBOR and back. Null, booleans, texts and maps travel as
 * themselves; other kinds become an array of a tag and a payload, so that integer widths and
 * record types survive. Encoding writes the bytes directly, while EncodeValue and EncodeMap give
 * the same shape as a JSON tree. Decoding first checks size, depth and element count, then tries a
 * single-pass reader, and where that gives up it parses a tree that yields the answer or the
 * error. Both decoding paths must accept the same values, so a limit changed in one has to change
 * in the other.
 */
#include "intern/rpc/codec.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "pkg/jsondepth/depth.h"

namespace palvenor::rpc {
namespace {

// Sixteen unsigned bits give "u16"; a width other than 8, 16 or 32 is written as 64. DecodeTagged
// and FastReader::Tagged compare against these same names.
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
  // The unsigned test has to come first, because the library's is_number_integer is true for
  // unsigned numbers too, and a value above the int64 range would then be read as negative. A "u8"
  // of 300 fails here, since 300 is over 255.
  if (p.is_number_unsigned()) {
    auto u = p.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return Value(static_cast<T>(u));
  } else if (p.is_number_integer()) {
    auto s = p.get<int64_t>();
    // The two cases stay apart because comparing a negative s with an unsigned limit would convert
    // it to a huge number. For unsigned types the sign is therefore tested before the cast.
    if constexpr (std::is_signed_v<T>) {
      if (s >= std::numeric_limits<T>::min() && s <= std::numeric_limits<T>::max()) return Value(static_cast<T>(s));
    } else {
      if (s >= 0 && static_cast<uint64_t>(s) <= std::numeric_limits<T>::max()) return Value(static_cast<T>(s));
    }
  }
  return Failf("rpc: bad {} value", tag);
}

Result<Value> DecodeTagged(const Json& j, int depth) {
  // Two items are the minimum, as in ["i32", 7]. Items after the payload are ignored, except for
  // "t", which insists on exactly three.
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
    // Integers count as numbers too, so ["f64", 3] is accepted and becomes 3.0.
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
    // The range check above makes both narrowing casts lossless: nsec is below a billion and the
    // offset within 86400 either way.
    return Value(Time::FromUnix(sec, static_cast<int32_t>(nsec), static_cast<int32_t>(off)));
  }
  if (tag == "dur") {
    if (!p.is_number_integer()) return Fail("rpc: bad duration value");
    // An unsigned value above the int64 maximum, such as 9223372036854775808, would turn into a
    // negative duration, so it is refused before the conversion.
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
      // The elements count one level deeper than the list. The first bad element ends the
      // decoding, and its error is passed on without an index.
      auto v = DecodeValue(e, depth + 1);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return Value(std::move(out));
  }
  if (tag == "t") {
    // A record is ["t", name, payload], and the name must be registered because the registry
    // supplies the decoder for the payload.
    if (j.size() != 3 || !p.is_string()) return Fail("rpc: malformed record value");
    const std::string& name = p.get_ref<const std::string&>();
    const TypeInfo* info = FindType(name);
    if (!info) return Fail(UnknownKind(name));
    std::shared_ptr<const void> data;
    // A type's decoder works on JSON and may throw when a field has the wrong type. The exception
    // is turned into an error here, so callers deal with Result alone.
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

// The CBOR writer. Heads take their shortest form and a map's keys come in
// its order, so a message comes out as the very bytes that its JSON tree
// would give through Json::to_cbor, without the tree being built; only a
// record's payload, which its encoder hands over as JSON, goes through it.
void Head(std::string& out, uint8_t major, uint64_t n) {
  // The major type fills the top three bits and the low five hold the number itself or a code for
  // its width. Major 3 with n = 5 gives the single byte 0x65; major 0 with n = 300 gives 19 01 2c.
  const auto m = static_cast<uint8_t>(major << 5);
  auto put = [&out](uint8_t first, uint64_t v, int bytes) {
    out.push_back(static_cast<char>(first));
    // The most significant byte goes out first, as CBOR requires.
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  if (n <= 23) {
    out.push_back(static_cast<char>(m | n));
  } else if (n <= 0xff) {
    put(m | 24, n, 1);
  } else if (n <= 0xffff) {
    put(m | 25, n, 2);
  } else if (n <= 0xffffffffu) {
    put(m | 26, n, 4);
  } else {
    put(m | 27, n, 8);
  }
}

void PutText(std::string& out, std::string_view s) {
  Head(out, 3, s.size());
  out.append(s);
}

void PutInt(std::string& out, int64_t v) {
  if (v >= 0) {
    Head(out, 0, static_cast<uint64_t>(v));
  } else {
    // CBOR stores a negative number as -1 - v: -1 becomes 0x20 and -500 becomes 39 01 f3, which
    // holds 499. The subtraction cannot overflow, since the smallest int64 maps to the largest.
    Head(out, 1, static_cast<uint64_t>(-1 - v));
  }
}

// A float as the shortest of single and double precision that holds it
// exactly; NaN and the infinities in half precision.
void PutFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    // The length is given explicitly because the last byte is zero and would otherwise end the
    // literal early. The sign and payload of a NaN are not kept. FastReader takes no
    // half-precision floats, so a message with one is decoded through the tree.
    out.append("\xf9\x7e\x00", 3);
    return;
  }
  if (std::isinf(d)) {
    out.append(d > 0 ? std::string_view("\xf9\x7c\x00", 3) : std::string_view("\xf9\xfc\x00", 3));
    return;
  }
  // The range is tested before the cast because converting a double outside the float range is
  // undefined. 1.5 survives the round trip and takes five bytes; 0.1 does not and takes nine.
  if (d >= static_cast<double>(std::numeric_limits<float>::lowest()) &&
      d <= static_cast<double>(std::numeric_limits<float>::max()) &&
      static_cast<double>(static_cast<float>(d)) == d) {
    uint32_t bits = 0;
    const float f = static_cast<float>(d);
    std::memcpy(&bits, &f, sizeof bits);
    out.push_back(static_cast<char>(0xfa));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(bits >> (8 * i)));
    return;
  }
  uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  out.push_back(static_cast<char>(0xfb));
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(bits >> (8 * i)));
}

// A two-element [tag, ...] array's head and tag.
void PutTag(std::string& out, std::string_view tag, uint64_t items = 2) {
  // Only the head and the tag are written. The caller must append exactly items - 1 further items,
  // or everything after them is misread. The start of ["i32", 7] is 82 63 69 33 32, and its
  // payload adds 07.
  Head(out, 4, items);
  PutText(out, tag);
}

Result<Json> EncodeRecord(const TypeInfo& info, const void* data);
Status WriteMap(std::string& out, const Map& m);

// Appends v's wire form; the errors are EncodeValue's. A failure of the
// CBOR writer itself throws, for the message's encoder to report.
Status WriteValue(std::string& out, const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null: out.push_back(static_cast<char>(0xf6)); return {};
    case K::Bool: out.push_back(static_cast<char>(*v.AsBool() ? 0xf5 : 0xf4)); return {};
    case K::String: PutText(out, *v.AsString()); return {};
    case K::Int:
      PutTag(out, IntTag(v.bits(), true));
      PutInt(out, *v.AsInt64());
      return {};
    case K::Uint:
      PutTag(out, IntTag(v.bits(), false));
      // The head is written directly because PutInt takes an int64, which would turn the upper
      // half of the uint64 range negative.
      Head(out, 0, *v.AsUint64());
      return {};
    case K::Float:
      // The tag records the width of the value, while PutFloat picks the wire width by its
      // content: a double of 1.5 goes out tagged "f64" in single precision.
      PutTag(out, v.bits() == 32 ? "f32" : "f64");
      PutFloat(out, *v.AsFloat());
      return {};
    case K::Bytes: {
      const Bytes& b = *v.AsBytes();
      PutTag(out, "bytes");
      Head(out, 2, b.size());
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      return {};
    }
    case K::Time: {
      Time t = *v.AsTime();
      PutTag(out, "time");
      // Three integers in fixed order: seconds, nanoseconds, zone offset. Both decoders read them
      // by position.
      Head(out, 4, 3);
      PutInt(out, t.Unix());
      PutInt(out, t.Nanosecond());
      PutInt(out, t.Offset());
      return {};
    }
    case K::Duration:
      PutTag(out, "dur");
      PutInt(out, v.AsDuration()->count());
      return {};
    case K::List: {
      const List& items = *v.AsList();
      PutTag(out, "list");
      Head(out, 4, items.size());
      for (const auto& e : items) {
        // On failure the buffer holds half a list. That does no harm, because WriteMessage drops
        // the whole buffer when an error comes back.
        if (auto st = WriteValue(out, e); !st) return st;
      }
      return {};
    }
    case K::Map: return WriteMap(out, *v.AsMap());
    case K::Record: {
      const TypeInfo* type = v.RecordType();
      if (!type) return Failf("rpc: type not registered: {}", v.RecordCppName());
      // The payload is encoded before the tag goes out, since the encoder may still fail. to_cbor
      // then appends to the same buffer.
      auto payload = EncodeRecord(*type, v.RecordData());
      if (!payload) return std::unexpected(payload.error());
      PutTag(out, "t", 3);
      PutText(out, type->name);
      Json::to_cbor(*payload, out);
      return {};
    }
  }
  return Fail("rpc: cannot encode value");
}

Status WriteMap(std::string& out, const Map& m) {
  // The head promises this many pairs, so each entry has to write exactly one key and one value.
  Head(out, 5, m.size());
  for (const auto& [k, v] : m) {
    PutText(out, k);
    // Each enclosing map adds its own key to the error, so a failure deep inside names the path to
    // it.
    if (auto st = WriteValue(out, v); !st) return Fail(Wrap(fmt::format("rpc: key {}", k), st.error()));
  }
  return {};
}

// A whole message behind room for its frame's 4-byte length (framed) or
// without it; write fills in the CBOR map.
template <class Write>
Result<std::string> WriteMessage(bool framed, Write&& write) {
  std::string out;
  out.reserve(256);
  // The length is not known yet, so four bytes are held open and filled in at the end. The body
  // need not be copied behind a prefix.
  if (framed) out.append(4, '\0');
  try {
    if (auto st = write(out); !st) return std::unexpected(st.error());
  } catch (const std::exception&) {
    return Fail("rpc: cannot encode message");
  }
  // The limit applies to the body alone, so the framed and unframed forms of a message accept the
  // same sizes.
  const size_t body = out.size() - (framed ? 4 : 0);
  if (body > kMaxFrameSize) return Failf("rpc: message of {} bytes exceeds the 64 MiB limit", body);
  if (framed) {
    const auto n = static_cast<uint32_t>(body);
    // The length is written with its highest byte first: a body of 300 bytes gets 00 00 01 2c.
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>(n >> (8 * (3 - i)));
  }
  return out;
}

Result<std::string> WriteRequest(const Request& r, bool framed) {
  return WriteMessage(framed, [&r](std::string& out) -> Status {
    // The count must match the keys written below: seq, method and args, where args is written
    // even when there are none.
    Head(out, 5, 3);
    PutText(out, "seq");
    Head(out, 0, r.seq);
    PutText(out, "method");
    PutText(out, r.method);
    PutText(out, "args");
    // Empty arguments go out as null, not as an empty map. DecodeArgs turns null back into an
    // empty map, and FastDecode handles only null or absent arguments.
    if (r.args.empty()) {
      out.push_back(static_cast<char>(0xf6));
      return {};
    }
    return WriteMap(out, r.args);
  });
}

Result<std::string> WriteResponse(const Response& r, bool framed) {
  return WriteMessage(framed, [&r](std::string& out) -> Status {
    Head(out, 5, 4);
    PutText(out, "seq");
    Head(out, 0, r.seq);
    PutText(out, "method");
    PutText(out, r.method);
    PutText(out, "error");
    PutText(out, r.error);
    PutText(out, "reply");
    // A response with an error drops its reply and sends null, so a receiver never sees both. An
    // empty reply is sent the same way.
    if (!r.error.empty() || r.reply.empty()) {
      out.push_back(static_cast<char>(0xf6));
      return {};
    }
    return WriteMap(out, r.reply);
  });
}

Result<Json> EncodeRecord(const TypeInfo& info, const void* data) {
  try {
    return info.encode(data);
  } catch (const std::exception&) {
    return Failf("rpc: encoding {}: invalid value", info.name);
  }
}

Result<uint64_t> Seq(const Json& doc) {
  auto it = doc.find("seq");
  // The parser gives non-negative CBOR integers as unsigned, so negative numbers, floats and texts
  // all end in this error, just like a missing key.
  if (it == doc.end() || !it->is_number_unsigned()) return Fail("rpc: message without sequence number");
  return it->get<uint64_t>();
}

Result<std::string> Text(const Json& doc, const char* key, bool required) {
  auto it = doc.find(key);
  // A missing key and a null are treated alike: an error if the text is required, an empty string
  // if not. A value of another type fails in both cases.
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
  // The map starts at level 1, as in DecodeArgs and FastDecode. All three have to agree, or the
  // nesting limit would depend on the path taken.
  return DecodeMap(*it, 1);
}

}  // namespace

// Mirrors WriteValue case by case, down to the error texts. A new kind needs a case in both, and a
// branch in both decoders.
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
      // Without a registered type there is neither a name for the receiver to look up nor an
      // encoder to call.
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
  // Checked on entry, before any further descent, so the recursion through lists and maps stays
  // bounded.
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
    // Bare numbers and bare binary data land here. They are refused because without a tag the
    // width or kind of the value would be unknown.
    default: return Fail(UnknownKind(j.type_name()));
  }
}

Result<Map> DecodeMap(const Json& j, int depth) {
  // The check is repeated here because DecodeArgs and OptionalMap call this function without
  // passing through DecodeValue.
  if (depth > kMaxDepth) return Fail("rpc: message nested too deeply");
  if (!j.is_object()) return Failf("rpc: expected a map, got {}", j.type_name());
  Map out;
  for (const auto& [k, v] : j.items()) {
    // Values count one level deeper than their map. DecodeValue hands a map its own depth
    // unchanged, so a nested map is counted once.
    auto d = DecodeValue(v, depth + 1);
    if (!d) return Fail(Wrap(fmt::format("rpc: key {}", k), d.error()));
    out.insert_or_assign(k, std::move(*d));
  }
  return out;
}

namespace {

// The checks ParseCBOR makes before it builds the tree.
Status CheckCBOR(std::string_view cbor, size_t max_elements) {
  // The size comes first because it costs nothing, while the measuring below walks through the
  // bytes.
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
    // Without an error number there is no detail to report, so the message leaves out the
    // position.
    if (measured.error_id == 0) return Fail("rpc: malformed message");
    return Failf("rpc: malformed message at byte {} ({})", measured.error_byte, measured.error_id);
  }
  return {};
}

// Reads the values of a message that CheckCBOR passed straight from its
// bytes, without the JSON tree. It takes only the plain forms that the
// writer above produces (definite lengths, no duplicate keys, integers and
// single or double floats); at anything else, and wherever the tree would
// give an error, it gives up (false), and the message is decoded again
// through the tree, which then gives the answer or the error. So what it
// does decode is what the tree would have given.
class FastReader {
 public:
  // The reader copies nothing and owns nothing. It and the text views it hands out are valid only
  // as long as the input bytes.
  explicit FastReader(std::string_view in)
      : p_(reinterpret_cast<const uint8_t*>(in.data())), end_(p_ + in.size()) {}

  bool at_end() const { return p_ == end_; }

  // The next item's head: major type and argument (a definite length or
  // an integer's magnitude). Gives up at indefinite lengths, floats and
  // simple values, which Peek tells apart.
  bool Head(uint8_t& major, uint64_t& arg) {
    if (p_ >= end_) return false;
    const uint8_t b = *p_;
    major = b >> 5;
    const uint8_t info = b & 0x1f;
    // On failure p_ has not moved, so a caller may try another reading of the same item.
    if (major == 7) return false;
    if (info < 24) {
      arg = info;
      ++p_;
      return true;
    }
    // Codes 28 to 30 are reserved and 31 means an indefinite length.
    if (info > 27) return false;
    // Code 24 means one byte, 25 two, 26 four and 27 eight. With 19 01 2c the code is 25, n is 2
    // and arg becomes 0x012c, which is 300.
    const int n = 1 << (info - 24);
    if (end_ - p_ < 1 + n) return false;
    arg = 0;
    for (int i = 1; i <= n; ++i) arg = (arg << 8) | p_[i];
    p_ += 1 + n;
    return true;
  }
  // At the end of the input this gives 0xff, a byte with which no plain item starts, so callers
  // fail without an end check of their own.
  uint8_t Peek() const { return p_ < end_ ? *p_ : 0xff; }
  bool Skip1(uint8_t b) {
    if (Peek() != b) return false;
    ++p_;
    return true;
  }
  bool Text(std::string_view& out) {
    uint8_t major = 0;
    uint64_t n = 0;
    // The length is compared with the bytes that are left before the pointer moves, so a huge
    // length cannot push it past the end.
    if (!Head(major, n) || major != 3 || n > static_cast<uint64_t>(end_ - p_)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }
  // A float (single or double precision) as a double.
  bool Float(double& out) {
    const uint8_t b = Peek();
    // The byte count is checked before the bits are read. On failure p_ stays put, which lets
    // Tagged try the same item as an integer.
    if (b == 0xfa && end_ - p_ >= 5) {
      uint32_t bits = 0;
      for (int i = 1; i <= 4; ++i) bits = (bits << 8) | p_[i];
      float f = 0;
      std::memcpy(&f, &bits, sizeof f);
      out = static_cast<double>(f);
      p_ += 5;
      return true;
    }
    if (b == 0xfb && end_ - p_ >= 9) {
      uint64_t bits = 0;
      for (int i = 1; i <= 8; ++i) bits = (bits << 8) | p_[i];
      std::memcpy(&out, &bits, sizeof out);
      p_ += 9;
      return true;
    }
    return false;
  }
  // Steps over one item of any plain form.
  bool Skip() {
    const uint8_t b = Peek();
    if (b == 0xf4 || b == 0xf5 || b == 0xf6) return ++p_, true;
    if (b == 0xfa || b == 0xfb) {
      double d = 0;
      return Float(d);
    }
    uint8_t major = 0;
    uint64_t n = 0;
    if (!Head(major, n)) return false;
    switch (major) {
      case 0:
      // The head of an integer is the whole item, and Head has already stepped over it.
      case 1: return true;
      case 2:
      case 3:
        if (n > static_cast<uint64_t>(end_ - p_)) return false;
        p_ += n;
        return true;
      case 4:
        // This recursion has no depth limit of its own and relies on CheckCBOR having measured the
        // message. A count larger than the items present ends at the first failing Skip.
        for (uint64_t i = 0; i < n; ++i) {
          if (!Skip()) return false;
        }
        return true;
      case 5:
        for (uint64_t i = 0; i < n; ++i) {
          std::string_view k;
          // Keys must be texts, as in Map.
          if (!Text(k) || !Skip()) return false;
        }
        return true;
      default: return false;
    }
  }

  bool Value(rpc::Value& out, int depth);
  bool Map(rpc::Map& out, int depth);

 private:
  bool Tagged(rpc::Value& out, uint64_t items, int depth);
  template <class T>
  bool Int(rpc::Value& out) {
    uint8_t major = 0;
    uint64_t n = 0;
    if (!Head(major, n)) return false;
    if (major == 0) {
      // The comparison is made in 64 unsigned bits before narrowing, so 300 read as a uint8_t
      // gives up instead of becoming 44.
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = rpc::Value(static_cast<T>(n));
      return true;
    }
    if (major != 1) return false;
    // The tree's integer for a negative head: -1 - n, in 64 bits.
    const auto s = static_cast<int64_t>(~n);
    // The head byte 0x29 carries n = 9, and its complement read as signed is -10, the same as -1 -
    // 9.
    if constexpr (std::is_signed_v<T>) {
      if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) return false;
    } else {
      if (s < 0 || static_cast<uint64_t>(s) > std::numeric_limits<T>::max()) return false;
    }
    out = rpc::Value(static_cast<T>(s));
    return true;
  }
  // An integer as the tree's int64 reading of it.
  bool Int64(int64_t& out, bool& was_unsigned, uint64_t& magnitude) {
    uint8_t major = 0;
    uint64_t n = 0;
    if (!Head(major, n) || major > 1) return false;
    // A magnitude above the int64 range comes out of the cast as a negative number. The sign flag
    // and the raw magnitude are passed along so that callers can tell.
    was_unsigned = major == 0;
    magnitude = n;
    out = major == 0 ? static_cast<int64_t>(n) : static_cast<int64_t>(~n);
    return true;
  }

  // p_ is the next unread byte and end_ the one past the last; p_ never passes end_.
  const uint8_t* p_;
  const uint8_t* end_;
};

bool FastReader::Map(rpc::Map& out, int depth) {
  if (depth > kMaxDepth) return false;
  uint8_t major = 0;
  uint64_t n = 0;
  // On failure out may already hold some entries, so the caller has to throw it away. Value uses a
  // local map and DecodeResponse a response of its own for this.
  if (!Head(major, n) || major != 5) return false;
  for (uint64_t i = 0; i < n; ++i) {
    std::string_view k;
    if (!Text(k)) return false;
    rpc::Value v;
    // The depths follow DecodeMap exactly, so a message on the limit is treated alike on both
    // paths.
    if (!Value(v, depth + 1)) return false;
    // A key given twice: the tree keeps the first place and the last value.
    if (!out.try_emplace(std::string(k), std::move(v)).second) return false;
  }
  return true;
}

bool FastReader::Value(rpc::Value& out, int depth) {
  if (depth > kMaxDepth) return false;
  const uint8_t b = Peek();
  if (b == 0xf6) return ++p_, out = rpc::Value(), true;
  if (b == 0xf4 || b == 0xf5) return ++p_, out = rpc::Value(b == 0xf5), true;
  // The top three bits give the major type. Bare integers, byte strings and floats fall to the
  // default; the tree refuses them and words the error.
  switch (b >> 5) {
    case 3: {
      std::string_view t;
      if (!Text(t)) return false;
      out = rpc::Value(std::string(t));
      return true;
    }
    case 5: {
      rpc::Map m;
      if (!Map(m, depth)) return false;
      out = rpc::Value(std::move(m));
      return true;
    }
    case 4: {
      uint8_t major = 0;
      uint64_t n = 0;
      if (!Head(major, n)) return false;
      // The head has been consumed, so Tagged starts at the tag and needs the item count to know
      // how many items follow.
      return Tagged(out, n, depth);
    }
    default: return false;
  }
}

bool FastReader::Tagged(rpc::Value& out, uint64_t items, int depth) {
  std::string_view tag;
  if (items < 2 || !Text(tag)) return false;
  // A branch sets ok once its payload is read completely. An unknown tag leaves it false, and the
  // tree then names the tag in its error.
  bool ok = false;
  if (tag == "i64") {
    ok = Int<int64_t>(out);
  } else if (tag == "i32") {
    ok = Int<int32_t>(out);
  } else if (tag == "i16") {
    ok = Int<int16_t>(out);
  } else if (tag == "i8") {
    ok = Int<int8_t>(out);
  } else if (tag == "u64") {
    ok = Int<uint64_t>(out);
  } else if (tag == "u32") {
    ok = Int<uint32_t>(out);
  } else if (tag == "u16") {
    ok = Int<uint16_t>(out);
  } else if (tag == "u8") {
    ok = Int<uint8_t>(out);
  } else if (tag == "f64" || tag == "f32") {
    double d = 0;
    int64_t s = 0;
    bool was_unsigned = false;
    uint64_t u = 0;
    // A float tag may carry an integer, as in the tree's decoder. A failed Float has consumed
    // nothing, so Int64 starts at the same byte.
    if (Float(d)) {
      ok = true;
    } else if (Int64(s, was_unsigned, u)) {
      // The magnitude is used for non-negative numbers because s would be negative above the int64
      // range.
      d = was_unsigned ? static_cast<double>(u) : static_cast<double>(s);
      ok = true;
    }
    if (ok) out = tag == "f32" ? rpc::Value(static_cast<float>(d)) : rpc::Value(d);
  } else if (tag == "bytes") {
    uint8_t major = 0;
    uint64_t n = 0;
    // The length is checked before the copy, so the byte range stays inside the input.
    if (Head(major, n) && major == 2 && n <= static_cast<uint64_t>(end_ - p_)) {
      out = rpc::Value(Bytes(p_, p_ + n));
      p_ += n;
      ok = true;
    }
  } else if (tag == "time") {
    uint8_t major = 0;
    uint64_t n = 0;
    int64_t v[3] = {};
    ok = Head(major, n) && major == 4 && n == 3;
    for (int i = 0; ok && i < 3; ++i) {
      bool was_unsigned = false;
      uint64_t u = 0;
      ok = Int64(v[i], was_unsigned, u);
    }
    // The bounds below repeat those of DecodeTagged and must stay equal to them. With a looser one
    // here, a time would pass that the tree refuses.
    const int64_t sec = v[0], nsec = v[1], off = v[2];
    if (ok && (nsec < 0 || nsec >= 1'000'000'000 || off < -86400 || off > 86400 || sec < -62135596800 ||
               sec > 253402300799)) {
      ok = false;
    }
    if (ok) out = rpc::Value(Time::FromUnix(sec, static_cast<int32_t>(nsec), static_cast<int32_t>(off)));
  } else if (tag == "dur") {
    int64_t d = 0;
    bool was_unsigned = false;
    uint64_t u = 0;
    // Values over the int64 maximum have already wrapped in d, so the check looks at the raw
    // magnitude.
    ok = Int64(d, was_unsigned, u) &&
         !(was_unsigned && u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    if (ok) out = rpc::Value(Duration(d));
  } else if (tag == "list") {
    uint8_t major = 0;
    uint64_t n = 0;
    // Each element takes at least one byte, so a count above the bytes left cannot be true.
    // Testing this before the reserve keeps a false count from claiming memory.
    if (Head(major, n) && major == 4 && n <= static_cast<uint64_t>(end_ - p_)) {
      List list;
      list.reserve(n);
      ok = true;
      for (uint64_t i = 0; ok && i < n; ++i) {
        // The element is created first and then filled in place. If it fails, the whole list is
        // dropped and out stays untouched.
        list.emplace_back();
        ok = Value(list.back(), depth + 1);
      }
      if (ok) out = rpc::Value(std::move(list));
    }
  } else if (tag == "t") {
    std::string_view name;
    if (items != 3 || !Text(name)) return false;
    const TypeInfo* info = FindType(name);
    if (!info) return false;
    // The record's decoder reads JSON: its payload alone goes through
    // the tree.
    const uint8_t* start = p_;
    // Skipping finds where the payload ends, so exactly the bytes from start to p_ go to the JSON
    // parser.
    if (!Skip()) return false;
    Json payload = Json::from_cbor(start, p_, true, false);
    if (payload.is_discarded()) return false;
    try {
      auto d = info->decode(payload);
      // The error is dropped here on purpose: the tree pass runs the decoder again and reports it.
      // A decoder may thus run twice on the same bad record.
      if (!d) return false;
      out = rpc::Value::FromRecord(*info, std::move(*d));
    } catch (const std::exception&) {
      return false;
    }
    // This branch returns by itself because the count was exactly three, which leaves no extra
    // items to skip.
    return true;
  }
  if (!ok) return false;
  // Items past the tag's payload are not read by the tree's decoder either.
  for (uint64_t i = 2; i < items; ++i) {
    if (!Skip()) return false;
  }
  return true;
}

// The envelope's keys, read in one pass: each value must have the plain
// form the tree's decoder accepts, else the reader gives up.
struct FastEnvelope {
  // method and error are views into the message, so they have to be copied before its bytes go
  // away. The flags catch repeated keys and show at the end whether the required ones came.
  uint64_t seq = 0;
  std::string_view method;
  std::string_view error;
  bool have_seq = false, have_method = false, have_error = false, have_args = false, have_reply = false;
};

// Reads a response (with_reply: its reply map too) or, for a request, its
// envelope when its arguments are null or absent.
bool FastDecode(std::string_view cbor, bool request, bool with_reply, FastEnvelope& env, rpc::Map* reply) {
  FastReader r(cbor);
  uint8_t major = 0;
  uint64_t n = 0;
  if (!r.Head(major, n) || major != 5) return false;
  for (uint64_t i = 0; i < n; ++i) {
    std::string_view k;
    if (!r.Text(k)) return false;
    bool* seen = nullptr;
    if (k == "seq") {
      seen = &env.have_seq;
      // The flag is tested before the value is overwritten. Only major type 0 is taken, matching
      // Seq, which insists on an unsigned number.
      if (*seen || !r.Head(major, env.seq) || major != 0) return false;
    } else if (k == "method" || (!request && k == "error")) {
      const bool is_method = k == "method";
      seen = is_method ? &env.have_method : &env.have_error;
      if (*seen) return false;
      std::string_view& text = is_method ? env.method : env.error;
      // A request without a method name is an error: the tree says which.
      if (r.Peek() == 0xf6 && !(request && is_method)) {
        r.Skip1(0xf6);
      } else if (!r.Text(text)) {
        return false;
      }
    } else if (request && k == "args") {
      seen = &env.have_args;
      // Arguments other than null need the tree anyway, because DecodeRequestHead hands them on as
      // JSON.
      if (*seen || !r.Skip1(0xf6)) return false;
    } else if (!request && k == "reply") {
      seen = &env.have_reply;
      if (*seen) return false;
      if (!with_reply) {
        // Not read at all.
        if (!r.Skip()) return false;
      } else if (!r.Skip1(0xf6) && !r.Map(*reply, 1)) {
        return false;
      }
    } else {
      // A key the decoder does not read: a duplicate of it would not
      // matter, but its value must be skippable.
      if (!r.Skip()) return false;
      // seen is still null for such a key, so the assignment at the end of the loop has to be
      // passed over.
      continue;
    }
    *seen = true;
  }
  // Bytes after the map or a missing sequence number are errors, and the tree pass words them.
  if (!r.at_end() || !env.have_seq) return false;
  if (request && !env.have_method) return false;
  return true;
}

}  // namespace

Result<Json> ParseCBOR(std::string_view cbor, size_t max_elements) {
  // The check has to come before from_cbor, which recurses with the nesting of the input.
  if (auto st = CheckCBOR(cbor, max_elements); !st) return std::unexpected(st.error());
  try {
    // The first flag demands that the whole input is used up. The second makes a syntax error give
    // a discarded value instead of an exception.
    Json j = Json::from_cbor(cbor.begin(), cbor.end(), true, false);
    if (j.is_discarded()) return Fail("rpc: malformed message");
    return j;
  } catch (const std::exception&) {
    return Fail("rpc: malformed message");
  }
}

Result<std::string> EncodeRequest(const Request& r) { return WriteRequest(r, false); }

Result<std::string> EncodeResponse(const Response& r) { return WriteResponse(r, false); }

// The framed form holds the same bytes as EncodeRequest behind their 4-byte length, so it can be
// sent as it is.
Result<std::string> EncodeRequestFrame(const Request& r) { return WriteRequest(r, true); }

Result<std::string> EncodeResponseFrame(const Response& r) { return WriteResponse(r, true); }

Result<RequestHead> DecodeRequestHead(std::string_view cbor, size_t max_elements) {
  // This must run before FastDecode, whose skipping recurses without a limit. ParseCBOR repeats
  // the check, but only for messages that need the tree.
  if (auto st = CheckCBOR(cbor, max_elements); !st) return std::unexpected(st.error());
  // A call without arguments, the common case, is read without the tree.
  if (FastEnvelope env; FastDecode(cbor, true, false, env, nullptr)) {
    return RequestHead{env.seq, std::string(env.method), Json()};
  }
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
  // The arguments are moved out undecoded, so the caller can look at the method first and choose
  // the limits for DecodeArgs.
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
// Charged for each text or binary value on top of its bytes: a text of five bytes costs 37.
constexpr size_t kTextCost = 32;

// The bytes the contents of a record's wire form p unfold to: each
// container inside becomes an element of `child` bytes (for a list or map
// type its element size, deeper down the largest registered element), each
// text its bytes.
size_t PayloadCost(const Json& p, size_t child, size_t nested) {
  auto one = [&](const Json& v) -> size_t {
    switch (v.type()) {
      case Json::value_t::object:
      // The first level of containers costs child bytes each; below it nested takes over for both
      // sizes.
      case Json::value_t::array: return child + PayloadCost(v, nested, nested);
      case Json::value_t::string: return kTextCost + v.get_ref<const std::string&>().size();
      case Json::value_t::binary: return kTextCost + v.get_binary().size();
      default: return 8;
    }
  };
  size_t cost = 0;
  if (p.is_object()) {
    // For {"a": [1, 2]} with child = 100 the sum is 64 for the node, 1 for the key, 100 for the
    // array and 8 for each number, together 181.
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
    // Names are compared whole and blanks are not trimmed: "ab,c" does not list "a". With no comma
    // left, substr takes the rest. An empty list matches nothing.
    if (keys.substr(0, comma) == key) return true;
    if (comma == std::string_view::npos) break;
    keys.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// Walks the tree as DecodeValue would but builds nothing, so that a budget can be applied
// beforehand. Malformed values are charged as one bare Value, since decoding them fails anyway.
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
        // A type without an element size of its own is charged at the largest registered one, so
        // the estimate leans high.
        return kValue + 32 + info->size + PayloadCost(j[2], info->item_size ? info->item_size : nested, nested);
      }
      return kValue;
    }
    default: return kValue;
  }
}

Result<Map> DecodeArgs(const Json& args, const ArgLimits& limits, size_t* cost) {
  // Cleared first, so null arguments, a wrong type or an exceeded budget all leave a cost of zero.
  if (cost) *cost = 0;
  if (args.is_null()) return Map{};
  if (!args.is_object()) return Failf("rpc: expected a map, got {}", args.type_name());
  // Only the keys the method reads are looked at, and their cost is known
  // before anything is built.
  size_t total = 0;
  for (const auto& [k, v] : args.items()) {
    // Keys the method does not read cost nothing and are never decoded, so a malformed value under
    // such a key does not fail the call.
    if (limits.keys && !KeyListed(*limits.keys, k)) continue;
    total += kMapNodeCost + k.size() + DecodedCost(v);
    // A budget of 0 means no limit. Testing inside the loop stops at the first key that goes over.
    if (limits.budget != 0 && total > limits.budget) {
      return Failf("rpc: arguments exceed the {} bytes this call may decode", limits.budget);
    }
  }
  // Set before decoding starts, so the caller gets the cost even if a value then fails to decode.
  if (cost) *cost = total;
  if (!limits.keys) return DecodeMap(args, 1);
  Map out;
  for (const auto& [k, v] : args.items()) {
    if (!KeyListed(*limits.keys, k)) continue;
    // Level 2 is what DecodeMap would give these values for a map at level 1, so filtering keys
    // does not change the nesting limit.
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
    // Bad arguments do not fail the request. Sequence number and method stay usable, and the error
    // travels along in args_error.
    r.args_error = args.error();
  }
  return r;
}

Result<Response> DecodeResponse(std::string_view cbor) { return DecodeResponse(cbor, 0, true); }

Result<Response> DecodeResponse(std::string_view cbor, size_t max_elements, bool with_reply) {
  if (auto st = CheckCBOR(cbor, max_elements); !st) return std::unexpected(st.error());
  {
    // The block keeps this attempt separate: when the fast reader gives up, its half-filled reply
    // is discarded and the tree pass begins with a fresh response.
    Response r;
    FastEnvelope env;
    if (FastDecode(cbor, false, with_reply, env, &r.reply)) {
      r.seq = env.seq;
      r.method = std::string(env.method);
      r.error = std::string(env.error);
      return r;
    }
  }
  auto doc = ParseCBOR(cbor, max_elements);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return Fail("rpc: message is not a map");
  Response r;
  auto seq = Seq(*doc);
  if (!seq) return std::unexpected(seq.error());
  r.seq = *seq;
  // Method and error are optional in a response, so a missing one gives an empty text. Only the
  // sequence number is required.
  auto method = Text(*doc, "method", false);
  if (!method) return std::unexpected(method.error());
  r.method = std::move(*method);
  auto err = Text(*doc, "error", false);
  if (!err) return std::unexpected(err.error());
  r.error = std::move(*err);
  // The caller did not ask for the reply, so it is not decoded and a bad value inside it goes
  // unreported, as in the fast path.
  if (!with_reply) return r;
  auto reply = OptionalMap(*doc, "reply");
  if (!reply) return std::unexpected(reply.error());
  r.reply = std::move(*reply);
  return r;
}

}  // namespace palvenor::rpc
