// The bench's bare window: a top-level window titled "BareWindow", 1280 x 720, with nothing drawn
// in it, shown at once. What bench_window.exe opens, and what bench_steps.exe opens after its steps,
// so that both are measured against the same window. Closing it posts the quit message. Null when
// it could not be opened.
#pragma once

#include <windows.h>

inline LRESULT CALLBACK BareWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

inline HWND OpenBareWindow(HINSTANCE instance, int show) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = BareWindowProc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = L"BENCH_BARE_WINDOW";
  if (!RegisterClassExW(&window_class)) return nullptr;
  HWND window = CreateWindowExW(0, window_class.lpszClassName, L"BareWindow", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, 1280, 720, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return nullptr;
  ShowWindow(window, show);
  UpdateWindow(window);
  return window;
}
