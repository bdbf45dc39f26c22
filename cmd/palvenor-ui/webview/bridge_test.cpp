/*
 * Feeds raw page messages to Dispatch and checks the answers, with a queue in place of the
 * window's main loop. The bridge posts into FakeMainLoop, from the test's thread when it rejects a
 * message up front and from a worker when a method ran, and RunOne runs the posted function on the
 * test's thread. The loop is declared before the bridge, so the bridge ends first and its workers
 * cannot post to a loop that is gone. The last test checks the event script's text without a
 * bridge.
 */
#include "cmd/palvenor-ui/webview/bridge.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace palvenor::webview {
namespace {

// Stands in for the main loop: posted functions run on the test's thread
// when it drains the queue.
class FakeMainLoop {
 public:
  Poster poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
      cv_.notify_all();
    };
  }
  // Waits for one posted function and runs it here.
  bool RunOne(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      // Gives up after limit, so a lost answer fails the test instead of hanging it.
      if (!cv_.wait_for(lock, limit, [&] { return !queue_.empty(); })) return false;
      fn = std::move(queue_.front());
      queue_.erase(queue_.begin());
    }
    // Runs with the lock released, so fn may post to the same queue without a deadlock on mu_.
    fn();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> queue_;
};

struct Answer {
  bool called = false, ok = false;
  std::string text;
  std::thread::id thread;
};

TEST(BridgeTest, CallsAnswerOnTheMainLoop) {
  FakeMainLoop loop;
  Bridge bridge(loop.poster());
  std::thread::id method_thread;
  bridge.Bind("Add", {2, [&](const Json& a) -> Result<Json> {
                        method_thread = std::this_thread::get_id();
                        if (!a[0].is_number() || !a[1].is_number()) return std::unexpected(Error("not numbers"));
                        return Json(a[0].get<int>() + a[1].get<int>());
                      }});
  bridge.Bind("Nothing", {0, [](const Json&) -> Result<Json> { return Json(); }});

  struct Case {
    std::string message;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"method":"Add","args":[2,3]})", true, "5"},
      {R"({"method":"Nothing","args":[]})", true, "null"},
      {R"({"method":"Nothing"})", true, "null"},
      {R"({"method":"Add","args":["a",3]})", false, "not numbers"},
      {R"({"method":"Add","args":[1]})", false, "bridge: Add takes 2 arguments, got 1"},
      {R"({"method":"Add","args":[1,2,3]})", false, "bridge: Add takes 2 arguments, got 3"},
      {R"({"method":"Missing","args":[]})", false, "bridge: unknown method \"Missing\""},
      {R"({"method":"constructor","args":[]})", false, "bridge: unknown method \"constructor\""},
      {R"({"method":7})", false, "bridge: malformed call"},
      {R"({"method":"Add","args":{}})", false, "bridge: malformed call"},
      {R"(not json)", false, "bridge: malformed call"},
  };
  // Each round dispatches one message and runs one answer, so the answer captured by reference is
  // still alive when the reply writes to it. For "Add" with [2,3] a worker returns 5, the poster
  // queues it, and RunOne calls the reply with "5".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Answer answer;
    bridge.Dispatch(c.message, [&](bool ok, std::string text) {
      answer = {true, ok, std::move(text), std::this_thread::get_id()};
    });
    ASSERT_TRUE(loop.RunOne());
    EXPECT_TRUE(answer.called);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.text, c.text);
    EXPECT_EQ(answer.thread, std::this_thread::get_id()) << "answers come through the main loop";
  }
  EXPECT_NE(method_thread, std::this_thread::get_id()) << "bound methods run on a worker";
}

TEST(BridgeTest, UnknownMethodRunsNothing) {
  FakeMainLoop loop;
  Bridge bridge(loop.poster());
  int runs = 0;
  bridge.Bind("One", {1, [&](const Json&) -> Result<Json> {
                        ++runs;
                        return Json();
                      }});
  bridge.Dispatch(R"({"method":"One","args":[]})", [](bool, std::string) {});
  // Names match by exact case, so "one" is unknown although "One" is bound. The call above fails
  // on its count, 0 arguments against 1.
  bridge.Dispatch(R"({"method":"one","args":[1]})", [](bool, std::string) {});
  ASSERT_TRUE(loop.RunOne());
  ASSERT_TRUE(loop.RunOne());
  bridge.WaitIdle();
  EXPECT_EQ(runs, 0);
}

TEST(BridgeTest, EmitScriptEscapesEverythingOutsideASCII) {
  const Json payload = {{"line", "</script>\u2028<b>ü</b>\""}, {"bad", std::string("\xff\xfe", 2)}};
  std::string script = EmitScript("logupdate", payload);
  EXPECT_TRUE(script.starts_with("window.__pvEmit && window.__pvEmit(\"logupdate\", "));
  // Read as unsigned, since bytes from 0x80 up would be negative in a signed char and pass the
  // check.
  for (unsigned char c : script) EXPECT_LT(c, 0x80) << script;
  EXPECT_NE(script.find("\\u2028"), std::string::npos);
  EXPECT_NE(script.find("\\u00fc"), std::string::npos);
  EXPECT_NE(script.find("\\ufffd"), std::string::npos) << "invalid UTF-8 is replaced, not thrown";
  EXPECT_EQ(EmitScript("daemon:vdev_changed", nullptr),
            "window.__pvEmit && window.__pvEmit(\"daemon:vdev_changed\", null);");
}

}  // namespace
}  // namespace palvenor::webview
