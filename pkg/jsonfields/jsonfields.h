// Field-table JSON encoding and decoding of plain record types.
//
// A record type describes its JSON form once, as a table of fields (key,
// member, omission rule), and both directions are driven by that table:
//
//   const jsonfields::Table<Route>& JsonFields(const Route*) {
//     static const jsonfields::FieldDesc<Route> f[] = {
//         jsonfields::Field<&Route::Dest>("dest"),
//         jsonfields::Field<&Route::ResolvedAt>("resolved_at"),
//     };
//     static const jsonfields::Table<Route> t{"Route", f};
//     return t;
//   }
//
// The function is found by argument-dependent lookup, so it is declared in
// the record's own namespace, next to the record.
//
// Encoding writes the keys in table order and leaves out a field marked
// Omit::Empty when it holds the empty text, zero, false or an empty list.
// EncodeText writes the text directly, without building a tree; ToJson builds
// the tree for callers that need a Json value. Both give the same text.
//
// Decoding merges a JSON object into an existing record:
//   - a key that is absent leaves its field as it was; unknown keys are
//     ignored;
//   - null leaves a scalar or a nested record as it was, and makes an
//     optional list or optional record absent (a plain list becomes empty);
//   - a nested record is decoded into the existing one, key by key;
//   - a list is replaced by freshly decoded elements, so nothing of an old
//     element ever leaks into the new one at the same index;
//   - a value of the wrong kind is skipped (its field keeps its value), the
//     rest of the document is still decoded and the first such error is
//     reported. Error texts name the field and the kinds, never the value.
//
// Text is UTF-8. Invalid UTF-8 never throws: when the parser rejects a
// document, Parse replaces invalid bytes with U+FFFD and tries once more, and
// Dump replaces them when writing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "intern/common/error.h"
#include "intern/common/time.h"
#include "pkg/jsonfields/text_writer.h"

namespace palvenor::jsonfields {

// Stored files keep their key order, so every value is an ordered_json.
using Json = nlohmann::ordered_json;

// Parses text as JSON. Invalid UTF-8 is replaced first. A syntax error is
// reported by byte position and kind only ("invalid JSON at byte 12:
// invalid literal"), never with the text around it, which may hold a secret.
// A document nested deeper than 64 levels fails with "JSON nested deeper
// than 64 levels" before anything is built.
Result<Json> Parse(std::string_view text);

// Writes v compactly (indent < 0) or indented by indent blanks per level, with
// no final newline; invalid UTF-8 in texts becomes U+FFFD.
std::string Dump(const Json& v, int indent = -1);

// The name of a JSON value's kind: "null", "string", "number", "boolean",
// "object" or "array".
std::string_view KindName(const Json& v);

// Text with every invalid UTF-8 byte replaced by U+FFFD; returns nullopt when
// text is valid already (the common case, no copy).
std::optional<std::string> RepairUTF8(std::string_view text);

// Collects the first decoding error and the path to the value being decoded.
class Decoder {
 public:
  // Pushes one path element for the lifetime of the scope.
  class Scope {
   public:
    Scope(Decoder& d, std::string_view key) : d_(d) { d_.path_.push_back({key, -1}); }
    Scope(Decoder& d, size_t index) : d_(d) { d_.path_.push_back({{}, static_cast<long>(index)}); }
    ~Scope() { d_.path_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Decoder& d_;
  };

  // Records "json: cannot decode <kind> into <path> of type <want>" unless
  // an error was recorded before.
  void Mismatch(std::string_view want, const Json& got);
  // Records "json: <path>: <message of e>" unless an error was recorded before.
  void Fail(const Error& e);

  bool ok() const { return !first_.has_value(); }
  const std::optional<Error>& first_error() const { return first_; }
  Status status() const;
  // The current path, e.g. "Config.Wireguard.Peers[3].NodeID".
  std::string Path() const;

  // Name of the outermost record; set by Decode.
  void SetRoot(std::string_view name) { root_ = name; }

