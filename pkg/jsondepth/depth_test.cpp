/*
 * Tests the depth and element limits on JSON and CBOR, mostly with documents exactly at a limit
 * and one past it. Small builders produce the nested and wide texts. CheckJSON is compared with
 * the full walk of Measure, because its quick bracket scan may overestimate the depth but must not
 * change the verdict.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "pkg/jsondepth/depth.h"

namespace palvenor::jsondepth {
namespace {

// n arrays inside each other around one value.
std::string Arrays(size_t n) { return std::string(n, '[') + "1" + std::string(n, ']'); }
// n objects inside each other: {"k":{"k":...{}...}}.
std::string Objects(size_t n) {
  // The innermost "{}" is the nth object, so only n - 1 openings are added: n = 2 gives {"k":{}}.
  // n must be at least 1, as n - 1 would wrap at 0.
  std::string out;
  for (size_t i = 1; i < n; ++i) out += R"({"k":)";
  out += "{}";
  out.append(n - 1, '}');
  return out;
}

// One array of n numbers.
std::string Wide(size_t n) {
  // The first 0 is written up front, so n must be at least 1; Wide(3) is "[0,0,0]".
  std::string out = "[0";
  for (size_t i = 1; i < n; ++i) out += ",0";
  return out + "]";
}

TEST(JSONDepth, MeasuresNestingAndSyntax) {
  // The mixed row is one object around 64 arrays, 65 levels. The siblings row reaches 1 + 63 = 64
  // twice, which fits only if closing a container lowers the count again.
  struct Case {
    const char* name;
    std::string text;
    Outcome want;
  } cases[] = {
      {"scalar", "17", Outcome::kFits},
      {"arrays at the limit", Arrays(kMaxDepth), Outcome::kFits},
      {"arrays one past", Arrays(kMaxDepth + 1), Outcome::kTooDeep},
      {"objects at the limit", Objects(kMaxDepth), Outcome::kFits},
      {"objects one past", Objects(kMaxDepth + 1), Outcome::kTooDeep},
      {"mixed one past", R"({"a":)" + Arrays(kMaxDepth) + "}", Outcome::kTooDeep},
      {"wide but shallow", Wide(5000), Outcome::kFits},
      {"siblings each at the limit", "[" + Arrays(kMaxDepth - 1) + "," + Arrays(kMaxDepth - 1) + "]", Outcome::kFits},
      {"a million open brackets", std::string(1'000'000, '['), Outcome::kTooDeep},
      {"cut off before the limit", std::string(10, '['), Outcome::kMalformed},
      {"deep only past a syntax error", "[x" + Arrays(kMaxDepth + 5) + "]", Outcome::kMalformed},
      {"deep before a syntax error", Arrays(kMaxDepth + 5) + "x", Outcome::kTooDeep},
      {"trailing text", "{} x", Outcome::kMalformed},
      {"invalid UTF-8", "[\"\xff\"]", Outcome::kMalformed},
      {"brackets inside a text", "\"" + std::string(500, '[') + "\"", Outcome::kFits},
  };
  for (const auto& c : cases) {
    // The defaults apply here, strict among them, which is why "{} x" is malformed although its
    // first value is complete.
    EXPECT_EQ(Measure(c.text).outcome, c.want) << c.name;
  }
  // The parser counts bytes from 1, so byte 4 is the "]" that stands where a value should follow
  // the comma.
  auto bad = Measure("[1,]");
  EXPECT_EQ(bad.error_byte, 4u);
  EXPECT_EQ(bad.error_id, 101) << "nlohmann's parse_error";
}

TEST(JSONDepth, CheckJSONRejectsOnlyDepth) {
  EXPECT_TRUE(CheckJSON(Arrays(kMaxDepth)));
  EXPECT_TRUE(CheckJSON("{broken")) << "syntax is left to the parser";
  EXPECT_TRUE(CheckJSON("{} " + Arrays(1000))) << "only the first value is read";
  auto deep = CheckJSON(Arrays(300'000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "JSON nested deeper than 64 levels");
  // The verdict is the walk's for every form: texts within the limit only
  // by their syntax or their strings, and texts deep only past a break.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"at the limit", Arrays(kMaxDepth)},
      {"one past", Arrays(kMaxDepth + 1)},
      {"objects one past", Objects(kMaxDepth + 1)},
      {"brackets in a text", "[\"" + std::string(100, '[') + "\"]"},
      {"escaped quote before brackets", "[\"\\\"" + std::string(100, '[') + "\"]"},
      {"escaped quote, then too deep", "[\"\\\"\"," + Arrays(kMaxDepth) + "]"},
      {"escaped backslash ends the text", "[\"\\\\\"" + Arrays(kMaxDepth) + "]"},
      {"escaped backslash, then too deep", "[\"\\\\\"," + Arrays(kMaxDepth) + "]"},
      {"deep only past a syntax error", "[x" + Arrays(kMaxDepth + 5) + "]"},
      {"deep only after the first value", "{} " + Arrays(kMaxDepth + 5)},
      {"deep before a syntax error", Arrays(kMaxDepth + 5) + "x"},
      {"unclosed text, then brackets", "[\"" + std::string(100, '[')},
      {"closers first", std::string(100, ']') + Arrays(kMaxDepth)},
      {"invalid UTF-8 before depth", "[\"\xff\"," + Arrays(kMaxDepth) + "]"},
  };
  // In the row with closers first, the scan falls to -100 and climbs back only to -36, so the text
  // passes without a walk, and the walk itself breaks at the first "]". In the row with an escaped
  // quote and then too deep, a scan that ended the string at the escaped quote would take the real
  // closing quote for an opening one and miss the 65 levels.
  for (const auto& c : cases) {
    // strict is false as in CheckJSON, so both verdicts stop at the end of the first value.
    bool walk_too_deep = Measure(c.text, Format::kJSON, kMaxDepth, false).outcome == Outcome::kTooDeep;
    EXPECT_EQ(!CheckJSON(c.text), walk_too_deep) << c.name;
  }
  auto custom = CheckJSON(Arrays(5), 4);
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().text(), "JSON nested deeper than 4 levels");
}

TEST(JSONDepth, CBOR) {
  // Goes through a tree and a recursive writer, so it suits only modest nesting. The million-level
  // input below is made of raw bytes instead.
  auto cbor = [](const std::string& json_text) {
    std::string out;
    nlohmann::json::to_cbor(nlohmann::json::parse(json_text), out);
    return out;
  };
  EXPECT_EQ(Measure(cbor(Arrays(kMaxDepth)), Format::kCBOR).outcome, Outcome::kFits);
  EXPECT_EQ(Measure(cbor(Objects(kMaxDepth + 1)), Format::kCBOR).outcome, Outcome::kTooDeep);
  // 0x81 is a one-element array: a million of them never reach the
  // parser's recursion past the limit.
  EXPECT_EQ(Measure(std::string(1'000'000, '\x81'), Format::kCBOR).outcome, Outcome::kTooDeep);
  // 0x82 announces an array of two elements, but only the number 1 follows.
  EXPECT_EQ(Measure("\x82\x01", Format::kCBOR).outcome, Outcome::kMalformed) << "cut off";
}

TEST(JSONDepth, CountsElementsWhenBounded) {
  // "[0,0,0]" holds four elements: the array and three numbers; a key counts too.
  struct Case {
    const char* name;
    std::string text;
    size_t max_elements;
    Outcome want;
  } cases[] = {
      {"no bound", Wide(100000), 0, Outcome::kFits},
      {"at the bound", Wide(3), 4, Outcome::kFits},
      {"one past", Wide(3), 3, Outcome::kTooMany},
      {"keys count", R"({"a":1})", 2, Outcome::kTooMany},
      {"object at the bound", R"({"a":1})", 3, Outcome::kFits},
      {"depth wins over count", Arrays(kMaxDepth + 1), 1000, Outcome::kTooDeep},
  };
  // {"a":1} counts three elements, the object, the key and the number, so a bound of 2 refuses it
  // and 3 lets it through. In the last row the 65th array passes the depth limit while the count
  // is still far below 1000.
  for (const auto& c : cases) {
    EXPECT_EQ(Measure(c.text, Format::kJSON, kMaxDepth, true, c.max_elements).outcome, c.want) << c.name;
    auto cbor = nlohmann::json::to_cbor(nlohmann::json::parse(c.text, nullptr, true, true));
    if (c.want != Outcome::kTooDeep) {
      // The CBOR form holds the same containers, keys and numbers, so the same bound must give the
      // same outcome. The view borrows from cbor, which has to outlive the call.
      std::string_view bytes(reinterpret_cast<const char*>(cbor.data()), cbor.size());
      EXPECT_EQ(Measure(bytes, Format::kCBOR, kMaxDepth, true, c.max_elements).outcome, c.want) << c.name << " (CBOR)";
    }
  }
}

}  // namespace
}  // namespace palvenor::jsondepth
