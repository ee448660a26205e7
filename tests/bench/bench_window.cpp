// The bench's bare window (bare_window.h), until it is closed.
#include <windows.h>

#include "bare_window.h"

int APIENTRY wWinMain(HINSTANCE instance, HINSTANCE, wchar_t*, int show) {
  if (OpenBareWindow(instance, show) == nullptr) return 1;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}
