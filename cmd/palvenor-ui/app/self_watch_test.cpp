// The self-upgrade watch with its probe, restart and clock replaced, on
// real files; and one real restart of a helper program into its
// replacement.
#include "cmd/palvenor-ui/app/self_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "intern/common/clock.h"
#include "intern/testutil/testutil.h"

namespace palvenor::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Splits on newlines, so the newline that ends the last audit line adds no empty entry and the
// vector's size is the number of audit lines.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(testutil::ReadFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The message of an audit line (after the time stamp and the pid).
std::string Message(const std::string& line) {
  // The search starts one past the space before "pid=", so the next space found is the one that
  // ends the number: "2026-03-01T12:00:00.000Z pid=42 restart failed" gives "restart failed".
  auto at = line.find(' ', line.find(" pid=") + 1);
  return at == std::string::npos ? line : line.substr(at + 1);
}

std::vector<std::string> Messages(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& line : Lines(path)) out.push_back(Message(line));
  return out;
}

// A watch on dir/bin/palvenor-ui with a fake probe, restart and clock.
class SelfWatchTest : public ::testing::Test {
 protected:
  // Must run before Start: the watch needs an executable to take as its baseline, and it reads its
  // deadlines from the clock set here. Mode 0755 on directory and file is what the ownership and
  // permission check accepts.
  void SetUp() override {
    ::mkdir(bin().c_str(), 0755);
    Install(exe(), "build 1", 0755);
    clock_ = std::make_shared<FakeClock>(Time::FromCivil(2026, 3, 1, 12, 0, 0));
    SetClock(clock_);
  }
  // The watch thread is joined before the fake clock is taken away, since the thread may still be
  // reading it.
  void TearDown() override {
    Stop();
    SetClock(nullptr);
  }

  std::string bin() const { return dir_.file("bin"); }
  std::string exe() const { return dir_.file("bin/palvenor-ui"); }
  std::string audit() const { return dir_.file("audit.log"); }

  // Writes a new file beside path and moves it over path (a new inode).
  static void Install(const std::string& path, std::string_view content, mode_t mode) {
    // Content and mode are complete before the rename, so the watch sees either the old file or
    // the finished new one. The old file still exists while the new one is written, so the two
    // cannot share an inode.
    testutil::WriteFile(path + ".new", content);
    ::chmod((path + ".new").c_str(), mode);
    fs::rename(path + ".new", path);
  }

  // Runs WatchSelf on its own thread with the fakes. An earlier watch has to be stopped first,
  // because the audit file, counters and done_ are shared by the runs of one test.
  void Start(std::string exe_path = "") {
    WatchDeps deps{
        .probe =
            [this](const std::string&) {
              ++probes_;
              return probe_ok_.load();
            },
        .restart =
            [this](const std::string& path, const std::vector<std::string>& argv) {
              // The fake runs on the watch thread while the test thread reads the list through
              // restarts(), hence the lock.
              std::lock_guard lock(mu_);
              restarts_.push_back(path + " " + testing::PrintToString(argv));
              // A real restart returns only on failure. The fake cannot replace the process, so it
              // reports success by returning an empty Status, and the tests then expect WatchSelf
              // to return.
              if (restart_fails_) return Status(Fail("exec " + path + ": exec format error"));
              return Status{};
            },
        .sleep =
            [this](Duration d, std::stop_token stop) {
              // The fake clock jumps by the full wait while only about 1 ms really passes, so a 5
              // s poll costs 1 ms and the 120 s limit, probed once a second, a fraction of a
              // second. The short real sleep keeps the watch from spinning and lets the test
              // thread in.
              clock_->Advance(d);
              std::this_thread::sleep_for(1ms);
              return !stop.stop_requested();
            },
    };
    // The poll time shows up in the first audit line as "poll=5s", which the tests wait for;
    // change both together.
    WatchOptions options{.exe = exe_path.empty() ? exe() : exe_path,
                         .argv = {"palvenor-ui", "open"},
                         .poll = 5s,
                         .settle = 1s,
                         .audit_path = audit()};
    // Cleared before the thread starts; afterwards it could overwrite the true of a watch that
    // ended at once.
    done_ = false;
    watch_ = std::jthread([this, options, deps](std::stop_token stop) {
      WatchSelf(stop, options, deps);
      done_ = true;
    });
  }
  void Stop() {
    // Harmless when no watch was started or it was already joined, so a test may stop its watch
    // and TearDown may call this again.
    if (watch_.joinable()) {
      watch_.request_stop();
      watch_.join();
    }
  }
  std::vector<std::string> restarts() {
    std::lock_guard lock(mu_);
    return restarts_;
  }
  // Compares whole messages, so the expected text must match to the last character.
  bool AuditHas(const std::string& message) {
    auto m = Messages(audit());
    return std::find(m.begin(), m.end(), message) != m.end();
  }

