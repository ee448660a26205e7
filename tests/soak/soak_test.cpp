// The hand-off under random orderings: a few fixed seeds of the schedule driver, judged by the
// oracle at every check point.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "soak/driver.h"
#include "support/kestrela_instance_test.h"
#include "support/test_support.h"

namespace {

using Soak = testing_support::KestrelaInstanceTest;

// Seeds whose schedules between them take every kind of operation, each of which found faults
// before they were mended: 1, two windows at once; 2, the process of a closed window left running
// and the tokens handed to it lost; 3, a token that is not UTF-8 delivered; 4, a token taken an
// instant before another program's close or quit, lost with the engine; 5, the token of an
// oversized record delivered.
constexpr uint64_t kSeeds[] = {1, 2, 3, 4, 5};
constexpr size_t kOperations = 24;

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

// A link handed over just as the user closes the window, found by the soak (seeds 210 and 1008):
// the close is already queued when the record comes; a relay that took the record (the later start
// then ends with 0 and starts no instance) would queue the token's push behind the close, and the
// engine would go with the window before the push ran. Replayed here in a fixed order: the
// instance is kept busy (hiding a window takes Wine 2 s without a window manager) while the close
// is posted and the later start sends.
TEST_F(Soak, LinkHandedOverAsTheWindowClosesReachesTheApplication) {
  HWND window = StartFirst(L"");
  ASSERT_NE(window, nullptr);
  ShowWindowAsync(window, SW_HIDE);
  Sleep(200);
  PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
  // Whether the closing instance takes it or the later start takes that instance's place, the
  // application is given the token.
  Start(L"kestrela://open?auth_token=closing");
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] {
        const std::vector<std::string> answers = AnsweredTokens();
        return std::find(answers.begin(), answers.end(), testing_support::Hex("closing")) != answers.end();
      },
      testing_support::kHandoffBoundMs))
      << "the token of a link handed over as the window closed was lost";
}

}  // namespace
