/*
 * Checks that values keep their kind and width, that numeric accessors refuse what does not fit,
 * and that registered records can be compared and registered again. Registrations go into one
 * process-wide table and stay there, so a test that takes a name or type takes it for the rest of
 * the run.
 */
#include "intern/rpc/value.h"

#include <gtest/gtest.h>

namespace palvenor::rpc {
namespace {

struct Point {
  int x = 0;
  std::string label;
  friend bool operator==(const Point&, const Point&) = default;
};

struct NeverRegistered {
  int x = 0;
};

TEST(Value, KindsAndWidths) {
  struct Case {
    Value v;
    Value::Kind kind;
    const char* name;
    int bits;
  };
  // Integer widths come from the size of the argument's type, so the plain 5 is int32 where int
  // has 32 bits.
  const Case cases[] = {
      {Value(), Value::Kind::Null, "null", 0},
      {Value(true), Value::Kind::Bool, "bool", 0},
      {Value(int8_t{-1}), Value::Kind::Int, "int8", 8},
      {Value(int16_t{-1}), Value::Kind::Int, "int16", 16},
      {Value(5), Value::Kind::Int, "int32", 32},
      {Value(int64_t{5}), Value::Kind::Int, "int64", 64},
      {Value(5LL), Value::Kind::Int, "int64", 64},
      {Value(uint8_t{1}), Value::Kind::Uint, "uint8", 8},
      {Value(uint16_t{1}), Value::Kind::Uint, "uint16", 16},
      {Value(5u), Value::Kind::Uint, "uint32", 32},
      {Value(uint64_t{1}), Value::Kind::Uint, "uint64", 64},
      {Value(1.5f), Value::Kind::Float, "float32", 32},
      {Value(1.5), Value::Kind::Float, "float64", 64},
      {Value("text"), Value::Kind::String, "string", 0},
      {Value(Bytes{1, 2}), Value::Kind::Bytes, "bytes", 0},
      {Value(Time::FromUnix(1)), Value::Kind::Time, "time", 0},
      {Value(Duration(5)), Value::Kind::Duration, "duration", 0},
      {Value(List{Value(1)}), Value::Kind::List, "list", 0},
      {Value(Map{{"a", Value(1)}}), Value::Kind::Map, "map", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.kind(), c.kind) << c.name;
    EXPECT_EQ(c.v.TypeName(), c.name);
    EXPECT_EQ(c.v.bits(), c.bits) << c.name;
  }
}

TEST(Value, IntegerAccessorsCheckRange) {
  EXPECT_EQ(Value(int8_t{-3}).AsInt64(), -3);
  EXPECT_EQ(Value(int8_t{-3}).AsUint64(), std::nullopt);
  // 2^63 is one more than int64_t can hold, so only the unsigned accessor returns it.
  EXPECT_EQ(Value(uint64_t{1} << 63).AsInt64(), std::nullopt);
  EXPECT_EQ(Value(uint64_t{1} << 63).AsUint64(), uint64_t{1} << 63);
  EXPECT_EQ(Value(7).AsFloat(), 7.0);
  EXPECT_EQ(Value("7").AsInt64(), std::nullopt);
  // Floats are not converted to integers, even when whole.
  EXPECT_EQ(Value(1.0).AsInt64(), std::nullopt);
}

TEST(Value, EqualityKeepsKindAndWidth) {
  EXPECT_EQ(Value(5), Value(5));
  EXPECT_NE(Value(5), Value(int64_t{5}));
  EXPECT_NE(Value(5), Value(5u));
  EXPECT_NE(Value(5), Value(5.0));
  EXPECT_NE(Value(Time::FromUnix(10, 0, 0)), Value(Time::FromUnix(10, 0, 3600)));
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Value(Map{{"a", Value(List{Value("x")})}})), (Value(Map{{"a", Value(List{Value("x")})}})));
}

TEST(Value, RegisteredRecords) {
  ASSERT_TRUE((Register<Point>(
      "test.Point", [](const Point& p) { return Json{{"x", p.x}, {"label", p.label}}; },
      [](const Json& j, Point& p) -> Status {
        p.x = j.value("x", 0);
        p.label = j.value("label", "");
        return {};
      })));
  // Registering again is harmless; the name for another type is refused.
  EXPECT_TRUE((Register<Point>(
      "test.Point", [](const Point&) { return Json(); }, [](const Json&, Point&) -> Status { return {}; })));
  EXPECT_FALSE((Register<NeverRegistered>(
      "test.Point", [](const NeverRegistered&) { return Json(); },
      [](const Json&, NeverRegistered&) -> Status { return {}; })));

  Value v = Value::Of(Point{3, "p"});
  EXPECT_EQ(v.kind(), Value::Kind::Record);
  EXPECT_EQ(v.TypeName(), "test.Point");
  ASSERT_NE(v.As<Point>(), nullptr);
  EXPECT_EQ(v.As<Point>()->x, 3);
  EXPECT_EQ(v.As<NeverRegistered>(), nullptr);
  // The two records hold separate data, so this goes through the registered encoder and compares
  // the JSON, not Point's own operator==.
  EXPECT_EQ(v, Value::Of(Point{3, "p"}));
  // Also shows that the first encoder was kept: the second one gives null for any point, which
  // would make these equal.
  EXPECT_NE(v, Value::Of(Point{4, "p"}));
  EXPECT_EQ(FindType("test.Point"), FindType(std::type_index(typeid(Point))));
  // Of looks the type up when the value is made and stores null if it finds none, so the refused
  // registration above must not have added it.
  EXPECT_EQ(Value::Of(NeverRegistered{}).RecordType(), nullptr);
}

}  // namespace
}  // namespace palvenor::rpc
