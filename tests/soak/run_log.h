// What the driver saw while it ran a schedule: the operations with their times, the processes it
// started, the records it sent, the state at each check point, and what its watchers noticed. The
// oracle judges this together with the trace.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "soak/schedule.h"

namespace soak {

// Hang guards for a busy shared machine, never measures of speed.
constexpr ULONGLONG kLaterStartBoundMs = 45000;  // a later start ends within this
constexpr ULONGLONG kWindowlessBoundMs = 30000;  // a process goes without a window at most this long
constexpr ULONGLONG kSettleBoundMs = 60000;      // things settle within this after an operation

// The promises the oracle checks. A replay "fails the same way" when it breaks one of the same.
enum class Promise {
  kOneWindow,                 // never two Kestrela windows at once
  kNoWindowlessProcess,       // never a Kestrela process without a window for long
  kForeignWindowGetsNothing,  // no other program's window receives a record
  kLaterStartEndsWithZero,
  kInstanceEndsWithZero,  // an instance not killed ends with 0
  kTokenDeliveredOnce,    // to an instance alive then, exactly once
  kTokensInOrder,         // an instance's application gets its tokens in the order the instance took them
  kIllFormedTokenRefused,
  kRefusedRecordChangesNothing,  // oversized or of another tag
  kLastAnswerIsLastToken,
  kWindowForwardAfterHandOff,
  kSettles,
};

struct LoggedOperation {
  size_t index = 0;
  ULONGLONG at_ms = 0;  // since the run began
  ULONGLONG done_ms = 0;
  DWORD instance_before = 0;  // the process owning the Kestrela window when it began, or 0
  std::string note;           // what it did: the processes started, the window it acted on
};

struct StartedProcess {
  DWORD pid = 0;
  size_t operation = 0;
  StartSpec spec;
  ULONGLONG started_ms = 0;
  std::optional<ULONGLONG> ended_ms;
  std::optional<DWORD> exit_code;
  std::optional<ULONGLONG> killed_ms;  // by a kill operation
  ULONGLONG last_window_ms = 0;        // when it was last seen owning a Kestrela window
  bool reported_windowless = false;
};

struct RecordSent {
  size_t operation = 0;
  OpKind kind = OpKind::kRecordGood;
  int token = -1;
  DWORD target_pid = 0;  // 0: there was no window to send it to
  ULONGLONG sent_ms = 0;
  ULONGLONG returned_ms = 0;
  bool taken = false;  // the send went through (the window's procedure ran and returned)
};

struct CheckPoint {
  size_t after_operation = 0;
  ULONGLONG at_ms = 0;
  bool settled = false;
  std::string unsettled;  // what was still going on when it did not settle
  DWORD instance = 0;     // the process owning the Kestrela window, or 0
  bool visible = false;
  bool minimised = false;
  bool in_front = false;
};

struct Violation {
  Promise promise = Promise::kOneWindow;
  ULONGLONG at_ms = 0;
  std::string what;
};

struct RunLog {
  Schedule schedule;
  std::vector<LoggedOperation> operations;
  std::vector<StartedProcess> processes;
  std::vector<RecordSent> records;
  std::vector<CheckPoint> checks;
  std::vector<Violation>
      violations;  // seen while it happened: two windows, a windowless process, a foreign window's record
};

// The operation log up to and including the given operation, one line each, with times.
std::string FormatLog(const RunLog& log, size_t last_operation);

}  // namespace soak
