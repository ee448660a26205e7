/*
 * A thread sleeps on an auto-reset event until the deadline Arm sets and, unless a crash is under
 * way, ends the process once it passes. Arm and Disarm store the atomic deadline before setting
 * the event, so the thread wakes and works out its wait afresh. The destructor joins the thread
 * before its handles close.
 */
#include "host/end_watchdog.h"

#include <cstddef>
#include <string>

#include "diagnostics/crash_capture.h"
#include "diagnostics/support_log.h"

EndWatchdog::~EndWatchdog() {
  if (!thread_) return;
  // Set before the event: the watch rereads this flag only after waking.
  stopping_ = true;
  SetEvent(wake_.get());
  WaitForSingleObject(thread_.get(), INFINITE);
}

void EndWatchdog::Arm(std::chrono::milliseconds bound) {
  if (!thread_) {
    // Only an instance that is ending pays for the thread.
    wake_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!wake_) return;
    thread_.reset(
        CreateThread(nullptr, std::size_t{64} * 1024, Watch, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!thread_) {
      SupportLog("end: the watchdog could not be started");
      return;
    }
  }
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(bound.count());
  const ULONGLONG current = deadline_;
  // With 12000 pending, 15000 changes nothing, while 10000 replaces it.
  if (current != 0 && current <= deadline) return;
  // Stored before the deadline, so a watch that sees the new deadline reports its bound.
  armed_for_ms_ = static_cast<ULONGLONG>(bound.count());
  deadline_ = deadline;
  SetEvent(wake_.get());
}

void EndWatchdog::Disarm() {
  deadline_ = 0;
  if (wake_) SetEvent(wake_.get());
}

DWORD WINAPI EndWatchdog::Watch(void* self) {
  auto* watchdog = static_cast<EndWatchdog*>(self);
  while (!watchdog->stopping_) {
    DWORD wait = INFINITE;
    if (const ULONGLONG deadline = watchdog->deadline_; deadline != 0) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) {
        // A crash under way ends the process itself, once its dump is written: its own bound holds.
        if (CrashUnderWay()) return 0;
        watchdog->EndProcess(watchdog->armed_for_ms_);
      }
      // Deadline 12000 at 9500 waits 2500 ms.
      wait = static_cast<DWORD>(deadline - now);
    }
    WaitForSingleObject(watchdog->wake_.get(), wait);
  }
  return 0;
}

void EndWatchdog::EndProcess(ULONGLONG armed_for_ms) const {
  SupportLog("end: still running " + std::to_string(armed_for_ms) +
             " ms after its end began (the application does not let go); the process is ended");
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(SupportLogExit(kExitCodeEndOverran)));
  // Returning would let Watch subtract past zero.
  for (;;) Sleep(INFINITE);
}