 private:
  struct Elem {
    std::string_view key;
    long index;
  };
  std::string_view root_;
  std::vector<Elem> path_;
  std::optional<Error> first_;
};

// Codec<T>: Encode(const T&) -> Json, Decode(T&, const Json&, Decoder&),
// Empty(const T&) -> bool, and optionally Write(const T&, TextWriter&), which
// must write the same text as Dump(Encode(v)). Specialised below for scalars,
// lists, optionals and records; a type may specialise it for a custom form,
// and one without Write is written through its tree.
template <class T, class Enable = void>
struct Codec;

// ---- the field table ----

enum class Omit { Never, Empty };

template <class R>
struct FieldDesc {
  std::string_view key;
  // Appends "key": value to obj unless the omission rule leaves it out.
  void (*encode)(const R& rec, Json& obj, std::string_view key);
  // Writes the member as text, under the same rule.
  void (*write)(const R& rec, TextWriter& w, std::string_view key);
  void (*decode)(R& rec, const Json& value, Decoder& d);
};

template <class R>
struct Table {
  std::string_view name;
  std::span<const FieldDesc<R>> fields;
  // Runs after the fields of an object were decoded, with the whole object;
  // for older forms a record still accepts.
  void (*after_decode)(R& rec, const Json& obj, Decoder& d) = nullptr;
};

namespace detail {

template <class M>
struct MemberTraits;
template <class R, class T>
struct MemberTraits<T R::*> {
  using Record = R;
  using Type = T;
};

// Appends without the ordered map's duplicate-key search: table keys are
// unique, and records have up to ~30 fields, so this keeps encoding linear.
inline void Append(Json& obj, std::string_view key, Json&& value) {
  auto* o = obj.get_ptr<Json::object_t*>();
  using Base = std::vector<std::pair<const std::string, Json>>;
  static_cast<Base*>(o)->emplace_back(std::string(key), std::move(value));
}

// The omission rule, for both encoders.
template <Omit omit, class T>
bool Omitted(const T& v) {
  if constexpr (omit == Omit::Empty) {
    return Codec<T>::Empty(v);
  } else {
    return false;
  }
}

template <auto Member, Omit omit>
void EncodeMember(const typename MemberTraits<decltype(Member)>::Record& rec, Json& obj, std::string_view key) {
  const auto& v = rec.*Member;
  if (Omitted<omit>(v)) return;
  Append(obj, key, Codec<typename MemberTraits<decltype(Member)>::Type>::Encode(v));
}

// A value as text: by its codec's Write when it has one, else through the
// tree, for this value only.
template <class T>
void WriteValue(const T& v, TextWriter& w) {
  if constexpr (requires { Codec<T>::Write(v, w); }) {
    Codec<T>::Write(v, w);
  } else {
    w.Value(Codec<T>::Encode(v));
  }
}

template <auto Member, Omit omit>
void WriteMember(const typename MemberTraits<decltype(Member)>::Record& rec, TextWriter& w, std::string_view key) {
  const auto& v = rec.*Member;
  if (Omitted<omit>(v)) return;
  w.Key(key);
  WriteValue(v, w);
}

template <auto Member>
void DecodeMember(typename MemberTraits<decltype(Member)>::Record& rec, const Json& value, Decoder& d) {
  using T = typename MemberTraits<decltype(Member)>::Type;
  Codec<T>::Decode(rec.*Member, value, d);
}

template <class R>
concept HasTable = requires(const R* r) {
  { JsonFields(r) } -> std::convertible_to<const Table<R>&>;
};

}  // namespace detail

// One row of a table: the JSON key and the member it maps to.
template <auto Member, Omit omit = Omit::Never>
constexpr FieldDesc<typename detail::MemberTraits<decltype(Member)>::Record> Field(std::string_view key) {
  return {key, &detail::EncodeMember<Member, omit>, &detail::WriteMember<Member, omit>, &detail::DecodeMember<Member>};
}

// ---- scalars ----

template <>
struct Codec<std::string> {
  static Json Encode(const std::string& v) { return Json(v); }
  static void Write(const std::string& v, TextWriter& w) { w.String(v); }
  static void Decode(std::string& v, const Json& j, Decoder& d) {
    if (j.is_string()) {
      v = j.get_ref<const std::string&>();
    } else if (!j.is_null()) {
      d.Mismatch("string", j);
    }
  }
  static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static Json Encode(bool v) { return Json(v); }
  static void Write(bool v, TextWriter& w) { w.Bool(v); }
  static void Decode(bool& v, const Json& j, Decoder& d) {
    if (j.is_boolean()) {
      v = j.get<bool>();
    } else if (!j.is_null()) {
      d.Mismatch("bool", j);
    }
  }
  static bool Empty(bool v) { return !v; }
};

// Integers accept JSON integers in range; a fraction, an exponent form or an
// out-of-range number is a mismatch.
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Json Encode(T v) { return Json(v); }
  static void Write(T v, TextWriter& w) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
  static void Decode(T& v, const Json& j, Decoder& d) {
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        v = static_cast<T>(u);
        return;
      }
    } else if (j.is_number_integer()) {
      auto s = j.get<int64_t>();
      if (s >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
          (s < 0 || static_cast<uint64_t>(s) <= static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        v = static_cast<T>(s);
        return;
      }
    } else if (j.is_null()) {
      return;
    }
    d.Mismatch(std::is_signed_v<T> ? "integer" : "unsigned integer", j);
  }
  static bool Empty(T v) { return v == 0; }
};

// A time is an RFC 3339 text with the fraction digits needed and the zone
// offset; the zero time is "0001-01-01T00:00:00Z".
template <>
struct Codec<Time> {
  static Json Encode(const Time& v) { return Json(v.RFC3339()); }
  static void Write(const Time& v, TextWriter& w) { w.Time(v); }
  static void Decode(Time& v, const Json& j, Decoder& d);
  static bool Empty(const Time& v) { return v.IsZero(); }
};

