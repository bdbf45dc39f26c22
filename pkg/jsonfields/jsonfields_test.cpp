/*
 * Compares two encoding routes for the same values byte by byte: EncodeText, which writes text
 * directly, and Dump of the ToJson tree. Small record types with static field tables supply
 * members of many kinds, Full and AwkwardTexts fill them with extreme values and broken UTF-8, and
 * ExpectSameText runs both routes at several indents. The later tests decode short documents into
 * records that already hold values, so that a skipped field can be told from an overwritten one.
 * They also pin the exact error texts, the nesting limit and UTF-8 repair.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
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

// The codec calls this with a null pointer, which only selects the overload, so the parameter must
// not be read. The field array is static because the table keeps a span into it.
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

// A type whose codec has no Write: the text writer falls back to its tree.
struct Raw {
  Json value;
  friend bool operator==(const Raw&, const Raw&) = default;
};

}  // namespace palvenor::jsonfields::testrec

namespace palvenor::jsonfields {
// Must come before Wide's table: naming a Raw member there instantiates the codec, and the primary
// template has no definition.
template <>
struct Codec<testrec::Raw> {
  static Json Encode(const testrec::Raw& v) { return v.value; }
  // Takes a value of any kind, null included, so it never reports a mismatch.
  static void Decode(testrec::Raw& v, const Json& j, Decoder&) { v.value = j; }
  static bool Empty(const testrec::Raw& v) { return v.value.is_null(); }
};
}  // namespace palvenor::jsonfields

namespace palvenor::jsonfields::testrec {

// Every kind of member the codecs write, with both omission rules.
struct Wide {
  std::string Text;
  std::string Skipped;
  bool Yes = false;
  int8_t I8 = 0;
  uint8_t U8 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint64_t U64 = 0;
  uint64_t SkippedNumber = 0;
  Time At;
  std::optional<Time> MaybeAt;
  std::vector<std::string> Texts;
  std::vector<std::vector<int>> Grid;
  std::optional<std::vector<Inner>> Inners;
  // An absent element still takes its place in the list as null, unlike an absent member marked
  // Omit::Empty, which disappears along with its key.
  std::vector<std::optional<Inner>> Holes;
  std::vector<Outer> Outers;
  Raw Tree;
  Raw SkippedTree;
  std::vector<Raw> Trees;
};

// All members left out when empty: an empty record is "{}".
struct Sparse {
  std::string A;
  std::vector<int> B;
};

const Table<Wide>& JsonFields(const Wide*) {
  // The first key holds quotes and a backslash, so the writer has to escape keys as well as
  // values.
  static const FieldDesc<Wide> f[] = {
      Field<&Wide::Text>("text \"quoted\" \\ key"),
      Field<&Wide::Skipped, Omit::Empty>("skipped"),
      Field<&Wide::Yes>("yes"),
      Field<&Wide::I8>("i8"),
      Field<&Wide::U8>("u8"),
      Field<&Wide::I32>("i32"),
      Field<&Wide::I64>("i64"),
      Field<&Wide::U64>("u64"),
      Field<&Wide::SkippedNumber, Omit::Empty>("skipped_number"),
      Field<&Wide::At>("at"),
      Field<&Wide::MaybeAt>("maybe_at"),
      Field<&Wide::Texts>("texts"),
      Field<&Wide::Grid>("grid"),
      Field<&Wide::Inners, Omit::Empty>("inners"),
      Field<&Wide::Holes>("holes"),
      Field<&Wide::Outers>("outers"),
      Field<&Wide::Tree>("tree"),
      Field<&Wide::SkippedTree, Omit::Empty>("skipped_tree"),
      Field<&Wide::Trees>("trees"),
  };
  static const Table<Wide> t{"Wide", f};
  return t;
}

const Table<Sparse>& JsonFields(const Sparse*) {
  static const FieldDesc<Sparse> f[] = {Field<&Sparse::A, Omit::Empty>("a"), Field<&Sparse::B, Omit::Empty>("b")};
  static const Table<Sparse> t{"Sparse", f};
  return t;
}

namespace {

// Texts that exercise the escaping and the UTF-8 repair: quotes, backslashes,
// every control character, DEL, valid sequences of each length, and invalid
// bytes alone, at the end, inside and after sequences.
std::vector<std::string> AwkwardTexts() {
  // Control characters are appended one at a time so that the zero byte is kept. The literal with
  // an embedded zero below needs its explicit length of 10 (3 + 1 + 6) for the same reason.
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  return {
      "",
      "plain",
      "say \"hi\" \\ C:\\dir\\",
      controls,
      std::string("nul\0inside", 10),
      "tab\tnew\nline\rret\bback\fform\x7f",
      "\xC3\xA9t\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80 \xEF\xBF\xBD",
      "Grafana \xC3\xBC" "ber alles",
      "\xFF",
      "a\xFF" "b\xFE",
      "trunc\xE2\x9C",
      "trunc\xE2\x9C" "after",
      "\xC3",
      "\xC3" "A",
      "\xC0\xAF overlong",
      "\xE0\x80\x80 overlong",
      "\xED\xA0\x80 surrogate",
      "\xF4\x90\x80\x80 too high",
      "\xF0\x9F\x98",
      "\x80\x80\x80 stray continuations",
      "mixed \xF0\x9F\x98\x80\xFF\x01\"\xC3\xA9\xE2",
  };
}

// Skipped, SkippedNumber and SkippedTree keep their defaults (empty, 0 and null), so even the full
// record exercises the omission rule.
Wide Full() {
  Wide w;
  w.Text = "say \"hi\"\n";
  w.Yes = true;
  w.I8 = std::numeric_limits<int8_t>::min();
  w.U8 = std::numeric_limits<uint8_t>::max();
  w.I32 = -123456;
  w.I64 = std::numeric_limits<int64_t>::min();
  w.U64 = std::numeric_limits<uint64_t>::max();
  w.At = Time::FromUnix(1767603787, 123456789, -(5 * 3600 + 30 * 60));
  // 45000000 nanoseconds is .045 s, a fraction with a leading zero to keep and trailing zeros to
  // drop.
  w.MaybeAt = Time::FromUnix(1767603787, 45000000, 3600);
  w.Texts = AwkwardTexts();
  // Closing an inner [] must mark the outer list as no longer empty, or the next element would be
  // written without its comma.
  w.Grid = {{}, {1, -2, 3}, {}};
  // The bad byte makes the writer cut its output back to where this one string began and use the
  // tree's dump for it; the text before it must survive.
  w.Inners = std::vector<Inner>{{"x", 0}, {"y\xFF", -7}};
  w.Holes = {std::nullopt, Inner{"z", std::numeric_limits<int64_t>::max()}, std::nullopt};
  Outer o;
  o.Name = "nested";
  o.Port = 65535;
  o.Maybe = Inner{"m", 1};
  o.Plain = {Inner{}, Inner{"p", 2}};
  // Present but empty counts as empty for an optional list, so "tags" is left out here just as it
  // is when absent.
  o.Tags = std::vector<std::string>{};
  w.Outers = {o, Outer{}};
  // A tree inside a record is dumped from column 0 and then shifted. At indent 2 this member sits
  // at depth 1, so its later lines move by 2 blanks; the elements of Trees sit at depth 2 and move
  // by 4.
  w.Tree.value = Json::parse(R"({"d":1.5,"e":-0.0,"big":1e300,"tiny":5e-324,"i":-9223372036854775808,
      "u":18446744073709551615,"empty_obj":{},"empty_arr":[],"nested":{"a":[1,[2,[]],{"b":null}],"s":"x\ty"}})");
  w.Trees = {Raw{Json(0.1)}, Raw{Json::array()}, Raw{Json::object()}, Raw{Json("\xFF")},
             Raw{Json::parse("[[1.25e-7],{\"k\":[true,false]}]")}};
  return w;
}

// The text each path gives: the tree dump (what EncodeText wrote before it
// wrote directly) and the direct writer.
template <class T>
void ExpectSameText(const T& v, const std::string& what) {
  // -1 is the compact form, while 0 still breaks lines but adds no blanks, so the two take
  // different branches.
  for (int indent : {-1, 0, 1, 2, 4}) {
    EXPECT_EQ(EncodeText(v, indent), Dump(ToJson(v), indent)) << what << ", indent " << indent;
  }
}

TEST(JsonFieldsText, MatchesTreeDump) {
  ExpectSameText(Wide{}, "empty Wide");
  ExpectSameText(Full(), "full Wide");
  ExpectSameText(Outer{}, "empty Outer");
  ExpectSameText(Sparse{}, "empty Sparse");
  ExpectSameText(Sparse{"a", {1}}, "full Sparse");
  // Each element closes on its own line: at indent 2 the text is "[", "  {},", "  {}", "]".
  ExpectSameText(std::vector<Sparse>{{}, {}}, "list of empty records");
  ExpectSameText(std::vector<Wide>{Full(), Wide{}, Full()}, "list of Wide");
  ExpectSameText(std::optional<Wide>{}, "absent record");
  ExpectSameText(std::vector<std::string>{}, "empty list");
  ExpectSameText(Raw{Json::parse(R"({"a":{"b":[1,2.5,{"c":{}}]}})")}, "tree at the top");
}

TEST(JsonFieldsText, EveryAwkwardTextAlone) {
  for (const std::string& text : AwkwardTexts()) {
    EXPECT_EQ(EncodeText(text), Dump(Json(text))) << testing::PrintToString(text);
  }
  // The escapes themselves, spelled out.
  EXPECT_EQ(EncodeText(std::string("\x01\x1f\"\\\b\x7f")), "\"\\u0001\\u001f\\\"\\\\\\b\x7f\"");
  // The literal is split because A is a hex digit and would be read as part of the escape. Only
  // the lead byte is replaced; the A after it survives.
  EXPECT_EQ(EncodeText(std::string("\xC3" "A")), "\"\xEF\xBF\xBD" "A\"");
}

TEST(JsonFieldsText, RandomBytesMatchTreeDump) {
  // Texts built from the bytes where escaping and UTF-8 decoding decide
  // something, in random order and length.
  static constexpr unsigned char kBytes[] = {0x00, 0x08, 0x0A, 0x1F, 0x20, '"',  '\\', 'a',  0x7F, 0x80, 0x8F, 0x90,
                                             0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,   0xE0, 0xE1, 0xED, 0xEF, 0xF0,
                                             0xF1, 0xF4, 0xF5, 0xFF};
  // A fixed seed repeats the same texts on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(45);
  // Both bounds are inclusive, hence the last index and not the size.
  std::uniform_int_distribution<size_t> pick(0, sizeof kBytes - 1);
  std::uniform_int_distribution<int> len(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = len(rng); n > 0; --n) text += static_cast<char>(kBytes[pick(rng)]);
    ASSERT_EQ(EncodeText(text), Dump(Json(text))) << testing::PrintToString(text);
  }
}

TEST(JsonFieldsText, AppendsToExistingText) {
  std::string out = "prefix:";
  // Indentation counts from the record's own depth, not from the column where the existing text
  // ends.
  AppendText(Sparse{"a", {1, 2}}, out, 2);
  EXPECT_EQ(out, "prefix:{\n  \"a\": \"a\",\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonFields, EncodeOrderAndOmission) {
  Outer o;
  o.Name = "x";
  // Port 0, the inner n of 0 and the absent tags are omitted; maybe and plain carry no omission
  // rule, so they appear as null and [].
  EXPECT_EQ(EncodeText(o),
            R"({"name":"x","flag":false,"when":"0001-01-01T00:00:00Z","in":{"a":""},"maybe":null,"plain":[]})");
  o.Port = 80;
  o.Tags = std::vector<std::string>{"t"};
  o.Maybe = Inner{"m", 2};
  EXPECT_EQ(EncodeText(o, 2).find("{\n  \"name\": \"x\",\n  \"port\": 80,"), 0u);
  Outer back;
  // Omitted keys leave the fresh record's defaults in place, which is why leaving out empty values
  // loses nothing here.
  ASSERT_TRUE(DecodeText(EncodeText(o), back));
  EXPECT_EQ(back, o);
}

TEST(JsonFields, IntegerRanges) {
  Outer o;
  // A non-zero start value shows whether a rejected number left the field alone. 65536 exceeds the
  // 16-bit maximum, -1 is below 0, and 1.0 is a floating-point value even though it is whole; null
  // is accepted but changes nothing.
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
  // 09:03:07.5 at +02:00 is 07:03:07.5 UTC. The expected time is built without an offset, so
  // equality has to go by the instant, while the encoding below shows that the offset was kept.
  EXPECT_EQ(o.When, Time::FromUnix(1767596587, 500000000));
  EXPECT_EQ(ToJson(o)["when"], "2026-01-05T09:03:07.5+02:00");
  auto st = DecodeText(R"({"when":"yesterday"})", o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: Outer.when: invalid RFC 3339 time");
  // The failed decode leaves the time from the first document in place.
  EXPECT_EQ(o.When, Time::FromUnix(1767596587, 500000000));
}

TEST(JsonFields, ErrorPathAndFirstErrorWins) {
  Outer o;
  // Three values have the wrong kind: plain[1].a, flag and the tags element. Decoding goes on past
  // each, but only the first in document order is reported.
  auto st = DecodeText(R"({"plain":[{"a":"ok"},{"a":1}],"flag":"yes","tags":[1]})", o, "Outer");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: cannot decode number into Outer.plain[1].a of type string");
  ASSERT_EQ(o.Plain.size(), 2u);
  EXPECT_EQ(o.Plain[0].A, "ok");
  ASSERT_TRUE(o.Tags);
  // The mismatched element is still appended with its default value, so the list keeps its length
  // and indexes.
  EXPECT_EQ(*o.Tags, std::vector<std::string>{""});

  Outer p;
  auto top = DecodeText("[1,2]", p, "Outer");
  ASSERT_FALSE(top);
  // At the top level the path is just the root name, and the wanted type is the table's name.
  EXPECT_EQ(top.error().text(), "json: cannot decode array into Outer of type Outer");
}

TEST(JsonFields, SyntaxErrorsNeverQuoteInput) {
  const char* docs[] = {R"({"k": "secret-value)", R"({"k": secret})", R"({"k" "secret"})", "", R"({"k":"\uD800secret"})"};
  for (const char* doc : docs) {
    auto r = Parse(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error().text().find("secret"), std::string::npos) << r.error().text();
    // rfind with position 0 matches only at the start, so this is a prefix check.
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
  // Exactly 64 levels is still accepted; the limit refuses the 65th.
  EXPECT_TRUE(Parse(std::string(64, '[') + std::string(64, ']')));
}

TEST(JsonFields, RepairUTF8) {
  // Valid text gives nullopt, so a caller must go on using its own input in that case.
  EXPECT_FALSE(RepairUTF8("plain ascii é ✓ 😀"));
  EXPECT_EQ(RepairUTF8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(RepairUTF8("\xc0\xaf"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  // Each byte of a bad sequence gets its own U+FFFD, so three bytes become three replacements, not
  // one.
  EXPECT_EQ(RepairUTF8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(RepairUTF8("x\xe2\x9c"), "x\xEF\xBF\xBD\xEF\xBF\xBD");  // truncated
}

}  // namespace
}  // namespace palvenor::jsonfields::testrec
