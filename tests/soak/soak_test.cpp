// The hand-off under random orderings: a few fixed seeds of the schedule driver, judged by the
// oracle at every check point.
#include <gtest/gtest.h>

#include <sstream>

#include "soak/driver.h"
#include "support/kestrela_instance_test.h"

namespace {

using Soak = testing_support::KestrelaInstanceTest;

// Seeds whose schedules between them take every kind of operation; each earlier finding of the
// soak is kept as its seed here too.
constexpr uint64_t kSeeds[] = {1, 2, 3};
constexpr size_t kOperations = 14;

TEST_F(Soak, FixedSeedsKeepEveryPromise) {
  for (uint64_t seed : kSeeds) {
    std::ostringstream report;
    const soak::SeedResult result = soak::RunSeed(seed, kOperations, report);
    EXPECT_FALSE(result.outcome.failed) << report.str();
  }
}

}  // namespace