// ---- lists and optionals ----

// A plain list: null decodes to empty and an empty list encodes as [].
template <class T>
struct Codec<std::vector<T>> {
  static Json Encode(const std::vector<T>& v) {
    Json out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(v.size());
    for (const auto& e : v) arr.push_back(Codec<T>::Encode(e));
    return out;
  }
  static void Write(const std::vector<T>& v, TextWriter& w) {
    w.BeginArray();
    for (const auto& e : v) {
      w.Element();
      detail::WriteValue(e, w);
    }
    w.EndArray();
  }
  static void Decode(std::vector<T>& v, const Json& j, Decoder& d) {
    if (j.is_null()) {
      v.clear();
      return;
    }
    if (!j.is_array()) {
      d.Mismatch("array", j);
      return;
    }
    std::vector<T> fresh;
    fresh.reserve(j.size());
    size_t i = 0;
    for (const auto& e : j) {
      Decoder::Scope s(d, i++);
      T elem{};
      Codec<T>::Decode(elem, e, d);
      fresh.push_back(std::move(elem));
    }
    v = std::move(fresh);
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
};

// An optional value: absent is written as null, and null makes it absent. A
// present nested record is decoded into in place.
template <class T>
struct Codec<std::optional<T>> {
  static Json Encode(const std::optional<T>& v) { return v ? Codec<T>::Encode(*v) : Json(nullptr); }
  static void Write(const std::optional<T>& v, TextWriter& w) {
    if (v) {
      detail::WriteValue(*v, w);
    } else {
      w.Null();
    }
  }
  static void Decode(std::optional<T>& v, const Json& j, Decoder& d) {
    if (j.is_null()) {
      v.reset();
      return;
    }
    if (!v) v.emplace();
    Codec<T>::Decode(*v, j, d);
  }
  static bool Empty(const std::optional<T>& v) { return !v || Codec<T>::Empty(*v); }
};

// ---- records ----

template <class R>
struct Codec<R, std::enable_if_t<detail::HasTable<R>>> {
  static Json Encode(const R& rec) {
    const Table<R>& t = JsonFields(static_cast<const R*>(nullptr));
    Json obj = Json::object();
    obj.get_ptr<Json::object_t*>()->reserve(t.fields.size());
    for (const auto& f : t.fields) f.encode(rec, obj, f.key);
    return obj;
  }
  static void Write(const R& rec, TextWriter& w) {
    const Table<R>& t = JsonFields(static_cast<const R*>(nullptr));
    w.BeginObject();
    for (const auto& f : t.fields) f.write(rec, w, f.key);
    w.EndObject();
  }
  static void Decode(R& rec, const Json& j, Decoder& d) {
    if (j.is_null()) return;
    const Table<R>& t = JsonFields(static_cast<const R*>(nullptr));
    if (!j.is_object()) {
      d.Mismatch(t.name, j);
      return;
    }
    // Documents usually hold the keys in table order, so the search starts
    // after the last match.
    size_t next = 0;
    const size_t n = t.fields.size();
    for (const auto& [key, value] : j.items()) {
      for (size_t k = 0; k < n; ++k) {
        size_t i = (next + k) % n;
        if (t.fields[i].key == key) {
          Decoder::Scope s(d, t.fields[i].key);
          t.fields[i].decode(rec, value, d);
          next = i + 1;
          break;
        }
      }
    }
    if (t.after_decode) t.after_decode(rec, j, d);
  }
  static bool Empty(const R&) { return false; }
};

// ---- entry points ----

template <class T>
Json ToJson(const T& v) {
  return Codec<T>::Encode(v);
}

// Decodes j into v (merging as described above); the first error, if any.
// Error paths start with root_name, by default the record's table name.
template <class T>
Status FromJson(const Json& j, T& v, std::string_view root_name = {}) {
  Decoder d;
  if constexpr (detail::HasTable<T>) {
    if (root_name.empty()) root_name = JsonFields(static_cast<const T*>(nullptr)).name;
  }
  d.SetRoot(root_name);
  Codec<T>::Decode(v, j, d);
  return d.status();
}

// Parses text and decodes it into v. A syntax error leaves v untouched.
template <class T>
Status DecodeText(std::string_view text, T& v, std::string_view root_name = {}) {
  auto j = Parse(text);
  if (!j) return std::unexpected(j.error());
  return FromJson(*j, v, root_name);
}

// Appends v's text to out: the text Dump(ToJson(v), indent) gives, written
// without building the tree. A caller that encodes often can keep out's
// capacity between calls.
template <class T>
void AppendText(const T& v, std::string& out, int indent = -1) {
  TextWriter w(out, indent);
  detail::WriteValue(v, w);
}

template <class T>
std::string EncodeText(const T& v, int indent = -1) {
  std::string out;
  AppendText(v, out, indent);
  return out;
}

}  // namespace palvenor::jsonfields
