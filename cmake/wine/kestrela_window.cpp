// Finds Kestrela's window for ./dev shot, which waits for it, minimises it and crops its pictures to
// it, and for tests of ./dev, which close it as a user does.
//
//   kestrela_window shown TIMEOUT_MS      waits until the window is visible and not minimised, then
//                                         (for at most 3 s more) until it is in front; prints its
//                                         frame as "left top width height" in screen pixels
//   kestrela_window minimize TIMEOUT_MS   minimises it and waits until it is
//   kestrela_window close TIMEOUT_MS      asks it to close (WM_CLOSE) and waits until it is gone
//
// Exit code 0 when done, 1 when the window did not get there in time, 2 on a usage error.
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "window/window_names.h"

namespace {

HWND FindKestrela() { return FindWindowW(kWindowClassName, kWindowTitle); }

// Polls until ready() holds or timeout_ms has passed; the window shows up in its own time.
template <typename Ready>
bool WaitFor(DWORD timeout_ms, Ready ready) {
  const ULONGLONG end = GetTickCount64() + timeout_ms;
  while (!ready()) {
    if (GetTickCount64() >= end) return false;
    Sleep(50);
  }
  return true;
}

bool Shown(HWND window) { return IsWindowVisible(window) && !IsIconic(window); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    fwprintf(stderr, L"usage: kestrela_window shown|minimize|close TIMEOUT_MS\n");
    return 2;
  }
  // Rectangles in the screen's own pixels at any DPI: the picture is cropped with them.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  const DWORD timeout_ms = wcstoul(argv[2], nullptr, 10);
  HWND window = nullptr;

  if (wcscmp(argv[1], L"shown") == 0) {
    if (!WaitFor(timeout_ms, [&] { return (window = FindKestrela()) != nullptr && Shown(window); })) return 1;
    if (!WaitFor(3000, [&] { return GetForegroundWindow() == window; })) {
      fwprintf(stderr, L"kestrela_window: the window is shown but not in front\n");
    }
    RECT frame{};
    if (!GetWindowRect(window, &frame)) return 1;
    wprintf(L"%ld %ld %ld %ld\n", frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top);
    return 0;
  }
  if (wcscmp(argv[1], L"minimize") == 0) {
    if (!WaitFor(timeout_ms, [&] { return (window = FindKestrela()) != nullptr; })) return 1;
    ShowWindow(window, SW_MINIMIZE);
    return WaitFor(timeout_ms, [&] { return IsIconic(window) != FALSE; }) ? 0 : 1;
  }
  if (wcscmp(argv[1], L"close") == 0) {
    if (!WaitFor(timeout_ms, [&] { return (window = FindKestrela()) != nullptr; })) return 1;
    PostMessageW(window, WM_CLOSE, 0, 0);
    return WaitFor(timeout_ms, [&] { return !IsWindow(window); }) ? 0 : 1;
  }
  fwprintf(stderr, L"kestrela_window: unknown command\n");
  return 2;
}
