#include "window/win32_window.h"

#include <dwmapi.h>
#include <flutter_windows.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "diagnostics/win32_handles.h"
#include "window/app_icon.h"
#include "window/window_placement.h"

namespace {

constexpr wchar_t kPersonalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kAppsUseLightThemeValue[] = L"AppsUseLightTheme";

// DWMWA_USE_IMMERSIVE_DARK_MODE; older SDK headers do not name it.
constexpr DWORD kUseImmersiveDarkMode = 20;

// Scales the non-client area (title bar, frame) with the DPI. The function exists from
// Windows 10 1607 on, so it is looked up at run time.
void EnableNonClientDpiScalingIfAvailable(HWND window) {
  const UniqueLibrary user32(LoadLibraryA("User32.dll"));
  if (!user32) {
    return;
  }
  using EnableNonClientDpiScalingFunction = BOOL(WINAPI*)(HWND);
  FARPROC address = GetProcAddress(user32.get(), "EnableNonClientDpiScaling");
  if (address) {
    reinterpret_cast<EnableNonClientDpiScalingFunction>(reinterpret_cast<void (*)()>(address))(window);
  }
}

// Logical to physical pixels, truncated toward zero. Values beyond the 32-bit range (which no
// window can have) are clamped, as converting them would be undefined.
int32_t Scale(int32_t logical, double scale) {
  const double scaled = static_cast<double>(logical) * scale;
  if (scaled >= 2147483648.0) {
    return std::numeric_limits<int32_t>::max();
  }
  if (scaled <= -2147483649.0) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(scaled);
}

}  // namespace

void ApplyTitleBarTheme(HWND window) {
  DWORD light_theme = 0;
  DWORD size = sizeof(light_theme);
  if (RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kAppsUseLightThemeValue, RRF_RT_REG_DWORD, nullptr, &light_theme,
                   &size) != ERROR_SUCCESS) {
    return;
  }
  BOOL dark = light_theme == 0 ? TRUE : FALSE;
  DwmSetWindowAttribute(window, kUseImmersiveDarkMode, &dark, sizeof(dark));
}

// --- WindowClassRegistry ---

WindowClassRegistry& WindowClassRegistry::Instance() {
  static WindowClassRegistry* const instance = new WindowClassRegistry();
  return *instance;
}

void WindowClassRegistry::EnsureRegistered() {
  if (registered) {
    return;
  }
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = Win32Window::ClassWindowProc;
  window_class.cbClsExtra = 0;
  window_class.cbWndExtra = 0;
  window_class.hInstance = GetModuleHandleW(nullptr);
  // The program's icon, in the title bar's size too: the window needs no WM_SETICON of its own.
  window_class.hIcon = LoadIconW(window_class.hInstance, MAKEINTRESOURCEW(IDI_APP_ICON));
  window_class.hIconSm = static_cast<HICON>(LoadImageW(window_class.hInstance, MAKEINTRESOURCEW(IDI_APP_ICON),
                                                       IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                       GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR | LR_SHARED));
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = nullptr;
  window_class.lpszMenuName = nullptr;
  window_class.lpszClassName = kWindowClassName;
  // A failure shows itself in the CreateWindowExW that follows.
  RegisterClassExW(&window_class);
  registered = true;
}

void WindowClassRegistry::Unregister() {
  UnregisterClassW(kWindowClassName, nullptr);
  registered = false;
}

// --- Win32Window ---

int32_t Win32Window::live_objects_ = 0;

Win32Window::Win32Window() { ++live_objects_; }

Win32Window::~Win32Window() {
  // Counted out first, so that the last object unregisters the class.
  --live_objects_;
  HWND window = std::exchange(window_, nullptr);
  if (window != nullptr) {
    // A window a derived class left (its destructor would have called Teardown): its WM_DESTROY
    // would not reach this object.
    SavePlacement(window);
    // Unbound first: what the window is sent while it goes must not reach an object whose derived
    // parts have ended.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
    // The WM_DESTROY that would have posted it found no object.
    if (post_quit_on_destroy_) PostQuitMessage(0);
  }
  UnregisterClassIfLast();
}

int32_t Win32Window::LiveObjectCount() { return live_objects_; }

bool Win32Window::Open(const std::wstring& title, const LogicalPoint& origin, const LogicalSize& size) {
  Teardown();
  WindowClassRegistry::Instance().EnsureRegistered();

  std::optional<ScreenPlacement> saved;
  if (!placement_key_.empty()) {
    if (const std::optional<WindowPlacement> placement = LoadWindowPlacement(placement_key_.c_str())) {
      saved = PlaceOnMonitors(*placement, CurrentMonitors());
    }
  }
  RECT frame{};
  if (saved) {
    frame = saved->normal;
  } else {
    const POINT target{origin.x, origin.y};
    HMONITOR monitor = MonitorFromPoint(target, MONITOR_DEFAULTTONEAREST);
    const UINT dpi = FlutterDesktopGetDpiForMonitor(monitor);
    const double scale = dpi / 96.0;
    frame = RECT{Scale(origin.x, scale), Scale(origin.y, scale), 0, 0};
    frame.right = frame.left + Scale(size.width, scale);
    frame.bottom = frame.top + Scale(size.height, scale);
  }
  show_maximized_ = saved && saved->maximized;

  // Created where it will be shown, so that it never appears elsewhere first. The handle is stored
  // by ClassWindowProc on WM_NCCREATE, before the first message reaches HandleMessage.
  HWND window = CreateWindowExW(0, kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, frame.left, frame.top,
                                frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                                GetModuleHandleW(nullptr), this);
  if (!window) {
    return false;
  }
  ApplyTitleBarTheme(window);
  return AfterOpen();
}

void Win32Window::RememberPlacement(const std::wstring& registry_key) { placement_key_ = registry_key; }

