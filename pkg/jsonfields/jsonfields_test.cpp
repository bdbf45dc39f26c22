#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::jsonfields::testrec {

struct Inner {
  std::string A;
  int64_t N = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};
struct Outer {
  std::string Name;
  uint16_t Port = 0;
  bool Flag = false;
  Time When;
  Inner In;
  std::optional<Inner> Maybe;
  std::vector<Inner> Plain;
  std::optional<std::vector<std::string>> Tags;
  friend bool operator==(const Outer&, const Outer&) = default;
};

const Table<Inner>& JsonFields(const Inner*) {
  static const FieldDesc<Inner> f[] = {Field<&Inner::A>("a"), Field<&Inner::N, Omit::Empty>("n")};
  static const Table<Inner> t{"Inner", f};
  return t;
}
const Table<Outer>& JsonFields(const Outer*) {
  static const FieldDesc<Outer> f[] = {
      Field<&Outer::Name>("name"),   Field<&Outer::Port, Omit::Empty>("port"),
      Field<&Outer::Flag>("flag"),   Field<&Outer::When>("when"),
      Field<&Outer::In>("in"),       Field<&Outer::Maybe>("maybe"),
      Field<&Outer::Plain>("plain"), Field<&Outer::Tags, Omit::Empty>("tags"),
  };
  static const Table<Outer> t{"Outer", f};
  return t;
}

namespace {

TEST(JsonFields, EncodeOrderAndOmission) {
  Outer o;
  o.Name = "x";
  EXPECT_EQ(EncodeText(o),
            R"({"name":"x","flag":false,"when":"0001-01-01T00:00:00Z","in":{"a":""},"maybe":null,"plain":[]})");
  o.Port = 80;
  o.Tags = std::vector<std::string>{"t"};
  o.Maybe = Inner{"m", 2};
  EXPECT_EQ(EncodeText(o, 2).find("{\n  \"name\": \"x\",\n  \"port\": 80,"), 0u);
  Outer back;
  ASSERT_TRUE(DecodeText(EncodeText(o), back));
  EXPECT_EQ(back, o);
}

TEST(JsonFields, IntegerRanges) {
  Outer o;
  o.Port = 7;
  struct Case {
    const char* json;
    bool ok;
    uint16_t port;
  } cases[] = {
      {R"({"port":65535})", true, 65535}, {R"({"port":65536})", false, 7}, {R"({"port":-1})", false, 7},
      {R"({"port":1.0})", false, 7},      {R"({"port":"80"})", false, 7},  {R"({"port":null})", true, 7},
  };
  for (const auto& c : cases) {
    Outer v = o;
    EXPECT_EQ(DecodeText(c.json, v).has_value(), c.ok) << c.json;
    EXPECT_EQ(v.Port, c.port) << c.json;
  }
}

TEST(JsonFields, TimeForms) {
  Outer o;
  ASSERT_TRUE(DecodeText(R"({"when":"2026-01-05T09:03:07.5+02:00"})", o));
  EXPECT_EQ(o.When, Time::FromUnix(1767596587, 500000000));
  EXPECT_EQ(ToJson(o)["when"], "2026-01-05T09:03:07.5+02:00");
  auto st = DecodeText(R"({"when":"yesterday"})", o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: Outer.when: invalid RFC 3339 time");
  EXPECT_EQ(o.When, Time::FromUnix(1767596587, 500000000));
}

TEST(JsonFields, ErrorPathAndFirstErrorWins) {
  Outer o;
  auto st = DecodeText(R"({"plain":[{"a":"ok"},{"a":1}],"flag":"yes","tags":[1]})", o, "Outer");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: cannot decode number into Outer.plain[1].a of type string");
  ASSERT_EQ(o.Plain.size(), 2u);
  EXPECT_EQ(o.Plain[0].A, "ok");
  ASSERT_TRUE(o.Tags);
  EXPECT_EQ(*o.Tags, std::vector<std::string>{""});

  Outer p;
  auto top = DecodeText("[1,2]", p, "Outer");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().text(), "json: cannot decode array into Outer of type Outer");
}

TEST(JsonFields, SyntaxErrorsNeverQuoteInput) {
  const char* docs[] = {R"({"k": "secret-value)", R"({"k": secret})", R"({"k" "secret"})", "", R"({"k":"\uD800secret"})"};
  for (const char* doc : docs) {
    auto r = Parse(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error().text().find("secret"), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().rfind("invalid JSON at byte ", 0), 0u) << r.error().text();
  }
}

TEST(JsonFields, DeepNestingIsRefusedBeforeParsing) {
  std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The second reaches the depth check past its bad byte only once repaired.
  for (const std::string& doc : {deep, "{\"a\":\"\xff\",\"b\":" + deep + "}"}) {
    auto r = Parse(doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "JSON nested deeper than 64 levels");
  }
  EXPECT_TRUE(Parse(std::string(64, '[') + std::string(64, ']')));
}

TEST(JsonFields, RepairUTF8) {
  EXPECT_FALSE(RepairUTF8("plain ascii é ✓ 😀"));
  EXPECT_EQ(RepairUTF8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(RepairUTF8("\xc0\xaf"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_EQ(RepairUTF8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(RepairUTF8("x\xe2\x9c"), "x\xEF\xBF\xBD\xEF\xBF\xBD");  // truncated
}

}  // namespace
}  // namespace palvenor::jsonfields::testrec
