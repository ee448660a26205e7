// Logs as Kestrela does, in the way support_log_test asks, and ends:
//   support_log_child MARKER start|no-start thread|no-thread exit|kill
// A line "MARKER before" is logged first; with start, the log's writer is started (with no-thread,
// the thread cannot be made) and "MARKER after" logged; then the program ends through the log
// (exit code 3) or is killed at once, without the log's end.
#include <windows.h>

#include <optional>
#include <string>

#include "diagnostics/support_log.h"
#include "support/import_hook.h"

namespace {

HANDLE WINAPI NoThread(SECURITY_ATTRIBUTES*, SIZE_T, LPTHREAD_START_ROUTINE, void*, DWORD, DWORD*) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string marker = argv[1];
  const std::string start = argv[2];
  const std::string thread = argv[3];
  const std::string end = argv[4];

  std::optional<testing_support::ImportHook> no_thread;
  if (thread == "no-thread") {
    no_thread.emplace("CreateThread", &NoThread);
    if (!no_thread->installed()) return 4;
  }

  SupportLog(marker + " before");
  if (start == "start") {
    StartSupportLog();
    SupportLog(marker + " after");
  }
  if (end == "kill") TerminateProcess(GetCurrentProcess(), 5);
  return SupportLogExit(3);
}
