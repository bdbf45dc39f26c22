// The palvenor-ui executable: its sub-commands, the desktop mode and the
// single-instance lock, run as real processes under a temporary root with
// no session bus.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "cmd/palvenor-ui/app/entry.h"
#include "cmd/palvenor-ui/window/private_display_test.h"
#include "intern/paths/paths.h"
#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"

namespace palvenor::ui {
namespace {

using namespace std::chrono_literals;

// What one finished run of the executable left behind: its exit code and its two output streams.
// Ui() uses the code -1 for a run that could not be carried out at all.
struct Outcome {
  int code;
  std::string out, err;
};

// Gives each test its own root directory and virtual display. Ui() serves commands that end by
// themselves, while tests of the desktop mode start a BackgroundProcess with the same Env() and
// poll its output.
class UiTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the bodies and Env()
  // may use x_ without a null check.
  void SetUp() override {
    ::mkdir(root_.file("tmp").c_str(), 0755);
    ::mkdir(root_.file("etc").c_str(), 0755);
    // The desktop mode opens its window: it gets a display of its own.
    if (!window::testing::PrivateDisplay::Available()) GTEST_SKIP() << "Xvfb is not installed";
    x_ = std::make_unique<window::testing::PrivateDisplay>(root_.path());
    ASSERT_FALSE(x_->display().empty()) << "Xvfb did not start";
  }
  std::string log_path() const { return root_.file("tmp/palvenor-ui.log"); }
  // The environment that keeps a run inside root_: home, temporary and runtime directories all lie
  // below it. The bus address names a socket that nothing here creates, so the program cannot
  // reach the session bus of the machine that runs the tests.
  std::vector<std::string> Env() const {
    return {"PALVENOR_ROOT=" + root_.path(), "TMPDIR=" + root_.file("tmp"),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + root_.file("no-bus"), "DISPLAY=" + x_->display(),
            "HOME=" + root_.path(), "XDG_RUNTIME_DIR=" + root_.file("tmp")};
  }
  // Runs the executable to its end with the given words as arguments and a limit of 30 seconds. A
  // run that fails to give a result is recorded as a test failure and answered with code -1, so
  // the caller's own comparisons fail too instead of reading an empty result.
  Outcome Ui(std::vector<std::string> words) {
    std::vector<std::string> argv = {PALVENOR_UI_EXE};
    argv.insert(argv.end(), words.begin(), words.end());
    auto r = system::ProcessRunner().Run({.argv = argv, .timeout = 30s, .extra_env = Env()});
    EXPECT_TRUE(r) << r.error().text();
    return r ? Outcome{r->exit_code, r->out, r->err} : Outcome{-1, "", ""};
  }

  // Declared before x_, so it is destroyed after it: the display was given this directory's path
  // and must go first.
  testutil::TempDir root_;
  std::unique_ptr<window::testing::PrivateDisplay> x_;
};

// The cases share one log file and run in the order listed, so the order matters: the exact "log
// 2" output is checked while the file still holds just the twelve lines, and "log CLEAR" stands
// last because it empties the file.
TEST_F(UiTest, SubCommands) {
  std::string lines;
  for (int i = 1; i <= 12; ++i) lines += "line " + std::to_string(i) + "\n";
  testutil::WriteFile(log_path(), lines);
  // What the follow case must print first: with the words "20 follow 5" the expected start is five
  // lines, 8 to 12, not all twelve.
  const std::string last5 = "line 8\nline 9\nline 10\nline 11\nline 12\n";
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
    bool keeps_running = false;  // then out is a part of what it prints before it is stopped
  };
  const Case cases[] = {
      {{"build"}, 0, paths::Build() + "\n", ""},
      {{"log", "2"}, 0, "Log: " + log_path() + "\nline 11\nline 12\n", ""},
      {{"log", "20", "follow", "5"}, 0, "Watching: " + log_path() + "   (press ^C to cancel)\n" + last5, "", true},
      // The sub-command word is case-sensitive: "LOG" is the desktop mode.
      {{"LOG"}, 0, "[I] daemon - Starting Palvenor UI...\n", "", true},
      {{"log", "-3"}, 1, "", "Error: invalid line count -3: give a number of lines of at least 1\n"},
      {{"launch-check", "a:b"}, 2,
       "usage: palvenor-ui launch-check [--open] [--user U] [--rtsp URL] [--pause N] HOST\n", ""},
      {{"log", "CLEAR"}, 0, "Cleared: " + log_path() + "\n", ""},
  };
  // Commands that end by themselves are compared in full: code, output and errors. For one that
  // keeps running, c.code and c.err are not looked at, and just the presence of c.out in its
  // output counts.
  for (const auto& c : cases) {
    const std::string what = testing::PrintToString(c.words);
    if (!c.keeps_running) {
      Outcome r = Ui(c.words);
      EXPECT_EQ(r.code, c.code) << what << r.err;
      EXPECT_EQ(r.out, c.out) << what;
      EXPECT_EQ(r.err, c.err) << what;
      continue;
    }
    std::vector<std::string> argv = {PALVENOR_UI_EXE};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const std::string out = root_.file("out");
    // Every long-running case writes to the same file name. Without the removal, text left by an
    // earlier case could satisfy the search below before the new process has printed anything.
    std::filesystem::remove(out);
    testutil::BackgroundProcess proc(argv, Env(), out);
    EXPECT_TRUE(testutil::WaitUntil([&] { return testutil::ReadFile(out).find(c.out) != std::string::npos; }, 20s))
        << what << testutil::ReadFile(out);
    proc.Stop(SIGTERM);
  }
  // Holds because "log CLEAR" was the last case. It also shows that the command emptied the file
  // and did not just print its message.
  EXPECT_EQ(testutil::ReadFile(log_path()), "");
}

