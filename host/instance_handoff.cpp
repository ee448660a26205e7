#include "host/instance_handoff.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "host/command_line.h"
#include "token/link_token.h"
#include "token/token_channel.h"
#include "window/window_names.h"

HWND g_main_window = nullptr;
WNDPROC g_previous_wndproc = nullptr;

namespace {

// How long a later start keeps trying: the running instance may still be starting (its mutex exists
// before its window does) or be ending (its window goes before its mutex is free).
constexpr DWORD kHandOffBoundMs = 8000;

// Between two looks for the window, the later start waits this long for the mutex.
constexpr DWORD kPollIntervalMs = 50;

// A window that answers without taking the record is not ready yet (its relay is not in place),
// is ending (its relay is gone), or belongs to an older build, which took the record but answered
// 0. One still there after this long, and not yet marked, is taken to be the last, and the later
// start ends.
constexpr DWORD kAnsweredWithoutTakingGraceMs = 2000;

// A running instance that does not answer must not keep later starts waiting for ever.
constexpr UINT kSendTimeoutMs = 10000;

// By class and title both: another program's window may well be titled "Kestrela" (an Explorer
// window open on the install folder is).
HWND FindInstanceWindow() { return FindWindowW(kWindowClassName, kWindowTitle); }

enum class SendResult { kTaken, kAnsweredWithoutTaking, kNoAnswer };

SendResult SendLink(HWND window, const std::wstring& link) {
  // This process was just started by the user and may take the foreground; the running instance
  // may not, unless allowed to. Without this its SetForegroundWindow only flashes the taskbar.
  DWORD process_id = 0;
  GetWindowThreadProcessId(window, &process_id);
  AllowSetForegroundWindow(process_id);

  COPYDATASTRUCT record{};
  record.dwData = kTokenHandoffTag;
  record.cbData = static_cast<DWORD>((link.size() + 1) * sizeof(wchar_t));
  record.lpData = const_cast<wchar_t*>(link.c_str());
  DWORD_PTR result = FALSE;
  if (SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record), SMTO_ABORTIFHUNG, kSendTimeoutMs,
                          &result) == 0) {
    return SendResult::kNoAnswer;
  }
  return result != FALSE ? SendResult::kTaken : SendResult::kAnsweredWithoutTaking;
}

// Whether the instance is ending: its window is being destroyed (the mark goes first, and ending
// the engine may take messages meanwhile), or a close or a quit is already queued, which would end
// the engine before the token's push, queued behind it, reached the application. Only posted
// messages are looked at, and none is removed.
bool EndingSoon(HWND window) {
  if (GetPropW(window, kHandoffRelayProperty) == nullptr) return true;
  constexpr UINT kPostedOnly = PM_NOREMOVE | PM_QS_POSTMESSAGE;
  MSG message;
  if (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, kPostedOnly)) return true;
  if (PeekMessageW(&message, window, WM_CLOSE, WM_CLOSE, kPostedOnly)) return true;
  return PeekMessageW(&message, window, WM_SYSCOMMAND, WM_SYSCOMMAND, kPostedOnly) &&
         (message.wParam & 0xFFF0) == SC_CLOSE;
}

void BringToFront(HWND window) {
  // SW_SHOW would leave a minimised window minimised: the user would see nothing come up.
  ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(window);
  SetFocus(window);
}

}  // namespace

LaterStartOutcome HandOffToRunningInstance(HANDLE instance_mutex) {
  const std::optional<std::wstring> link = FirstCommandLineArgument();
  if (!link) return LaterStartOutcome::kDone;

  // A window is sent the link once, and a second time only when it answered without taking it and
  // has since been marked as ready: a window of an older build answers 0 to a record it took, and
  // one that did not answer in time may still take the record later, so a second record could push
  // the token twice.
  struct Tried {
    HWND window;
    bool answered_without_taking;
    ULONGLONG answered_at;
    int sends;
  };
  std::vector<Tried> tried;
  const ULONGLONG deadline = GetTickCount64() + kHandOffBoundMs;
  for (;;) {
    if (HWND window = FindInstanceWindow()) {
      auto entry = std::find_if(tried.begin(), tried.end(), [window](const Tried& t) { return t.window == window; });
      const bool ready_now = GetPropW(window, kHandoffRelayProperty) != nullptr;
      bool send = entry == tried.end();
      if (entry != tried.end() && entry->answered_without_taking && entry->sends == 1) {
        if (ready_now) {
          send = true;
        } else if (GetTickCount64() - entry->answered_at >= kAnsweredWithoutTakingGraceMs) {
          return LaterStartOutcome::kDone;
        }
      }
      if (send) {
        if (entry == tried.end()) entry = tried.insert(tried.end(), Tried{window, false, 0, 0});
        ++entry->sends;
        const SendResult result = SendLink(window, *link);
        if (result == SendResult::kTaken) return LaterStartOutcome::kDone;
        entry->answered_without_taking = result == SendResult::kAnsweredWithoutTaking;
        entry->answered_at = GetTickCount64();
      }
    }

    if (instance_mutex == nullptr) {
      Sleep(kPollIntervalMs);
    } else {
      // Free once the running instance has ended (abandoned, as it never releases it): then this
      // start owns it and becomes the instance, with its own link.
      const DWORD wait = WaitForSingleObject(instance_mutex, kPollIntervalMs);
      if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) return LaterStartOutcome::kTookOver;
    }
    if (GetTickCount64() >= deadline) return LaterStartOutcome::kDone;
  }
}

void InstallTokenRelay(HWND window) {
  g_previous_wndproc =
      reinterpret_cast<WNDPROC>(SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(TokenRelayWndProc)));
  SetPropW(window, kHandoffRelayProperty, reinterpret_cast<HANDLE>(1));
}

void RemoveTokenRelay(HWND window) {
  if (window != nullptr && g_previous_wndproc != nullptr) {
    RemovePropW(window, kHandoffRelayProperty);
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_previous_wndproc));
  }
}

LRESULT CALLBACK TokenRelayWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
  if (message == WM_COPYDATA && record != nullptr && record->dwData == kTokenHandoffTag) {
    // Checked first, before any work: no later start sends more, and a record of megabytes read
    // and decoded on this thread's stack has ended the instance.
    if (record->cbData > kMaxHandoffRecordBytes) return FALSE;
    // Not taken: the sender waits for this instance to end and takes its place with the link.
    if (EndingSoon(window)) return FALSE;
    std::string token = TokenFromLink(LinkFromHandoffRecord(record->lpData, record->cbData));
    if (!token.empty()) {
      g_auth_token = std::move(token);
      if (g_token_channel) PushCurrentToken(*g_token_channel);
    }
    BringToFront(window);
    return TRUE;
  }
  if (message == WM_DESTROY) RemovePropW(window, kHandoffRelayProperty);
  return CallWindowProcW(g_previous_wndproc, window, message, wparam, lparam);
}
