/*
 * Puts recording functions in place of five window calls and appends each call to one shared list,
 * so a test can read which were made and in what order. Three go on to the real function through
 * pointers the recorder's constructor fills; the other two just return TRUE.
 */
#include "support/front_calls.h"

namespace testing_support {

std::vector<FrontCall> g_front_calls;
// Set this after constructing a recorder, since the constructor resets it to false.
bool g_foreground_refused = false;

namespace {

decltype(&ShowWindow) g_show_window = nullptr;
decltype(&SetForegroundWindow) g_set_foreground_window = nullptr;
decltype(&SetFocus) g_set_focus = nullptr;

BOOL WINAPI RecordShowWindow(HWND window, int command) {
  // The third field holds the call's own argument: SW_RESTORE is kept as 9.
  g_front_calls.push_back({"ShowWindow", window, static_cast<DWORD>(command)});
  return g_show_window(window, command);
}
BOOL WINAPI RecordSetForegroundWindow(HWND window) {
  // Recorded before the refusal is checked, so a refused attempt is listed too.
  g_front_calls.push_back({"SetForegroundWindow", window, 0});
  if (g_foreground_refused) return FALSE;
  return g_set_foreground_window(window);
}
// Only recorded, with its flags.
BOOL WINAPI RecordFlashWindowEx(FLASHWINFO* flash) {
  g_front_calls.push_back({"FlashWindowEx", flash->hwnd, flash->dwFlags});
  return TRUE;
}
HWND WINAPI RecordSetFocus(HWND window) {
  g_front_calls.push_back({"SetFocus", window, 0});
  return g_set_focus(window);
}
// Only recorded: under Wine, which does not lock the foreground, the call changes nothing to see.
BOOL WINAPI RecordAllowSetForegroundWindow(DWORD process_id) {
  g_front_calls.push_back({"AllowSetForegroundWindow", nullptr, process_id});
  return TRUE;
}

}  // namespace

FrontCallRecorder::FrontCallRecorder()
    : allow_("AllowSetForegroundWindow", &RecordAllowSetForegroundWindow),
      show_("ShowWindow", &RecordShowWindow),
      foreground_("SetForegroundWindow", &RecordSetForegroundWindow),
      focus_("SetFocus", &RecordSetFocus),
      flash_("FlashWindowEx", &RecordFlashWindowEx) {
  g_front_calls.clear();
  g_foreground_refused = false;
  // The originals can be asked for only once the hooks above are constructed.
  g_show_window = show_.original<decltype(&ShowWindow)>();
  g_set_foreground_window = foreground_.original<decltype(&SetForegroundWindow)>();
  g_set_focus = focus_.original<decltype(&SetFocus)>();
}

}  // namespace testing_support
