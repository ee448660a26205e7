// The oracle: judges a run (the driver's log and the processes' trace) against the promises of the
// hand-off. It is called at every check point with everything so far; every operation before a
// check point has finished by then and things have settled.
#pragma once

#include <string>
#include <vector>

#include "soak/run_log.h"
#include "support/kestrela_process.h"

namespace soak {

struct Finding {
  Promise promise;
  std::string text;
};

struct Verdict {
  std::vector<Finding> findings;  // empty when every promise held
  size_t starts = 0;
  size_t handoffs = 0;          // links a later start or a record handed to a running instance
  size_t tokens_delivered = 0;  // tokens that had to arrive and did
  size_t tokens_lost = 0;       // tokens that had to arrive and did not (each is a finding)
  size_t tokens_killed = 0;     // tokens that did not arrive because their instance was killed
  size_t later_starts_out_of_time = 0;  // ended with 2 while an instance with a stuck application
                                       // took its whole bound to end
  size_t tokens_unanswered = 0;  // tokens that did not arrive because the application that was to
                                 // get them never answers (stuck, or a push it never completes)
};

Verdict Judge(const RunLog& log, const std::vector<testing_support::TraceEvent>& trace);

// The bytes a token's text stands for, and whether they are UTF-8.
std::string DecodeToken(const std::string& text);
bool IsWellFormedUtf8(const std::string& bytes);

}  // namespace soak
