/*
 * Exercises the value that holds the unlock time and the callbacks waiting on it, then the
 * function that sets it from a clock. A callback registered with on_next_store is good for one
 * store, and set both changes the value and runs the callbacks pending at that moment.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_channel/channel.hpp"
#include "common/testing/fake_clock.hpp"

namespace qv::agent_channel {
namespace {

TEST(UnlockedUntil, EveryStoreWakesEveryWaiterOnce) {
  UnlockedUntil value;
  std::vector<std::uint64_t> a, b;
  value.on_next_store([&](std::uint64_t v) { a.push_back(v); });
  value.on_next_store([&](std::uint64_t v) { b.push_back(v); });
  value.set(0);  // the same value still wakes
  value.set(5);
  // The store of 0 used up both callbacks, so the later 5 reaches neither of them.
  EXPECT_EQ(a, std::vector<std::uint64_t>{0});
  EXPECT_EQ(b, std::vector<std::uint64_t>{0});
  EXPECT_EQ(value.get(), 5u);
}

TEST(UnlockedUntil, CancelledWaiterNeverRuns) {
  UnlockedUntil value;
  bool ran = false;
  auto id = value.on_next_store([&](std::uint64_t) { ran = true; });
  EXPECT_TRUE(value.cancel(id));
  EXPECT_FALSE(value.cancel(id));
  value.set(1);
  EXPECT_FALSE(ran);
}

TEST(UnlockedUntil, AWaiterMayWaitAgainFromItsCallback) {
  // The channel re-arms its wait from the callback until the vault is
  // unlocked; that must not deadlock.
  UnlockedUntil value;
  std::vector<std::uint64_t> seen;
  std::function<void(std::uint64_t)> wait = [&](std::uint64_t v) {
    seen.push_back(v);
    if (v == 0) value.on_next_store(wait);
  };
  value.on_next_store(wait);
  value.set(0);
  value.set(0);
  value.set(9);
  value.set(10);
  // Each 0 runs the callback and arms it again; 9 runs it without arming, so 10 finds no waiter.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 0, 9}));
}

TEST(UnlockedUntil, WaitersOnOtherThreadsAreWokenByAStore) {
  UnlockedUntil value;
  constexpr int waiters = 16;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  std::atomic<int> armed{0};
  for (int i = 0; i < waiters; ++i)
    threads.emplace_back([&] {
      value.on_next_store([&](std::uint64_t v) {
        if (v == 42) ++woken;
      });
      // Counted only after registering, so once `armed` reaches 16 the store cannot come ahead of
      // a waiter.
      ++armed;
      while (value.get() == 0) std::this_thread::yield();
    });
  while (armed < waiters) std::this_thread::yield();
  std::thread setter([&] { value.set(42); });
  setter.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, waiters);
}

TEST(LockState, UnlockIsCappedAtAnHour) {
  Channel channel;
  qv::testing::FakeClock clock(1000);
  set_lock_state(channel, clock, true, 10);
  EXPECT_EQ(channel.unlocked_until().get(), 1010u);
  set_lock_state(channel, clock, true, UINT64_MAX);
  // The clock stands at 1000, so the cap gives 1000 + 3600 = 4600, and the huge number of seconds
  // does not wrap around.
  EXPECT_EQ(channel.unlocked_until().get(), 4600u);
  set_lock_state(channel, clock, false, 10);
  EXPECT_EQ(channel.unlocked_until().get(), 0u);
}

}  // namespace
}  // namespace qv::agent_channel
