/*
 * Keeps the process-wide table of registered types and reads, names and compares the tagged values
 * that rely on it. AddType fills the table under an exclusive lock; the lookups take a shared one
 * and hand out TypeInfo pointers that stay usable after it is released, because entries are not
 * removed. A record value carries such a pointer beside its C++ type and shared data, so naming it
 * needs no further lookup. The typed accessors give an empty optional or a null pointer when the
 * kind does not fit, so callers must check before use.
 */
#include "intern/rpc/value.h"

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace palvenor::rpc {

Result<Json> EncodeValue(const Value& v);

namespace {

struct Registry {
  std::shared_mutex mu;
  std::vector<std::unique_ptr<TypeInfo>> infos;  // never shrinks: pointers stay valid
  std::unordered_map<std::string, const TypeInfo*> by_name;
  std::unordered_map<std::type_index, const TypeInfo*> by_type;
  size_t max_item_size = 256;
};

Registry& R() {
  // Allocated once and not deleted, so values in static storage can still use the registry while
  // the program shuts down. Initialising a local static is thread-safe.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

namespace detail {

Status AddType(std::unique_ptr<TypeInfo> info) {
  Registry& r = R();
  std::unique_lock lk(r.mu);
  auto n = r.by_name.find(info->name);
  auto t = r.by_type.find(info->type);
  // The first registration wins: info is dropped here, along with its encoder and decoder, even if
  // they differ from the stored ones. Both lookups must lead to the same entry; a name held by one
  // entry and a type held by another falls through to the name error.
  if (n != r.by_name.end() && t != r.by_type.end() && n->second == t->second) return {};
  if (n != r.by_name.end()) return Failf("rpc: type name {} registered twice", info->name);
  if (t != r.by_type.end()) {
    return Failf("rpc: type registered twice, as {} and {}", t->second->name, info->name);
  }
  // Taken before the move below, which leaves info empty while the object stays at the same
  // address. The refusals all come before this point, so a failed registration changes nothing.
  const TypeInfo* p = info.get();
  if (p->item_size > r.max_item_size) r.max_item_size = p->item_size;
  r.infos.push_back(std::move(info));
  r.by_name.emplace(p->name, p);
  r.by_type.emplace(p->type, p);
  return {};
}

}  // namespace detail

size_t MaxItemSize() {
  Registry& r = R();
  std::shared_lock lk(r.mu);
  return r.max_item_size;
}

const TypeInfo* FindType(std::string_view name) {
  Registry& r = R();
  std::shared_lock lk(r.mu);
  auto it = r.by_name.find(std::string(name));
  return it == r.by_name.end() ? nullptr : it->second;
}

const TypeInfo* FindType(std::type_index type) {
  Registry& r = R();
  std::shared_lock lk(r.mu);
  auto it = r.by_type.find(type);
  return it == r.by_type.end() ? nullptr : it->second;
}

std::vector<std::string> RegisteredNames() {
  Registry& r = R();
  std::shared_lock lk(r.mu);
  std::vector<std::string> out;
  for (const auto& i : r.infos) out.push_back(i->name);
  return out;
}

Value::Kind Value::kind() const {
  // The numbers are positions in the variant's type list, so both must change together: an
  // alternative inserted in the middle would shift the kinds after it.
  switch (v_.index()) {
    case 0: return Kind::Null;
    case 1: return Kind::Bool;
    case 2: return Kind::Int;
    case 3: return Kind::Uint;
    case 4: return Kind::Float;
    case 5: return Kind::String;
    case 6: return Kind::Bytes;
    case 7: return Kind::Time;
    case 8: return Kind::Duration;
    case 9: return Kind::List;
    case 10: return Kind::Map;
    default: return Kind::Record;
  }
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: return fmt::format("int{}", bits());
    case Kind::Uint: return fmt::format("uint{}", bits());
    case Kind::Float: return fmt::format("float{}", bits());
    case Kind::String: return "string";
    case Kind::Bytes: return "bytes";
    case Kind::Time: return "time";
    case Kind::Duration: return "duration";
    case Kind::List: return "list";
    case Kind::Map: return "map";
    case Kind::Record: {
      const auto& r = std::get<RecordV>(v_);
      return r.type ? r.type->name : std::string(r.cpp_type.name());
    }
  }
  return "?";
}

int Value::bits() const {
  if (const auto* i = std::get_if<IntV>(&v_)) return i->bits;
  if (const auto* u = std::get_if<UintV>(&v_)) return u->bits;
  if (const auto* f = std::get_if<FloatV>(&v_)) return f->bits;
  return 0;
}

std::optional<bool> Value::AsBool() const {
  if (const auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<int64_t> Value::AsInt64() const {
  if (const auto* i = std::get_if<IntV>(&v_)) return i->v;
  if (const auto* u = std::get_if<UintV>(&v_)) {
    if (u->v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u->v);
  }
  return std::nullopt;
}

std::optional<uint64_t> Value::AsUint64() const {
  if (const auto* u = std::get_if<UintV>(&v_)) return u->v;
  if (const auto* i = std::get_if<IntV>(&v_)) {
    if (i->v >= 0) return static_cast<uint64_t>(i->v);
  }
  return std::nullopt;
}

std::optional<double> Value::AsFloat() const {
  if (const auto* f = std::get_if<FloatV>(&v_)) return f->v;
  // Integers beyond 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992.
  if (const auto* i = std::get_if<IntV>(&v_)) return static_cast<double>(i->v);
  if (const auto* u = std::get_if<UintV>(&v_)) return static_cast<double>(u->v);
  return std::nullopt;
}

const std::string* Value::AsString() const { return std::get_if<std::string>(&v_); }
const rpc::Bytes* Value::AsBytes() const { return std::get_if<rpc::Bytes>(&v_); }

std::optional<palvenor::Time> Value::AsTime() const {
  if (const auto* t = std::get_if<palvenor::Time>(&v_)) return *t;
  return std::nullopt;
}

std::optional<palvenor::Duration> Value::AsDuration() const {
  if (const auto* d = std::get_if<palvenor::Duration>(&v_)) return *d;
  return std::nullopt;
}

const rpc::List* Value::AsList() const {
  const auto* p = std::get_if<std::shared_ptr<const rpc::List>>(&v_);
  return p ? p->get() : nullptr;
}

const rpc::Map* Value::AsMap() const {
  const auto* p = std::get_if<std::shared_ptr<const rpc::Map>>(&v_);
  return p ? p->get() : nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.kind()) {
    // Compares the contents, since the variant's own comparison would only look at the shared_ptr
    // addresses.
    case Value::Kind::List: return *a.AsList() == *b.AsList();
    case Value::Kind::Map: return *a.AsMap() == *b.AsMap();
    case Value::Kind::Time: {
      auto ta = *a.AsTime(), tb = *b.AsTime();
      return ta == tb && ta.Offset() == tb.Offset();
    }
    case Value::Kind::Record: {
      const auto& ra = std::get<Value::RecordV>(a.v_);
      const auto& rb = std::get<Value::RecordV>(b.v_);
      if (ra.cpp_type != rb.cpp_type) return false;
      // Copies of one value share their data, so they are equal without encoding, even when the
      // type is unregistered. Separately made records whose encoding fails are unequal.
      if (ra.data == rb.data) return true;
      auto ja = EncodeValue(a);
      auto jb = EncodeValue(b);
      return ja && jb && *ja == *jb;
    }
    // Width counts here: an int32 5 and an int64 5 share an index but differ in bits. A float NaN
    // is unequal even to itself.
    default: return a.v_ == b.v_;
  }
}

Value Value::FromRecord(const TypeInfo& type, std::shared_ptr<const void> data) {
  Value out;
  // Only the address of type is kept, so it must outlive the value. data must point to an object
  // of exactly that type, because As<T> compares the stored type and then casts.
  out.v_ = RecordV{&type, type.type, std::move(data)};
  return out;
}

const TypeInfo* Value::RecordType() const {
  const auto* r = std::get_if<RecordV>(&v_);
  return r ? r->type : nullptr;
}

const void* Value::RecordData() const {
  const auto* r = std::get_if<RecordV>(&v_);
  return r ? r->data.get() : nullptr;
}

std::string Value::RecordCppName() const {
  const auto* r = std::get_if<RecordV>(&v_);
  return r ? std::string(r->cpp_type.name()) : std::string();
}

const Value* Find(const Map& m, std::string_view key) {
  auto it = m.find(key);
  // The result points into m, so it must not outlive the map or that entry.
  return it == m.end() ? nullptr : &it->second;
}

std::string_view KindName(Value::Kind kind) {
  using K = Value::Kind;
  switch (kind) {
    case K::Null: return "null";
    case K::Bool: return "bool";
    case K::Int: return "int";
    case K::Uint: return "uint";
    case K::Float: return "float";
    case K::String: return "string";
    case K::Bytes: return "bytes";
    case K::Time: return "time";
    case K::Duration: return "duration";
    case K::List: return "list";
    case K::Map: return "map";
    case K::Record: return "record";
  }
  return "?";
}

}  // namespace palvenor::rpc