  testutil::TempDir dir_;
  std::shared_ptr<FakeClock> clock_;
  std::atomic<int> probes_ = 0;
  std::atomic<bool> probe_ok_ = true;
  std::atomic<bool> restart_fails_ = false;
  std::atomic<bool> done_ = false;
  std::mutex mu_;
  std::vector<std::string> restarts_;
  // Declared last so that it is destroyed first: the jthread joins before the members its
  // callbacks use are gone.
  std::jthread watch_;
};

TEST_F(SelfWatchTest, AChangedFileThatAnswersIsRestartedInto) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"moved over", [](const std::string& p) { Install(p, "build 2", 0755); }},
      {"touched in place",
       [](const std::string& p) {
         // Leaves the access time alone and sets the modification time back to 2001, with the
         // inode unchanged. The watch must react to a different time, not just to a newer one.
         timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
  };
  for (const auto& c : cases) {
    // Each case compares the complete audit file and restart list, so both start empty. Clearing
    // without the lock works because the previous watch was joined at the end of the loop body.
    fs::remove(audit());
    restarts_.clear();
    Start();
    // The change has to wait for this line. Made earlier, the new file could become the baseline
    // and no change would be seen.
    ASSERT_TRUE(testutil::WaitUntil([&] { return AuditHas("selfwatch started: " + exe() + " poll=5s"); }, 5s));
    c.change(exe());
    ASSERT_TRUE(testutil::WaitUntil([&] { return done_.load(); }, 5s)) << c.name;
    EXPECT_EQ(restarts(), std::vector<std::string>{exe() + " { \"palvenor-ui\", \"open\" }"}) << c.name;
    EXPECT_EQ(Messages(audit()), (std::vector<std::string>{"selfwatch started: " + exe() + " poll=5s",
                                                           "binary changed, re-execing (exe=" + exe() + ")"}))
        << c.name;
    Stop();
  }
  // Every line: UTC stamp with milliseconds, this process's pid, message.
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z pid=)" + std::to_string(::getpid()) + " .+");
  // The loop removes the audit file per case, so these are the two lines of the last case.
  for (const auto& line : Lines(audit())) EXPECT_TRUE(std::regex_match(line, form)) << line;
}

TEST_F(SelfWatchTest, AFileThatNeverAnswersIsLeftAloneAfterTheLimit) {
  probe_ok_ = false;
  Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return AuditHas("selfwatch started: " + exe() + " poll=5s"); }, 5s));
  // Read before the file is replaced, so the time measured from here covers the whole waiting
  // period and cannot fall short of the limit.
  const Time changed_at = clock_->Now();
  Install(exe(), "broken", 0755);
  const std::string gave_up = "binary changed but not runnable after 2m0s (exe=" + exe() + ")";
  ASSERT_TRUE(testutil::WaitUntil([&] { return AuditHas(gave_up); }, 10s));
  EXPECT_TRUE(restarts().empty());
  // Probed every second (the settle time) until the 120 s were over.
  EXPECT_GE(probes_, 120);
  // One probe a second for 120 s gives 120; the small margin allows for probes at the edges of the
  // period.
  EXPECT_LE(probes_, 123);
  EXPECT_GE(clock_->Now().Sub(changed_at), kReadyLimit);

  // The same file is not tried again; a further change is.
  const int probes = probes_;
  // With about 1 ms per fake sleep, 100 ms leaves room for dozens of polls, so an unchanged count
  // shows that the watch remembers the file it gave up on.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(probes_, probes);
  probe_ok_ = true;
  Install(exe(), "fixed", 0755);
  ASSERT_TRUE(testutil::WaitUntil([&] { return done_.load(); }, 5s));
  // The single restart belongs to the fixed file; the broken one never got that far.
  EXPECT_EQ(restarts().size(), 1u);
}

TEST_F(SelfWatchTest, AFailedRestartKeepsThisBuildAndWatching) {
  restart_fails_ = true;
  Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return AuditHas("selfwatch started: " + exe() + " poll=5s"); }, 5s));
  Install(exe(), "build 2", 0755);
  const std::string failed = "restart failed: exec " + exe() + ": exec format error";
  // The message carries the text of the Status that the fake restart returned.
  ASSERT_TRUE(testutil::WaitUntil([&] { return AuditHas(failed); }, 5s));
  EXPECT_FALSE(done_);
  // Still watching: the next replacement is tried.
  restart_fails_ = false;
  // The flag is cleared before the new file moves in, so the attempt that this file triggers
  // succeeds.
  Install(exe(), "build 3", 0755);
  ASSERT_TRUE(testutil::WaitUntil([&] { return done_.load(); }, 5s));
  // One failed attempt and one that worked: the fake records both, and build 2 was not tried over
  // and over.
  EXPECT_EQ(restarts().size(), 2u);
}

