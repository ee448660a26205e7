#include "host/instance_handoff.h"

#include <cstring>
#include <optional>
#include <string>

#include "host/command_line.h"
#include "token/link_token.h"
#include "token/token_channel.h"
#include "window/window_names.h"

HWND g_main_window = nullptr;
WNDPROC g_previous_wndproc = nullptr;

namespace {

// The running instance may still be starting: its mutex exists before its window does. Looking
// again for a while keeps a link clicked during that time from being lost.
constexpr DWORD kFindWindowIntervalMs = 50;
constexpr DWORD kFindWindowTimeoutMs = 5000;

// A running instance that does not answer must not keep later starts waiting for ever.
constexpr UINT kHandoffTimeoutMs = 10000;

HWND FindRunningWindow() {
  const ULONGLONG deadline = GetTickCount64() + kFindWindowTimeoutMs;
  for (;;) {
    HWND window = FindWindowW(nullptr, kWindowTitle);
    if (window != nullptr || GetTickCount64() >= deadline) return window;
    Sleep(kFindWindowIntervalMs);
  }
}

// The link in a record, read within its cbData bytes: up to the first NUL, or all of it when it
// has none. A record can come from any process, so neither its length nor its NUL is trusted.
std::wstring LinkFromRecord(const COPYDATASTRUCT& record) {
  if (record.lpData == nullptr) return {};
  std::wstring link(record.cbData / sizeof(wchar_t), L'\0');
  if (!link.empty()) std::memcpy(link.data(), record.lpData, link.size() * sizeof(wchar_t));
  const size_t end = link.find(L'\0');
  if (end != std::wstring::npos) link.resize(end);
  return link;
}

}  // namespace

void HandOffToRunningInstance() {
  const std::optional<std::wstring> link = FirstCommandLineArgument();
  if (!link) return;

  HWND window = FindRunningWindow();
  if (window == nullptr) return;

  // This process was just started by the user and may take the foreground; the running instance
  // may not, unless allowed to. Without this its SetForegroundWindow only flashes the taskbar.
  DWORD process_id = 0;
  GetWindowThreadProcessId(window, &process_id);
  AllowSetForegroundWindow(process_id);

  COPYDATASTRUCT record{};
  record.dwData = kTokenHandoffTag;
  record.cbData = static_cast<DWORD>((link->size() + 1) * sizeof(wchar_t));
  record.lpData = const_cast<wchar_t*>(link->c_str());
  DWORD_PTR result = 0;
  SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record), SMTO_ABORTIFHUNG,
                      kHandoffTimeoutMs, &result);
}

LRESULT CALLBACK TokenRelayWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
  if (message == WM_COPYDATA && record != nullptr && record->dwData == kTokenHandoffTag) {
    const std::string token = PercentDecode(ExtractQueryParameter(LinkFromRecord(*record), L"auth_token"));
    if (!token.empty()) {
      g_auth_token = token;
      if (g_token_channel) PushCurrentToken(*g_token_channel);
    }
    ShowWindow(window, SW_SHOW);
    SetForegroundWindow(window);
    SetFocus(window);
    return 0;
  }
  return CallWindowProcW(g_previous_wndproc, window, message, wparam, lparam);
}
