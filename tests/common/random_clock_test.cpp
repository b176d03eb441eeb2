/*
 * Checks that random identifiers have the right length and do not repeat, that wall-clock time
 * becomes whole Unix seconds, and that the fake sources behave predictably.
 */
#include "common/clock.hpp"
#include "common/random.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/encoding.hpp"
#include "common/testing/fake_clock.hpp"
#include "common/testing/fake_random.hpp"

namespace qv {
namespace {

TEST(Random, SystemRandomGivesDistinctIdentifiers) {
  SystemRandom random;
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = random_hex(random);
    ASSERT_TRUE(id);
    EXPECT_TRUE(encoding::is_lower_hex(*id, 32)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(random_hex(random, 8)->size(), 16u);
}

TEST(Random, FakeIsPredictableAndCanFail) {
  testing::FakeRandom random(0xFE);
  // The fake's bytes count up from the seed and wrap: FE, FF, 00, 01.
  EXPECT_EQ(*random_hex(random, 4), "feff0001");
  random.set_failing(true);
  EXPECT_FALSE(random_hex(random));
}

TEST(Clock, UnixSecondsRoundDownAndStopAtZeroBefore1970) {
  using namespace std::chrono;
  EXPECT_EQ(Clock::unix_seconds(system_clock::time_point(milliseconds(1999))), 1u);
  EXPECT_EQ(Clock::unix_seconds(system_clock::time_point(milliseconds(-1))), 0u);
  EXPECT_EQ(Clock::unix_seconds(system_clock::time_point(seconds(-86400))), 0u);
  EXPECT_GT(SystemClock().unix_now(), 1'600'000'000u);

  testing::FakeClock clock(100);
  auto start = clock.monotonic_now();
  clock.advance(milliseconds(2500));
  // 100 plus 2.5 seconds rounds down to 102; the jump back by 200 then gives a negative time,
  // which reads as 0, while the monotonic clock keeps its 2.5 seconds.
  EXPECT_EQ(clock.unix_now(), 102u);
  clock.jump_system(-seconds(200));
  EXPECT_EQ(clock.unix_now(), 0u);
  EXPECT_EQ(clock.monotonic_now() - start, milliseconds(2500));
}

}  // namespace
}  // namespace qv
