/*
 * Checks both JSON spellings of an access list, the rejected forms, the flattened text and the
 * wildcard test. The counter is shared by the whole process, so the tests that look at it reset it
 * first and then compare exact values.
 */
#include <gtest/gtest.h>

#include "intern/models/acl.h"

namespace palvenor::models {
namespace {

using jsonfields::Json;

ACL DecodeOK(std::string_view text) {
  // Starts with an entry in place, so a decode that appended to the list or left it alone would
  // show up in the comparisons.
  ACL acl{{"stale", true, true}};
  auto st = jsonfields::DecodeText(text, acl);
  EXPECT_TRUE(st) << text;
  return acl;
}

TEST(ACL, LegacyTextDecodesAndCounts) {
  ResetLegacyACLCount();
  // After the outer trim the pieces are "a.b ", " c.d", "a.b" and an empty one after the last
  // comma; the repeat and the empty piece drop out.
  ACL acl = DecodeOK(R"(" a.b , c.d,a.b ,")");
  EXPECT_EQ(acl, (ACL{{"a.b", true, true}, {"c.d", true, true}}));
  EXPECT_EQ(TakeLegacyACLCount(), 1);
  EXPECT_EQ(LegacyACLCount(), 0);
  // Blank text gives no entries but is still the text form, so it raises the count to 1.
  EXPECT_TRUE(DecodeOK(R"("  ")").empty());
  EXPECT_EQ(LegacyACLCount(), 1);
}

TEST(ACL, ListForm) {
  ResetLegacyACLCount();
  EXPECT_EQ(DecodeOK(R"([{"id":"a.b","device":true}])"), (ACL{{"a.b", true, false}}));
  // Non-boolean flags count as false; ids keep their blanks; duplicates stay.
  EXPECT_EQ(DecodeOK(R"([{"id":" x ","device":"yes","network":1},{"id":" x ","network":true}])"),
            (ACL{{" x ", false, false}, {" x ", false, true}}));
  EXPECT_EQ(LegacyACLCount(), 0);
}

TEST(ACL, NullIsEmptyAndWrittenAsList) {
  ACL acl = DecodeOK("null");
  EXPECT_TRUE(acl.empty());
  EXPECT_EQ(jsonfields::EncodeText(acl), "[]");
  EXPECT_EQ(jsonfields::EncodeText(ACL{{"a", true, false}}), R"([{"id":"a","device":true,"network":false}])");
}

TEST(ACL, RejectedForms) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"([{"id":"  "}])", "acl: entry 0 missing or empty id"},
      {R"([{"id":"ok"},{"device":true}])", "acl: entry 1 missing or empty id"},
      {R"([{"id":"ok"},{"id":7}])", "acl: entry 1 missing or empty id"},
      {R"(["a.b"])", "acl: entry 0 is not an object (got string)"},
      {R"([{"id":"ok"},[1]])", "acl: entry 1 is not an object (got array)"},
      {"5", "acl: unsupported value type number"},
      {"true", "acl: unsupported value type boolean"},
      {R"({"id":"a"})", "acl: unsupported value type object"},
  };
  for (const auto& c : cases) {
    auto v = jsonfields::Parse(c.json);
    ASSERT_TRUE(v);
    auto r = ParseACLValue(*v);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text(), c.error) << c.json;
    // Through the decoder the same text is reported and the value kept.
    ACL acl{{"keep", true, true}};
    auto st = jsonfields::DecodeText(c.json, acl);
    ASSERT_FALSE(st);
    // Searched for as a part of the message, so the decoder may put its own words around it.
    EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();
    EXPECT_EQ(acl, (ACL{{"keep", true, true}}));
  }
}

TEST(ACL, FlattenAndLegacyForm) {
  // The first entry lacks device access, and the third equals the second once trimmed, so a single
  // id remains.
  ACL acl{{"a.b", false, true}, {"c.d", true, false}, {" c.d ", true, false}};
  EXPECT_EQ(FlattenACL(acl), "c.d");
  EXPECT_EQ(acl.LegacyForm(), "c.d");
  EXPECT_EQ(FlattenACL({}), "");
  EXPECT_EQ(FlattenACL({{"x", true, false}, {"  ", true, true}, {"y", true, true}}), "x,y");
  // The round trip is lossy: c.d had no network access, but the text form cannot say so and
  // reading it back grants both.
  EXPECT_EQ(ParseLegacyACL(acl.LegacyForm()), (ACL{{"c.d", true, true}}));
}

TEST(ACL, HasWildcard) {
  EXPECT_TRUE((ACL{{"a.b", true, true}, {"all.acc-42", false, true}}.HasWildcard()));
  EXPECT_FALSE((ACL{{"x.all.acc", true, true}}.HasWildcard()));
  // The dot belongs to the prefix, so a bare "all" does not match.
  EXPECT_FALSE((ACL{{"all", true, true}, {"al.x", true, true}}.HasWildcard()));
  EXPECT_FALSE(ACL{}.HasWildcard());
}

}  // namespace
}  // namespace palvenor::models