bool Win32Window::Show() {
  const int command = show_maximized_ ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
  show_maximized_ = false;
  return ShowWindow(window_, command) != 0;
}

void Win32Window::Teardown() {
  if (window_ != nullptr) {
    // Its WM_DESTROY ends the rest, as for a window destroyed from outside (OnDestroy).
    DestroyWindow(window_);
  } else {
    RunBeforeTeardownOnce();
  }
  UnregisterClassIfLast();
}

void Win32Window::RunBeforeTeardownOnce() {
  if (std::exchange(teardown_due_, false)) BeforeTeardown();
}

void Win32Window::UnregisterClassIfLast() {
  if (live_objects_ == 0) WindowClassRegistry::Instance().Unregister();
}

void Win32Window::AddMessageHandler(MessageHandler& handler) {
  // A handler stands once, so that it sees each message once.
  if (std::find(handlers_.begin(), handlers_.end(), &handler) != handlers_.end()) return;
  handlers_.push_back(&handler);
}

void Win32Window::RemoveMessageHandler(const MessageHandler& handler) {
  const auto standing = std::find(handlers_.begin(), handlers_.end(), &handler);
  if (standing == handlers_.end()) return;
  if (messages_under_way_ > 0) {
    *standing = nullptr;
  } else {
    handlers_.erase(standing);
  }
}

LRESULT Win32Window::DispatchMessageToHandlers(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  std::optional<LRESULT> result;
  ++messages_under_way_;
  // By position: a handler may add or remove one while it works.
  for (size_t position = 0; position < handlers_.size() && !result; ++position) {
    if (MessageHandler* handler = handlers_[position]) {
      result = handler->OnWindowMessage(window, message, wparam, lparam);
    }
  }
  if (--messages_under_way_ == 0) {
    handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), nullptr), handlers_.end());
  }
  return result ? *result : HandleMessage(window, message, wparam, lparam);
}

void Win32Window::EmbedContent(HWND content) {
  content_ = content;
  SetParent(content, window_);
  const RECT bounds = ClientBounds();
  MoveWindow(content, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, TRUE);
  SetFocus(content);
}

RECT Win32Window::ClientBounds() {
  RECT bounds{};
  GetClientRect(window_, &bounds);
  return bounds;
}

HWND Win32Window::NativeHandle() { return window_; }

void Win32Window::SetCreatedHandler(std::function<void(HWND)> handler) { created_handler_ = std::move(handler); }

void Win32Window::SavePlacement(HWND window) const {
  if (placement_key_.empty()) return;
  if (std::optional<WindowPlacement> placement = CurrentWindowPlacement(window)) {
    // Gone before its first show, it was never maximised on the screen: it is left as it came.
    if (show_maximized_) placement->maximized = true;
    SaveWindowPlacement(placement_key_.c_str(), *placement);
  }
}

void Win32Window::SetQuitOnDestroy(bool quit_on_destroy) { post_quit_on_destroy_ = quit_on_destroy; }

LRESULT CALLBACK Win32Window::ClassWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    auto* object = static_cast<Win32Window*>(create->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(object));
    EnableNonClientDpiScalingIfAvailable(window);
    // A window of this class made without an object (not by Open) stays unbound.
    if (object) {
      object->window_ = window;
      object->teardown_due_ = true;
      if (object->created_handler_) {
        object->created_handler_(window);
      }
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }
  // Messages that come before WM_NCCREATE, such as WM_GETMINMAXINFO, find no object yet.
  auto* object = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (object) {
    return object->DispatchMessageToHandlers(window, message, wparam, lparam);
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      return OnDestroy(window);
    case WM_SIZE:
      return OnSize(window);
    case WM_ENDSESSION:
      return OnEndSession(window, wparam);
    case WM_SETFOCUS:
      return OnSetFocus(window);
    case WM_ACTIVATE:
      return OnActivate();
    case WM_DPICHANGED:
      return OnDpiChanged(window, lparam);
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      return OnColorizationChanged(window);
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

LRESULT Win32Window::OnDestroy(HWND window) {
  // The one way a bound window goes, whoever destroys it (Teardown, the user's close reaching the
  // default procedure, the application, the session's end): its placement is saved, and what was
  // made with it ends while it still exists.
  SavePlacement(window);
  window_ = nullptr;
  RunBeforeTeardownOnce();
  if (post_quit_on_destroy_) {
    PostQuitMessage(0);
  }
  return 0;
}

LRESULT Win32Window::OnSize(HWND window) {
  if (content_) {
    RECT bounds{};
    GetClientRect(window, &bounds);
    MoveWindow(content_, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, TRUE);
  }
  return 0;
}

LRESULT Win32Window::OnEndSession(HWND window, WPARAM ending) {
  // At sign-out the process may end without its window being destroyed.
  if (ending) {
    SavePlacement(window);
  }
  return 0;
}

LRESULT Win32Window::OnSetFocus(HWND window) {
  // The frame passes no keys on: the focus it is given (by a hand-off, say) goes to the content.
  if (content_ && IsChild(window, content_)) {
    SetFocus(content_);
  }
  return 0;
}

LRESULT Win32Window::OnActivate() {
  // On deactivation too: the content keeps the focus for when the window comes back.
  if (content_) {
    SetFocus(content_);
  }
  return 0;
}

LRESULT Win32Window::OnDpiChanged(HWND window, LPARAM suggested_frame) {
  if (const auto* suggested = reinterpret_cast<const RECT*>(suggested_frame)) {
    SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                 suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  return 0;
}

LRESULT Win32Window::OnColorizationChanged(HWND window) {
  ApplyTitleBarTheme(window);
  return 0;
}

bool Win32Window::AfterOpen() { return true; }

void Win32Window::BeforeTeardown() {}
