// Values that travel inside the argument and reply maps of local RPC calls.
//
// A Value keeps its kind across a call: an integer stays an integer of the
// same width, a float stays a float, a time keeps its nanoseconds and zone
// offset, a list of texts stays a list of texts and a record arrives as the
// same record with all of its fields. The basic kinds (null, bool, integers
// of every width, floats, texts, byte lists, times, durations, lists of
// values, maps of text to value) are built in; every other C++ type travels
// once it is registered under a name with its encoder and decoder
// (Register<T>). Both ends of a call must have registered the same types;
// a value of a type the receiver does not know is an error, not a guess.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "intern/common/error.h"
#include "intern/common/time.h"

namespace palvenor::rpc {

// The JSON tree that values are encoded into before they become CBOR.
using Json = nlohmann::ordered_json;

class Value;
using Map = std::map<std::string, Value, std::less<>>;
using List = std::vector<Value>;
using Bytes = std::vector<uint8_t>;

// How a registered type is written and read back. encode gets a pointer to
// a T, decode returns a new T.
struct TypeInfo {
  std::string name;
  std::type_index type;
  std::function<Result<Json>(const void*)> encode;
  std::function<Result<std::shared_ptr<const void>>(const Json&)> decode;
  // Bytes one decoded T takes, and for a list or map type the bytes of
  // one of its elements (0 otherwise): what decoding a value from outside
  // is charged before it runs.
  size_t size = 0;
  size_t item_size = 0;
};

// The largest element size of the list and map types registered so far
// (at least 256): the charge for each nested record of a value being
// decoded.
size_t MaxItemSize();

// Registers T under name. Registering the same type under the same name
// again is a no-op; a name or type already taken by another registration
// fails ("rpc: type name Peer registered twice").
template <class T>
Status Register(std::string name, std::function<Json(const T&)> encode,
                std::function<Status(const Json&, T&)> decode);
// Looks a registration up; nullptr when unknown.
const TypeInfo* FindType(std::string_view name);
const TypeInfo* FindType(std::type_index type);
// The names registered so far, in registration order.
std::vector<std::string> RegisteredNames();

class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Float, String, Bytes, Time, Duration, List, Map, Record };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      v_ = IntV{static_cast<int64_t>(v), static_cast<uint8_t>(sizeof(T) * 8)};
    } else {
      v_ = UintV{static_cast<uint64_t>(v), static_cast<uint8_t>(sizeof(T) * 8)};
    }
  }
  Value(float v) : v_(FloatV{v, 32}) {}
  Value(double v) : v_(FloatV{v, 64}) {}
  Value(rpc::Bytes v) : v_(std::move(v)) {}
  Value(palvenor::Time v) : v_(v) {}
  Value(palvenor::Duration v) : v_(v) {}
  Value(rpc::List v) : v_(std::make_shared<const rpc::List>(std::move(v))) {}
  Value(rpc::Map v) : v_(std::make_shared<const rpc::Map>(std::move(v))) {}

  // A value of a registered type. Of a type that was never registered gives
  // a value that fails to encode ("rpc: type not registered: ...").
  template <class T>
  static Value Of(T v);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  // The kind's name as the wire and error texts use it: "null", "bool",
  // "int32", "uint8", "float64", "string", "bytes", "time", "duration",
  // "list", "map", or the registered type's name.
  std::string TypeName() const;
  // Bits of an integer or float kind (8, 16, 32, 64); 0 for other kinds.
  int bits() const;

  std::optional<bool> AsBool() const;
  // Any integer kind whose value fits.
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;
  // Floats, and integers converted.
  std::optional<double> AsFloat() const;
  const std::string* AsString() const;
  const rpc::Bytes* AsBytes() const;
  std::optional<palvenor::Time> AsTime() const;
  std::optional<palvenor::Duration> AsDuration() const;
  const rpc::List* AsList() const;
  const rpc::Map* AsMap() const;
  // The record when this value holds exactly a T, else nullptr.
  template <class T>
  const T* As() const;

  // Same kind, same width and same content (records compare by their
  // encoded form).
  friend bool operator==(const Value& a, const Value& b);

  // For the codec: a record value from a decoded registered type, and the
  // parts of a record value (nullptr type for an unregistered one).
  static Value FromRecord(const TypeInfo& type, std::shared_ptr<const void> data);
  const TypeInfo* RecordType() const;
  const void* RecordData() const;
  std::string RecordCppName() const;

 private:

  struct IntV {
    int64_t v;
    uint8_t bits;
    friend bool operator==(const IntV&, const IntV&) = default;
  };
  struct UintV {
    uint64_t v;
    uint8_t bits;
    friend bool operator==(const UintV&, const UintV&) = default;
  };
  struct FloatV {
    double v;
    uint8_t bits;
    friend bool operator==(const FloatV&, const FloatV&) = default;
  };
  struct RecordV {
    // Null for a type that was not registered.
    const TypeInfo* type = nullptr;
    std::type_index cpp_type = typeid(void);
    std::shared_ptr<const void> data;
    // Identity only; operator== of Value compares records by content.
    friend bool operator==(const RecordV& a, const RecordV& b) { return a.data == b.data; }
  };

  std::variant<std::monostate, bool, IntV, UintV, FloatV, std::string, rpc::Bytes, palvenor::Time,
               palvenor::Duration, std::shared_ptr<const rpc::List>, std::shared_ptr<const rpc::Map>, RecordV>
      v_;
};

// Reads a key of a map: nullptr when absent.
const Value* Find(const Map& m, std::string_view key);

// ---- implementation of the templates ----

namespace detail {
Status AddType(std::unique_ptr<TypeInfo> info);

template <class T>
struct ItemSize {
  static constexpr size_t value = 0;
};
template <class E, class A>
struct ItemSize<std::vector<E, A>> {
  static constexpr size_t value = sizeof(E);
};
template <class K, class E, class C, class A>
struct ItemSize<std::map<K, E, C, A>> {
  // The tree node around each element.
  static constexpr size_t value = sizeof(std::pair<const K, E>) + 32;
};
}  // namespace detail

template <class T>
Status Register(std::string name, std::function<Json(const T&)> encode,
                std::function<Status(const Json&, T&)> decode) {
  auto info = std::make_unique<TypeInfo>(TypeInfo{
      std::move(name),
      std::type_index(typeid(T)),
      [encode](const void* p) -> Result<Json> { return encode(*static_cast<const T*>(p)); },
      [decode](const Json& j) -> Result<std::shared_ptr<const void>> {
        auto v = std::make_shared<T>();
        if (auto st = decode(j, *v); !st) return std::unexpected(st.error());
        return std::shared_ptr<const void>(std::move(v));
      },
      sizeof(T),
      detail::ItemSize<T>::value,
  });
  return detail::AddType(std::move(info));
}

template <class T>
Value Value::Of(T v) {
  Value out;
  out.v_ = RecordV{FindType(std::type_index(typeid(T))), std::type_index(typeid(T)),
                   std::make_shared<const T>(std::move(v))};
  return out;
}

template <class T>
const T* Value::As() const {
  const auto* r = std::get_if<RecordV>(&v_);
  if (!r || r->cpp_type != std::type_index(typeid(T))) return nullptr;
  return static_cast<const T*>(r->data.get());
}

// The word for a value kind: "null", "bool", "int", "uint", "float",
// "string", "bytes", "time", "duration", "list", "map", "record".
std::string_view KindName(Value::Kind kind);

}  // namespace palvenor::rpc
