// libFuzzer target for the direct text writer: records filled from raw bytes
// (any byte in any text, numbers of every sign, times in every zone, a tree
// member parsed from the input's tail) must be written exactly as the dump of
// their tree, compact and indented.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/jsonfields/jsonfields.h"

namespace fuzzrec {

using palvenor::Time;
using palvenor::jsonfields::Json;

// A member whose codec has no Write: written through its tree.
struct Tree {
  Json value;
};

struct Leaf {
  std::string S;
  int64_t N = 0;
};

struct Rec {
  std::string A;
  std::optional<std::string> B;
  std::vector<std::string> List;
  std::vector<Leaf> Leaves;
  uint64_t U = 0;
  Time T;
  Tree Raw;
};

}  // namespace fuzzrec

namespace palvenor::jsonfields {
template <>
struct Codec<fuzzrec::Tree> {
  static Json Encode(const fuzzrec::Tree& v) { return v.value; }
  static void Decode(fuzzrec::Tree& v, const Json& j, Decoder&) { v.value = j; }
  static bool Empty(const fuzzrec::Tree& v) { return v.value.is_null(); }
};
}  // namespace palvenor::jsonfields

namespace fuzzrec {

using namespace palvenor::jsonfields;

const Table<Leaf>& JsonFields(const Leaf*) {
  static const FieldDesc<Leaf> f[] = {Field<&Leaf::S, Omit::Empty>("s"), Field<&Leaf::N, Omit::Empty>("n")};
  static const Table<Leaf> t{"Leaf", f};
  return t;
}

const Table<Rec>& JsonFields(const Rec*) {
  static const FieldDesc<Rec> f[] = {
      Field<&Rec::A>("a"),          Field<&Rec::B>("b"), Field<&Rec::List>("list"), Field<&Rec::Leaves>("leaves"),
      Field<&Rec::U, Omit::Empty>("u"), Field<&Rec::T>("t"), Field<&Rec::Raw, Omit::Empty>("raw"),
  };
  static const Table<Rec> t{"Rec", f};
  return t;
}

// Takes bytes off the front of the input.
struct Input {
  std::string_view rest;
  uint8_t Byte() {
    if (rest.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(rest[0]);
    rest.remove_prefix(1);
    return b;
  }
  uint64_t Word() {
    uint64_t v = 0;
    size_t n = std::min<size_t>(8, rest.size());
    std::memcpy(&v, rest.data(), n);
    rest.remove_prefix(n);
    return v;
  }
  std::string Text() {
    size_t n = std::min<size_t>(Byte() % 24, rest.size());
    std::string s(rest.substr(0, n));
    rest.remove_prefix(n);
    return s;
  }
};

}  // namespace fuzzrec

#define FUZZ_CHECK(cond)  \
  do {                    \
    if (!(cond)) abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzzrec;
  Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
  Rec r;
  r.A = in.Text();
  if (in.Byte() & 1) r.B = in.Text();
  for (int n = in.Byte() % 4; n > 0; --n) r.List.push_back(in.Text());
  for (int n = in.Byte() % 4; n > 0; --n) r.Leaves.push_back(Leaf{in.Text(), static_cast<int64_t>(in.Word())});
  r.U = in.Word();
  // Years 1 to about 5000, any nanosecond, offsets in whole minutes up to a day.
  int64_t sec = static_cast<int64_t>(in.Word() % 157'000'000'000ULL) - 62'135'596'800LL;
  int32_t nsec = static_cast<int32_t>(in.Word() % 1'000'000'000);
  int32_t offset = (static_cast<int32_t>(in.Word() % (2 * 1440 - 1)) - 1439) * 60;
  r.T = Time::FromUnix(sec, nsec, offset);
  if (auto tree = Parse(in.rest)) r.Raw.value = std::move(*tree);

  for (int indent : {-1, 0, 2}) {
    const std::string direct = EncodeText(r, indent);
    FUZZ_CHECK(direct == Dump(ToJson(r), indent));
  }
  return 0;
}
