/*
 * Creates a hidden top-level window tied to its C++ object, so that a test can look at received
 * WM_COPYDATA records afterwards. The constructor passes the object's pointer through window
 * creation, and WindowProc finds it again in the window's user data. PumpUntil gives the creating
 * thread the message loop in which sends from other threads are received.
 */
#include "support/recording_window.h"

namespace testing_support {

RecordingWindow::RecordingWindow(const std::wstring& class_name, const std::wstring& title, LRESULT answer)
    : class_name_(class_name), answer_(answer) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = WindowProc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = class_name_.c_str();
  RegisterClassW(&window_class);  // fails harmlessly when a window of the class exists already
  window_ = CreateWindowExW(0, class_name_.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                            nullptr, GetModuleHandleW(nullptr), this);
}

RecordingWindow::~RecordingWindow() {
  if (window_ != nullptr) DestroyWindow(window_);
  UnregisterClassW(class_name_.c_str(), GetModuleHandleW(nullptr));
}

LRESULT CALLBACK RecordingWindow::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Messages that come before WM_NCCREATE find null user data and fall through to DefWindowProcW.
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<RecordingWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self != nullptr && message == WM_COPYDATA && lparam != 0) {
    const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    const auto* bytes = static_cast<const unsigned char*>(record->lpData);
    // The sender's bytes are valid only while this message is handled, so they are copied; a null
    // pointer gives an empty record.
    self->records_.push_back({record->dwData, bytes ? std::vector<unsigned char>(bytes, bytes + record->cbData)
                                                    : std::vector<unsigned char>()});
    return self->answer_;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

bool PumpUntil(const std::function<bool()>& predicate, DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    // Tested before the deadline, so even a zero timeout dispatches what is queued and checks
    // once.
    if (predicate()) return true;
    if (GetTickCount64() >= deadline) return false;
    // Wakes for new input, or after 20 ms for a predicate that no message announces.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

}  // namespace testing_support
