// The schedule driver: runs a schedule against real kestrela.exe processes from the bundle, all
// tracing to one file, and has the oracle judge the run at every check point.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "soak/oracle.h"
#include "soak/run_log.h"

namespace soak {

struct Outcome {
  RunLog log;
  Verdict verdict;  // of the last check point judged
  bool failed = false;
  size_t failed_after = 0;  // the operation whose check point failed
  std::wstring kept_trace;  // a failed run's trace, kept for reading (every line with its process)
};

// Runs the first `count` operations (the run ends with a check point) and stops at the first check
// point that fails. Every process it started is gone when it returns.
Outcome RunSchedule(const Schedule& schedule, size_t count);

struct SeedResult {
  Outcome outcome;
  size_t shortest_failing = 0;  // operations in the shortest failing prefix found by replaying
};

// Runs a seed's schedule; when it fails, writes the seed, the operation log up to the failure and
// the findings to `out`, then replays shorter prefixes to find the shortest that still fails.
SeedResult RunSeed(uint64_t seed, size_t operations, std::ostream& out);

}  // namespace soak
