// kestrela_soak [MINUTES] [SEED]: runs fresh seeds until the time is up (one seed when MINUTES is 0)
// and prints the figures of the whole soak and every failing seed. Seeds follow SEED, or the clock.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "soak/driver.h"
#include "support/kestrela_process.h"

namespace {

constexpr size_t kOperationsPerSeed = 40;

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : GetTickCount64() % 1000000;
  const ULONGLONG begin = GetTickCount64();
  const ULONGLONG end = begin + static_cast<ULONGLONG>(minutes * 60000);

  size_t seeds = 0, operations = 0, starts = 0, handoffs = 0, delivered = 0, lost = 0, killed = 0, unanswered = 0, out_of_time = 0;
  std::vector<uint64_t> failing;
  do {
    const ULONGLONG seed_begin = GetTickCount64();
    const soak::SeedResult result = soak::RunSeed(seed, kOperationsPerSeed, std::cout);
    const soak::Outcome& outcome = result.outcome;
    ++seeds;
    operations += outcome.log.operations.size();
    starts += outcome.verdict.starts;
    handoffs += outcome.verdict.handoffs;
    delivered += outcome.verdict.tokens_delivered;
    lost += outcome.verdict.tokens_lost;
    killed += outcome.verdict.tokens_killed;
    unanswered += outcome.verdict.tokens_unanswered;
    out_of_time += outcome.verdict.later_starts_out_of_time;
    if (outcome.failed) failing.push_back(seed);
    std::printf("seed %llu: %zu operations in %.1f s, %s\n", static_cast<unsigned long long>(seed),
                outcome.log.operations.size(), (GetTickCount64() - seed_begin) / 1000.0,
                outcome.failed ? "FAILED" : "every promise held");
    std::fflush(stdout);
    ++seed;
  } while (GetTickCount64() < end);

  const double seconds = (GetTickCount64() - begin) / 1000.0;
  std::printf("\nsoak: %zu seeds, %zu operations in %.0f s (%.2f operations/s)\n", seeds, operations, seconds,
              operations / seconds);
  std::printf(
      "starts %zu, hand-offs %zu, tokens delivered %zu, lost %zu (and %zu lost with a killed instance, %zu held by "
      "an application that never answers)\n",
      starts, handoffs, delivered, lost, killed, unanswered);
  std::printf("later starts out of time (exit code 2) while a stuck application's instance ended: %zu\n",
              out_of_time);
  // Starts Wine refused before the new process was set up, each made once more (see the README's
  // soak section): seen here so that a rise is noticed.
  std::printf("starts refused by Wine (error 1359) and made once more: %zu\n", testing_support::StartRetries());
  std::printf("failing seeds:");
  for (uint64_t bad : failing) std::printf(" %llu", static_cast<unsigned long long>(bad));
  std::printf("%s\n", failing.empty() ? " none" : "");
  return failing.empty() ? 0 : 1;
}
