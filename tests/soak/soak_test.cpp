// The hand-off under random orderings: a few fixed seeds of the schedule driver, judged by the
// oracle at every check point.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "soak/driver.h"
#include "support/kestrela_instance_test.h"

namespace {

using Soak = testing_support::KestrelaInstanceTest;

// Seeds whose schedules between them take every kind of operation; each earlier finding of the
// soak is kept as its seed here too.
constexpr uint64_t kSeeds[] = {1, 2, 3};
constexpr size_t kOperations = 14;

TEST(SoakSchedule, SameSeedSameScheduleAndTheFixedSeedsTakeEveryKindOfOperation) {
  std::set<soak::OpKind> kinds;
  std::set<soak::Argument> arguments;
  for (uint64_t seed : kSeeds) {
    const soak::Schedule schedule = soak::MakeSchedule(seed, kOperations);
    const soak::Schedule again = soak::MakeSchedule(seed, kOperations);
    ASSERT_EQ(schedule.operations.size(), kOperations);
    for (size_t i = 0; i < kOperations; ++i) {
      EXPECT_EQ(soak::Describe(schedule.operations[i]), soak::Describe(again.operations[i]));
      EXPECT_EQ(schedule.operations[i].pause_ms, again.operations[i].pause_ms);
      kinds.insert(schedule.operations[i].kind);
      for (const soak::StartSpec& start : schedule.operations[i].starts) arguments.insert(start.argument);
    }
    EXPECT_TRUE(schedule.operations.back().settle);
  }
  EXPECT_EQ(kinds.size(), 12u);
  EXPECT_EQ(arguments.size(), 4u);
}

TEST_F(Soak, FixedSeedsKeepEveryPromise) {
  for (uint64_t seed : kSeeds) {
    std::ostringstream report;
    const soak::SeedResult result = soak::RunSeed(seed, kOperations, report);
    EXPECT_FALSE(result.outcome.failed) << report.str();
  }
}

}  // namespace