// Three processes share one root here: the first holds the lock, the second is refused after
// waiting, and the third runs beside the first because of its environment.
TEST_F(UiTest, ASecondInstanceGivesUpAfterThreeSeconds) {
  testutil::BackgroundProcess first({PALVENOR_UI_EXE}, Env(), root_.file("first.out"));
  // Waits for the first process to report its start, so that the second one cannot win a race for
  // the lock.
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return testutil::ReadFile(log_path()).find("Starting Palvenor UI...") != std::string::npos; }, 20s))
      << testutil::ReadFile(root_.file("first.out"));

  // "build" takes no lock and works beside it.
  EXPECT_EQ(Ui({"build"}).out, paths::Build() + "\n");

  // A steady clock is used because the test checks a duration, which a change of the system time
  // must not distort.
  auto start = std::chrono::steady_clock::now();
  Outcome second = Ui({"open"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.out.find("[I] daemon - Already running: another instance of the app is already running"),
            std::string::npos)
      << second.out;
  EXPECT_EQ(second.out.find("Starting Palvenor UI"), std::string::npos);
  // The lower bound proves that the second process waited for the lock before it gave up. The
  // upper bound is wide, since starting a process on a loaded machine takes time of its own.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 20s);

  // In build mode no lock is taken: a second desktop process starts.
  auto env = Env();
  // Added to a copy of the usual environment, so the root and the display are the same as for the
  // first process and the build mode is the one difference.
  env.push_back(std::string(kBuildModeEnv) + "=true");
  testutil::BackgroundProcess beside({PALVENOR_UI_EXE}, env, root_.file("beside.out"));
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return testutil::ReadFile(root_.file("beside.out")).find("Starting Palvenor UI...") != std::string::npos; },
      20s))
      << testutil::ReadFile(root_.file("beside.out"));
  // Stop() answers a wait status, not an exit code. WIFEXITED must hold first: a process killed by
  // the signal would not count as a clean end, whereas one that handles SIGTERM and returns 0
  // does.
  int beside_status = beside.Stop(SIGTERM, 10s);
  EXPECT_TRUE(WIFEXITED(beside_status) && WEXITSTATUS(beside_status) == 0) << beside_status;

  // The first process is still running at this point, so its clean end also shows that neither the
  // refused instance nor the one beside it brought it down.
  int status = first.Stop(SIGTERM, 10s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// With a session bus the desktop mode shows its tray item, and the item's
// quit entry ends the program with status 0.
TEST_F(UiTest, DesktopModeServesTheTrayAndQuitsFromItsMenu) {
  // A private bus replaces the missing one of Env(), which is why the environment is written out
  // again below with this address. The program is started after the socket exists, since it needs
  // a bus to connect to.
  const std::string socket = root_.file("bus");
  const std::string address = "unix:path=" + socket;
  testutil::BackgroundProcess bus({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
  ASSERT_TRUE(testutil::WaitUntil([&] { return testutil::Exists(socket); }, 10s));
  testutil::BackgroundProcess ui({PALVENOR_UI_EXE},
                                 {"PALVENOR_ROOT=" + root_.path(), "TMPDIR=" + root_.file("tmp"),
                                  "DBUS_SESSION_BUS_ADDRESS=" + address, "DISPLAY=" + x_->display(),
                                  "HOME=" + root_.path(), "XDG_RUNTIME_DIR=" + root_.file("tmp")},
                                 root_.file("ui.out"));

  // Opens a connection of the test's own to the private bus. The message-bus flag makes it send
  // the Hello call, without which the bus would not route its method calls.
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(conn, nullptr);
  // The tray item's bus name contains the process id, so it can be built as soon as the program
  // has been started, without searching the bus.
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(ui.pid()) + "-1";
  // Calls the menu; true when the call was answered.
  auto menu_call = [&](const char* method, GVariant* params, std::string* printed = nullptr) {
    // The parameters arrive as a floating variant that this call consumes, so each attempt has to
    // build new ones. An answer is awaited for at most 2000 ms.
    GVariant* reply = g_dbus_connection_call_sync(conn, name.c_str(), "/StatusNotifierMenu", "com.canonical.dbusmenu",
                                                  method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                  nullptr);
    // An error and a timeout both count as unanswered. The quit step at the end relies on this: it
    // repeats the click until a call fails, which happens once the program has left the bus.
    if (reply == nullptr) return false;
    if (printed != nullptr) {
      gchar* text = g_variant_print(reply, FALSE);
      *printed = text;
      g_free(text);
    }
    g_variant_unref(reply);
    return true;
  };
  std::string layout;
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        // Asks for the whole menu: parent 0 is the root, depth -1 means all levels, and the empty
        // list means all properties. Retried because the program may not yet own its name or have
        // filled its menu.
        return menu_call("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &layout) &&
               layout.find("Quit Palvenor") != std::string::npos;
      },
      20s))
      << layout << testutil::ReadFile(root_.file("ui.out"));
  // Every descriptor the program opened (the lock, the log file, the bus
  // connection, ...) is close-on-exec: neither a program it starts nor the
  // image a self-upgrade executes inherits one.
  const std::string fdinfo = "/proc/" + std::to_string(ui.pid()) + "/fdinfo";
  // Counts the descriptors examined, so that the loop cannot pass by finding nothing to check.
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fdinfo)) {
    // Descriptors 0 to 2 are the standard streams, which are meant to be inherited.
    if (std::stoi(entry.path().filename().string()) < 3) continue;
    std::istringstream info(testutil::ReadFile(entry.path().string()));
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("flags:")) continue;
      // The kernel prints the flags in octal, hence base 8. A line such as "flags: 02000002" has
      // the bit 02000000, which is O_CLOEXEC on x86, and passes.
      const unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
      std::error_code ec;
      EXPECT_NE(flags & O_CLOEXEC, 0u)
          << std::filesystem::read_symlink("/proc/" + std::to_string(ui.pid()) + "/fd/" +
                                                entry.path().filename().string(),
                                            ec);
      ++checked;
    }
  }
  EXPECT_GE(checked, 3);  // at least the lock, the log file and the bus
  // Clicks "Quit Palvenor" (the third item, after "Open" and "Close") until
  // the program waits on the item and takes one.
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return !menu_call("Event", g_variant_new("(isvu)", 3, "clicked", g_variant_new_int32(0), 0u)); }, 10s));
  // Passes 0 where the other tests pass SIGTERM: the menu entry is what has to end the program,
  // and its exit status is judged here.
  int status = ui.Stop(0, 10s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
}

// The first element is the program's own name and does not count, so {"open"} alone is false. The
// word may stand at any later place but must match in case.
TEST(UiEntryTest, OpenAnywhereAfterTheProgramName) {
  struct Case {
    std::vector<std::string> args;
    bool open;
  };
  const Case cases[] = {
      {{"palvenor-ui"}, false},
      {{"palvenor-ui", "open"}, true},
      {{"palvenor-ui", "x", "open"}, true},
      {{"palvenor-ui", "OPEN"}, false},
      {{"open"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenRequested(c.args), c.open) << testing::PrintToString(c.args);
}

}  // namespace
}  // namespace palvenor::ui
