#include "intern/stores/saver.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace palvenor::stores {
namespace {

TEST(Saver, FlushWaitsForTheLastRequest) {
  std::atomic<int> value{0};
  std::atomic<int> written{-1};
  Saver saver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    written = value.load();
  });
  for (int i = 1; i <= 50; ++i) {
    value = i;
    saver.Request();
  }
  saver.Flush();
  EXPECT_EQ(written.load(), 50);
  // A burst of requests during slow saves is folded into far fewer saves.
  EXPECT_LT(saver.saves(), 50u);
  EXPECT_GE(saver.saves(), 1u);
}

// SaveNow writes on the caller's thread, never at the same time as a save
// of the task, and covers the requests made before it.
TEST(Saver, SaveNowRunsOnTheCallerAloneAndCoversEarlierRequests) {
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> on_caller{0};
  const auto caller = std::this_thread::get_id();
  Saver saver([&] {
    if (running.fetch_add(1) != 0) ++overlaps;
    if (std::this_thread::get_id() == caller) ++on_caller;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    running.fetch_sub(1);
  });
  saver.SaveNow();
  EXPECT_EQ(on_caller.load(), 1);
  EXPECT_EQ(saver.saves(), 1u);
  for (int i = 0; i < 20; ++i) {
    saver.Request();
    saver.SaveNow();
  }
  saver.Flush();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(on_caller.load(), 21);
}

TEST(Saver, FlushWithoutRequestsReturnsAtOnce) {
  int calls = 0;
  Saver saver([&] { ++calls; });
  saver.Flush();
  EXPECT_EQ(calls, 0);
}

TEST(Saver, DestructionWritesPendingRequest) {
  std::atomic<int> calls{0};
  {
    Saver saver([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++calls;
    });
    saver.Request();
  }
  EXPECT_GE(calls.load(), 1);
}

}  // namespace
}  // namespace palvenor::stores
