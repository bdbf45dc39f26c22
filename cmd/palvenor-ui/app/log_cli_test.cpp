// The words of `palvenor-ui log ...` and what each request prints.
#include "cmd/palvenor-ui/app/log_cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "intern/testutil/testutil.h"

namespace palvenor::ui {
namespace {

using Mode = LogRequest::Mode;

TEST(LogCliTest, ReadsTheWordsAfterLog) {
  struct Case {
    std::vector<std::string> words;
    LogRequest want;
  };
  // "3x" fails the digit test and "99999999999" does not fit an int, so both are ignored and the
  // default of 100 stands. In {"5", "clear"} the word "clear" is not first, so it is ignored too.
  const Case cases[] = {
      {{}, {Mode::Show, 100}},
      {{"20"}, {Mode::Show, 20}},
      {{"20", "follow", "5"}, {Mode::Follow, 5}},
      {{"F"}, {Mode::Follow, 10}},
      {{"FOLLOW", "0"}, {Mode::Follow, 10}},
      {{"0"}, {Mode::Show, 100}},
      {{"+7"}, {Mode::Show, 7}},
      {{"lines"}, {Mode::Show, 100}},
      {{"3x", "99999999999"}, {Mode::Show, 100}},
      {{"CLEAR"}, {Mode::Clear, 0}},
      {{"--HELP", "5"}, {Mode::Help, 0}},
      {{"-h"}, {Mode::Help, 0}},
      {{"5", "clear"}, {Mode::Show, 5}},
  };
  for (const auto& c : cases) {
    auto got = ParseLogArgs(c.words);
    // An assertion, not an expectation, because the next line dereferences the result. The words
    // are printed to tell which case failed.
    ASSERT_TRUE(got) << testing::PrintToString(c.words);
    EXPECT_EQ(*got, c.want) << testing::PrintToString(c.words);
  }
}

// The sign must survive parsing and reach the message, even when follow mode was chosen first.
TEST(LogCliTest, RefusesANegativeCount) {
  auto got = ParseLogArgs({"follow", "-5"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "invalid line count -5: give a number of lines of at least 1");
}

TEST(LogCliTest, ShowsClearsAndReports) {
  testutil::TempDir dir;
  const std::string path = dir.file("palvenor-ui.log");
  testutil::WriteFile(path, "one\ntwo\nthree\n");
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err, file_after;
  };
  // The cases share one file and depend on their order: the first two must leave its three lines
  // alone, "Clear" empties it, and the last then shows only the heading.
  const Case cases[] = {
      {{"2"}, 0, "Log: " + path + "\ntwo\nthree\n", "", "one\ntwo\nthree\n"},
      {{"-1"}, 1, "", "Error: invalid line count -1: give a number of lines of at least 1\n", "one\ntwo\nthree\n"},
      {{"Clear"}, 0, "Cleared: " + path + "\n", "", ""},
      {{}, 0, "Log: " + path + "\n", "", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(HandleLogCLI(c.words, path, out, err), c.code);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    // Read back after every case, which catches a show or a refused request that changes the file.
    EXPECT_EQ(testutil::ReadFile(path), c.file_after);
  }

  std::ostringstream out, err;
  // The directory does not exist, so truncate fails and the status is 1. The system's error text
  // must appear in the message after the path.
  EXPECT_EQ(HandleLogCLI({"clear"}, dir.file("missing/palvenor-ui.log"), out, err), 1);
  EXPECT_EQ(err.str(), "clear failed: truncate " + dir.file("missing/palvenor-ui.log") +
                           ": no such file or directory\n");

  std::ostringstream help;
  // err still holds the text of the failed clear above; only the status and the help stream are
  // checked from here on.
  EXPECT_EQ(HandleLogCLI({"help"}, path, help, err), 0);
  EXPECT_TRUE(
      help.str().starts_with("Palvenor UI Log Command Help\n\nUsage: palvenor-ui log [subcommand] [options]\n"));
  // Only the beginning and the end of the help are compared, so the lines between can be reworded
  // without touching this test.
  EXPECT_TRUE(help.str().ends_with("  help                Show this help message\n\nLog file: " + path + "\n"));
}

}  // namespace
}  // namespace palvenor::ui
