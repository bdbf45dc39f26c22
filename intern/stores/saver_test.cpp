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
