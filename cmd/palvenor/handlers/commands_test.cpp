/*
 * Tests the command table and its dispatcher: how a typed word resolves, which words reach the
 * handler, when the sudo re-run happens, and how the usage screen is laid out. The fixture swaps
 * the table's real handlers, except those of help and ?, for stubs that record the word and its
 * arguments, so routing runs without doing a command's work. The table is process-wide, so the
 * stubs are installed anew for each fixture and point at that fixture's fields. The usage tests
 * stand outside the fixture.
 */
#include "cmd/palvenor/handlers/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/palvenor/handlers/parts.h"

namespace palvenor::handlers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Candidates named by an ambiguity error, in any order.
std::vector<std::string> Candidates(const std::string& text) {
  // The text must contain this phrase; the 9 added below is its length, so rest starts at the
  // first candidate.
  auto pos = text.find("could be ");
  std::vector<std::string> out;
  std::string rest = text.substr(pos + 9);
  size_t start = 0;
  while (true) {
    auto comma = rest.find(", ", start);
    // For the last name comma is npos, and substr cuts the huge count down to the end of the
    // string.
    out.push_back(rest.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  return out;
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    (void)RouteCommand(parts, {"__complete_table__"}, true);  // adds the last four rows
    for (auto& [word, meta] : Commands()) {
      // These two keep their real handlers, which the death test below needs in order to see the
      // process end.
      if (word == "help" || word == "?") continue;
      // The word is copied into the closure, since the loop variable is gone by the time the
      // handler runs.
      meta.Handler = [this, w = word](const CommandParts&, const std::vector<std::string>& words) -> Status {
        called = w;
        got = words;
        return {};
      };
    }
  }
  CommandParts parts{.process_args = {"/usr/bin/palvenor", "SYN", "$(id)", "a b"},
                     .sudo = [this](const std::vector<std::string>& args) { sudo_args = args; }};
  std::string called;
  std::vector<std::string> got;
  std::vector<std::string> sudo_args;
};

TEST_F(DispatchTest, TableHasAllWords) { EXPECT_EQ(Commands().size(), 68u); }

TEST_F(DispatchTest, Resolution) {
  struct Case {
    const char* word;
    const char* resolved;  // nullptr: ambiguous
    std::vector<std::string> candidates;
  };
  // "ver" and "log" are complete words that also begin longer ones, so they show that an exact
  // match beats ambiguity. "nothing" comes back as a success, and rejecting it is left to
  // RouteCommand.
  const std::vector<Case> cases = {
      {"", "find", {}},
      {"ver", "ver", {}},
      {"versions", "versions", {}},
      {"acc", "accesscontrol", {}},
      {"vd", "vdevices", {}},
      {"vdevice", "vdevices", {}},
      {"log", "log", {}},
      {"logo", "logout", {}},
      {"nothing", "nothing", {}},
      {"vers", nullptr, {"version", "versions"}},
      {"v", nullptr, {"ver", "version", "versions", "vs", "vdevices"}},
      {"a", nullptr, {"about", "agent", "alerts", "alerts-webhook", "accesscontrol"}},
      {"s", nullptr, {"start", "stop", "status", "scan", "settings", "sync", "signal"}},
  };
  for (const auto& c : cases) {
    auto r = FindCommand(c.word);
    if (c.resolved != nullptr) {
      ASSERT_TRUE(r) << c.word << ": " << r.error().text();
      EXPECT_EQ(*r, c.resolved);
    } else {
      ASSERT_FALSE(r) << c.word;
      EXPECT_TRUE(r.error().text().starts_with(std::string("ambiguous command '") + c.word + "': could be "));
      EXPECT_THAT(Candidates(r.error().text()), UnorderedElementsAreArray(c.candidates)) << c.word;
    }
  }
}

TEST_F(DispatchTest, RoutesWithWordsAsTyped) {
  ASSERT_TRUE(RouteCommand(parts, {}, true));
  EXPECT_EQ(called, "find");
  EXPECT_THAT(got, IsEmpty());
  ASSERT_TRUE(RouteCommand(parts, {"STATUS", "Foo", "bar"}, true));
  EXPECT_EQ(called, "status");
  EXPECT_THAT(got, ElementsAre("Foo", "bar"));
  // A bare acl gets the argument "show"; with arguments of its own, as in the next call, nothing
  // is added.
  ASSERT_TRUE(RouteCommand(parts, {"acl"}, true));
  EXPECT_EQ(called, "accesscontrol");
  EXPECT_THAT(got, ElementsAre("show"));
  ASSERT_TRUE(RouteCommand(parts, {"ACL", "add", "x"}, true));
  EXPECT_EQ(called, "accesscontrol");
  EXPECT_THAT(got, ElementsAre("add", "x"));
}

TEST_F(DispatchTest, UnknownAndAmbiguousErrors) {
  auto r = RouteCommand(parts, {"FROB", "x"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unknown command: frob");
  r = RouteCommand(parts, {"vers"}, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("ambiguous command 'vers': could be "));
  // Neither failure may have reached a stub.
  EXPECT_EQ(called, "");
}

TEST_F(DispatchTest, RootOnlyWordRerunsUnderSudoWithWordsUnchanged) {
  (void)RouteCommand(parts, {"SYN", "$(id)", "a b"}, false);
  // The list equals process_args, program path included. "$(id)" and "a b" would come out changed
  // if a shell expanded or split them on the way.
  EXPECT_THAT(sudo_args, ElementsAre("/usr/bin/palvenor", "SYN", "$(id)", "a b"));
  sudo_args.clear();
  ASSERT_TRUE(RouteCommand(parts, {"status"}, false));  // not root-only: no re-run
  EXPECT_THAT(sudo_args, IsEmpty());
  ASSERT_TRUE(RouteCommand(parts, {"sync"}, true));  // already root
  EXPECT_THAT(sudo_args, IsEmpty());
  EXPECT_EQ(called, "sync");
}

TEST(UsageTest, LayoutColumns) {
  std::string text = UsageText();
  EXPECT_TRUE(text.starts_with("Palvenor Network Status\nusage: palvenor <command> ... where <command> is:\n"));
  // A short command is padded and the longest of these leaves a single space, yet both
  // descriptions must start in the same column.
  EXPECT_NE(text.find("\n  vdevices [list]                      List virtual devices\n"), std::string::npos);
  EXPECT_NE(text.find("\n  vdevices add <ip|name> [name] [desc] Add a virtual device\n"), std::string::npos);
  EXPECT_NE(text.find("\n  doctor                             * Check dependencies\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n                                     * Requires elevated privileges\n"));
}

TEST(UsageDeathTest, HelpExitsWithStatusTwo) {
  const CommandParts parts;
  // The statement runs in a child process, so its exit does not stop the test run; the last
  // argument is matched against the child's standard error.
  EXPECT_EXIT((void)RouteCommand(parts, {"help"}, true), ::testing::ExitedWithCode(2), "Palvenor Network Status");
}

}  // namespace
}  // namespace palvenor::handlers
