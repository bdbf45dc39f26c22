#include "cmd/palvenor-ui/app/quit_signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace palvenor::ui {
namespace {

using namespace std::chrono_literals;

// A signal that lands on a thread blocking nothing (as a library's thread
// started before the entry does) is a quit request, not the end of the
// process; so is one that came before anybody waited.
TEST(QuitSignalsTest, ASignalOnAnyThreadBecomesOneQuitRequest) {
  ASSERT_TRUE(InstallQuitSignals());
  std::atomic<bool> stop{false};
  std::thread open_thread([&] {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    while (!stop.load()) std::this_thread::sleep_for(5ms);
  });
  ASSERT_EQ(pthread_kill(open_thread.native_handle(), SIGTERM), 0);
  EXPECT_EQ(WaitForQuitSignal(), SIGTERM);
  ASSERT_EQ(pthread_kill(open_thread.native_handle(), SIGINT), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(WaitForQuitSignal(), SIGINT);
  stop = true;
  open_thread.join();
  // A second installation changes nothing.
  EXPECT_TRUE(InstallQuitSignals());
}

}  // namespace
}  // namespace palvenor::ui
