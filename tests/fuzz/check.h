// What a fuzz target does when one of its properties fails: it says which and aborts, so that
// libFuzzer reports the finding and saves the input that reproduces it.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void Check(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %s\n", property);
  std::abort();
}
