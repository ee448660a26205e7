// The calls by which a window is brought forward (and, before a hand-off, allowed to come forward),
// recorded in order through the program's imports and passed on.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "support/import_hook.h"

namespace testing_support {

struct FrontCall {
  std::string function;
  HWND window;
  DWORD argument;  // ShowWindow's command, AllowSetForegroundWindow's process id; 0 for the others
  bool operator==(const FrontCall& other) const {
    return function == other.function && window == other.window && argument == other.argument;
  }
};

// What has been recorded since the last FrontCallRecorder was made.
extern std::vector<FrontCall> g_front_calls;
// What SetForegroundWindow answers: Wine never refuses the foreground, Windows may.
extern bool g_foreground_refused;

class FrontCallRecorder {
 public:
  FrontCallRecorder();
  // Whether the calls that bring a window forward are hooked. AllowSetForegroundWindow is hooked
  // in a program that makes it (one with a later start's code), and recorded then.
  bool installed() const {
    return show_.installed() && foreground_.installed() && focus_.installed() && flash_.installed();
  }

 private:
  ImportHook allow_;
  ImportHook show_;
  ImportHook foreground_;
  ImportHook focus_;
  ImportHook flash_;
};

}  // namespace testing_support