TEST_F(SelfWatchTest, AReplacementOthersCouldHaveWrittenIsRefused) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string reason;
  };
  // The cases run in order against one watch and build on each other's file system state, so each
  // must leave just one property wrong for its own reason to be reported.
  const Case cases[] = {
      {"world-writable file", [&] { Install(exe(), "evil", 0777); },
       "file " + exe() + " is writable by group or others (mode 0777)"},
      {"group-writable directory",
       [&] {
         ::chmod(bin().c_str(), 0775);
         // Changing the directory's mode leaves the file's device, inode and time as they were, so
         // a new file with a good mode is moved in to set off the check.
         Install(exe(), "evil", 0755);
       },
       "directory " + bin() + " is writable by group or others (mode 0775)"},
      {"symbolic link",
       [&] {
         ::chmod(bin().c_str(), 0755);
         // The link's target is itself a regular 0755 file, so a check that followed the link
         // would accept it. The directory was set back to 0755 first, or it would still be at
         // fault.
         testutil::WriteFile(dir_.file("elsewhere"), "evil");
         ::chmod(dir_.file("elsewhere").c_str(), 0755);
         fs::create_symlink(dir_.file("elsewhere"), exe() + ".new");
         // The rename moves the link itself, not the file it points to.
         fs::rename(exe() + ".new", exe());
       },
       "file " + exe() + " is not a regular file"},
  };
  Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return AuditHas("selfwatch started: " + exe() + " poll=5s"); }, 5s));
  for (const auto& c : cases) {
    c.change();
    const std::string refused = "binary changed but refused: " + c.reason + " (exe=" + exe() + ")";
    EXPECT_TRUE(testutil::WaitUntil([&] { return AuditHas(refused); }, 5s)) << c.name << "\n"
                                                                          << testutil::ReadFile(audit());
  }
  // The probe runs the file, so the permission check has to come first.
  EXPECT_EQ(probes_, 0) << "a refused file must not even be probed";
  EXPECT_TRUE(restarts().empty());
  EXPECT_FALSE(done_);
}

TEST_F(SelfWatchTest, AMissingExecutableTurnsTheWatchOff) {
  // With no file to take as a baseline the watch returns by itself, before it writes even its
  // started line.
  Start(dir_.file("bin/missing"));
  EXPECT_TRUE(testutil::WaitUntil([&] { return done_.load(); }, 5s));
  EXPECT_FALSE(testutil::Exists(audit()));
}

TEST(SelfWatchFormatTest, TimestampAndAuditPath) {
  // The last argument is an offset of 3600 s, so 10:03:07 becomes 09:03:07 UTC; 45,999,999 ns is
  // cut to 045 ms, not rounded to 046.
  EXPECT_EQ(Timestamp(Time::FromCivil(2026, 1, 5, 10, 3, 7, 45'999'999, 3600)), "2026-01-05T09:03:07.045Z");
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(AuditPath(), "/var/tmp/x/palvenor-upgrade-audit.log");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(AuditPath(), "/tmp/palvenor-upgrade-audit.log");
  // An unset variable is removed again rather than left as an empty one.
  if (old != nullptr) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

// The helper program watches its own file (poll 100 ms); replaced by a
// runnable copy it executes the new file in its own place.
TEST(SelfWatchRestartTest, AReplacedHelperIsExecutedInPlace) {
  testutil::TempDir dir;
  const std::string bin = dir.file("bin"), helper = dir.file("bin/helper");
  ::mkdir(bin.c_str(), 0755);
  fs::copy_file(SELFWATCH_HELPER, helper);
  ::chmod(helper.c_str(), 0755);
  // TMPDIR sends the helper's audit file into the test's directory, and "watch" is there only to
  // be something other than "build", which would make the helper print and exit.
  testutil::BackgroundProcess proc({helper, "watch"}, {"TMPDIR=" + dir.path()}, dir.file("out"));
  const std::string audit = dir.file("palvenor-upgrade-audit.log");
  const std::string started = "selfwatch started: " + helper + " poll=100ms";
  ASSERT_TRUE(testutil::WaitUntil([&] { return Messages(audit).size() == 1; }, 10s))
      << testutil::ReadFile(dir.file("out"));

  fs::copy_file(SELFWATCH_HELPER, helper + ".new");
  ::chmod((helper + ".new").c_str(), 0755);
  fs::rename(helper + ".new", helper);
  // The third line is the started line of the new image. This watch runs on real time, with
  // settling and a real probe run, so the limit is generous.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Messages(audit).size() == 3; }, 15s))
      << testutil::ReadFile(audit) << testutil::ReadFile(dir.file("out"));

  EXPECT_EQ(Messages(audit), (std::vector<std::string>{started, "binary changed, re-execing (exe=" + helper + ")",
                                                       started}));
  // The image was replaced, not the process: every line has its pid, and
  // the process now runs the new file (the old one is gone).
  for (const auto& line : Lines(audit)) {
    EXPECT_NE(line.find(" pid=" + std::to_string(proc.pid()) + " "), std::string::npos) << line;
  }
  std::error_code ec;
  // Had the old image still been running, Linux would show its link with " (deleted)" appended,
  // because the rename took its name away.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(proc.pid()) + "/exe", ec).string(), helper);
}

}  // namespace
}  // namespace palvenor::ui
