// A bare hand-off: finds the running Kestrela's window and sends it the link as a later start does
// (one WM_COPYDATA record), and nothing else. User32 only: the floor for a later start.
//   bench_handoff.exe "LINK"
#include <windows.h>

#include "host/handoff_record.h"
#include "window/window_names.h"

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  // The link is everything after the quoted program name, its quotes taken off.
  const wchar_t* link = GetCommandLineW();
  if (*link == L'"') {
    ++link;
    while (*link != L'\0' && *link != L'"') ++link;
    if (*link == L'"') ++link;
  }
  while (*link == L' ') ++link;
  int length = lstrlenW(link);
  if (length > 0 && *link == L'"') {
    ++link;
    length -= 2;
  }
  if (length < 0) length = 0;
  wchar_t record_link[4096] = {};
  if (length >= 4096) return 2;
  for (int i = 0; i < length; ++i) record_link[i] = link[i];

  HWND window = FindWindowW(kWindowClassName, kWindowTitle);
  if (window == nullptr) return 1;
  DWORD process_id = 0;
  GetWindowThreadProcessId(window, &process_id);
  AllowSetForegroundWindow(process_id);
  COPYDATASTRUCT record{};
  record.dwData = kTokenHandoffTag;
  record.cbData = static_cast<DWORD>((length + 1) * sizeof(wchar_t));
  record.lpData = record_link;
  DWORD_PTR taken = FALSE;
  if (!SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record), SMTO_ABORTIFHUNG, 5000, &taken)) {
    return 1;
  }
  return taken != FALSE ? 0 : 1;
}
