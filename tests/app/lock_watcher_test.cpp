// The lock watcher's decisions, with a fake clock and a scripted session.
#include "app/lock_watcher.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "common/testing/fake_clock.hpp"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
using Reasons = std::vector<std::string>;

// Rows run in order against one shared state, so what a row expects depends on the rows before it.
struct Step {
  const char* what;
  std::chrono::nanoseconds clock_move;  // since the previous reading
  std::optional<bool> session;          // nothing: the query failed
  Reasons expected;
};

// Copies the reasons into std::string so that vectors are compared by text and not by pointer.
Reasons check(LockWatcherState& s, std::chrono::system_clock::time_point now, std::optional<bool> session) {
  Reasons out;
  for (const char* r : lock_watcher_check(s, now, session)) out.emplace_back(r);
  return out;
}

TEST(LockWatcherCheck, DecisionTable) {
  const std::vector<Step> steps = {
      {"a normal tick", 2s, false, {}},
      {"a gap of exactly 12 s is no sleep", 12s, false, {}},
      {"12.1 s is a sleep", 12100ms, false, {"sleep"}},
      {"the clock set back", -3600s, false, {}},
      {"a locked session is reported", 2s, true, {"screen_lock"}},
      {"once, however long it stays locked", 2s, true, {}},
      {"still locked", 2s, true, {}},
      {"unlocked re-arms", 2s, false, {}},
      {"locked again is reported again", 2s, true, {"screen_lock"}},
      {"a failing query re-arms", 2s, std::nullopt, {}},
      {"sleep comes before screen_lock", 30s, true, {"sleep", "screen_lock"}},
      {"while the query fails nothing is reported", 2s, std::nullopt, {}},
      {"and again", 2s, std::nullopt, {}},
  };
  auto now = std::chrono::system_clock::time_point(1'700'000'000s);
  LockWatcherState state{now, false};
  for (const auto& step : steps) {
    now += step.clock_move;
    EXPECT_EQ(check(state, now, step.session), step.expected) << step.what;
    // The reading must be stored after each check, even when the clock went back or the query
    // failed. If the one before the 3600 s step back were kept, the later 30 s gap would come out
    // negative and its sleep would be missed.
    EXPECT_EQ(state.previous, now) << step.what;
  }
}

class ScriptedSession final : public platform::SessionLockSource {
 public:
  explicit ScriptedSession(std::deque<std::optional<bool>> answers) : answers_(std::move(answers)) {}
  std::optional<bool> locked() override {
    // Once the script runs out the session counts as unlocked, so an extra check adds no reason.
    if (answers_.empty()) return false;
    auto a = answers_.front();
    answers_.pop_front();
    return a;
  }

 private:
  std::deque<std::optional<bool>> answers_;
};

TEST(LockWatcher, SleepsTwoSecondsBetweenChecksAndEmitsInOrder) {
  qv::testing::FakeClock clock;
  ScriptedSession session({false, true, true, false});
  std::vector<std::chrono::nanoseconds> sleeps;
  Reasons emitted;
  int ticks = 0;
  // The waits last 2, 60, 2 and 2 s on the fake clock; ticks++ yields 1 on the second one, and the
  // loop stops at four. The check after the minute sees the gap and the first locked answer
  // together, hence sleep, then screen_lock. The third answer is still locked and adds nothing.
  lock_watcher({clock, session,
                [&](std::chrono::nanoseconds d) {
                  sleeps.push_back(d);
                  // The second wait is a suspend of a minute.
                  clock.advance(ticks++ == 1 ? 60s : d);
                },
                [&](const char* r) { emitted.emplace_back(r); }, [&] { return ticks < 4; }});
  // The requested wait stays 2 s even around the suspend, which shows only in the clock.
  EXPECT_EQ(sleeps, std::vector<std::chrono::nanoseconds>(4, 2s));
  EXPECT_EQ(emitted, (Reasons{"sleep", "screen_lock"}));
}

}  // namespace
}  // namespace qv::app
