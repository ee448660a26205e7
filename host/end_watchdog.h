// Bounds the end of the instance. Once its end has begun, the tokens taken get their bounded wait,
// and then the engine's teardown waits for the application's thread: an application stuck in a
// loop would keep the process, and with it the instance mutex and every later start, for ever.
// Armed when the end begins, the watchdog ends the process if it is still there once the bound has
// passed, with a line in the support log.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>

#include "diagnostics/win32_handles.h"

// The process was ended because it had not ended within its bound after its end began.
constexpr int kExitCodeEndOverran = 4;

class EndWatchdog {
 public:
  EndWatchdog() = default;
  // Lets the watch go (the process is ending by itself).
  ~EndWatchdog();
  EndWatchdog(const EndWatchdog&) = delete;
  EndWatchdog& operator=(const EndWatchdog&) = delete;

  // The process ends `bound` from now at the latest; an earlier deadline already set stands.
  void Arm(std::chrono::milliseconds bound);

  // The end did not come after all (the application kept its window on a close).
  void Disarm();

 private:
  static DWORD WINAPI Watch(void* self);
  [[noreturn]] void EndProcess(ULONGLONG armed_for_ms) const;

  // Set on the window's thread, read by the watch; 0: disarmed.
  std::atomic<ULONGLONG> deadline_{0};
  std::atomic<ULONGLONG> armed_for_ms_{0};
  std::atomic<bool> stopping_{false};
  UniqueHandle wake_;
  UniqueHandle thread_;
};
