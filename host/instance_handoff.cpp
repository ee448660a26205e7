#include "host/instance_handoff.h"

#include <algorithm>
#include <string>
#include <vector>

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

// A window without the relay's mark that answers without taking the record is not ready yet (its
// relay is not in place) or belongs to an older build, which took the record but answered 0. One
// still there after this long, and still not marked, is taken to be the latter, and the later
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

// Posted to the window in place of a close, so that the close comes after what was queued before it.
constexpr UINT kCloseBehindQueuedWork = WM_APP + 0x4B;

// How long the end of the instance runs the work queued before it at most: an application that
// keeps queueing work must not keep the process from ending.
constexpr DWORD kQueuedWorkBoundMs = 2000;

// A close is waiting behind the queued work or being handled; cleared when the application keeps
// its window.
bool g_close_under_way = false;

// The message loop has ended.
bool g_relay_ended = false;

// The window is being destroyed: ending the engine may take messages meanwhile.
bool g_window_destroying = false;

// Whether the instance is ending: the loop has ended, a close is under way, the window is being
// destroyed or has lost its mark, or a close or quit is queued. A push queued now would still
// reach the application (a close waits behind it, and the end of the loop runs it), but the
// application would be gone a moment later; refused, the record's sender takes this instance's
// place and the user is left with a window that has the token. Only posted messages are looked
// at, and none is removed.
bool Ending(HWND window) {
  if (g_relay_ended || g_close_under_way || g_window_destroying) return true;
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

LaterStartOutcome HandOffToRunningInstance(HANDLE instance_mutex, const std::wstring& link) {
  // A window is sent the link again only when it answered without taking it and is marked now: a
  // marked window that refuses a record has not taken it (it is ending, or is closing and may yet
  // be kept open), while a window that did not answer in time may still take the record, and a
  // window of an older build (never marked) answers 0 to a record it took, so a second record
  // could push the token twice.
  struct Tried {
    HWND window;
    SendResult result;
    ULONGLONG answered_at;
  };
  std::vector<Tried> tried;
  const ULONGLONG deadline = GetTickCount64() + kHandOffBoundMs;
  for (;;) {
    if (HWND window = FindInstanceWindow()) {
      const bool marked = GetPropW(window, kHandoffRelayProperty) != nullptr;
      auto entry = std::find_if(tried.begin(), tried.end(), [window](const Tried& t) { return t.window == window; });
      if (entry == tried.end() || (entry->result == SendResult::kAnsweredWithoutTaking && marked)) {
        const SendResult result = SendLink(window, link);
        if (result == SendResult::kTaken) return LaterStartOutcome::kHandedOver;
        // An empty link has nothing to lose: an unmarked window that answered is an older build,
        // which came forward, or one still starting, which shows itself with its first frame.
        if (link.empty() && result == SendResult::kAnsweredWithoutTaking && !marked) {
          return LaterStartOutcome::kHandedOver;
        }
        if (entry == tried.end()) entry = tried.insert(tried.end(), Tried{window, result, 0});
        entry->result = result;
        entry->answered_at = GetTickCount64();
      } else if (entry->result == SendResult::kAnsweredWithoutTaking && !marked &&
                 GetTickCount64() - entry->answered_at >= kAnsweredWithoutTakingGraceMs) {
        return LaterStartOutcome::kHandedOver;  // an older build, which took the link without saying so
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
    if (GetTickCount64() >= deadline) return LaterStartOutcome::kGaveUp;
  }
}

void InstallTokenRelay(HWND window) {
  g_relay_ended = false;
  g_close_under_way = false;
  g_window_destroying = false;
  g_previous_wndproc =
      reinterpret_cast<WNDPROC>(SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(TokenRelayWndProc)));
  SetPropW(window, kHandoffRelayProperty, reinterpret_cast<HANDLE>(1));
}

void EndTokenRelay() {
  g_relay_ended = true;
  // Posted and sent messages only: painting and input have nothing to deliver now. The quit that
  // ended the loop may come again (the window's destruction posts one); the loop is over already.
  const ULONGLONG deadline = GetTickCount64() + kQueuedWorkBoundMs;
  MSG message;
  while (GetTickCount64() < deadline &&
         PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE | PM_QS_POSTMESSAGE | PM_QS_SENDMESSAGE)) {
    if (message.message == WM_QUIT) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

LRESULT CALLBACK TokenRelayWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
  if (message == WM_COPYDATA && record != nullptr && record->dwData == kTokenHandoffTag) {
    // Checked first, before any work: no later start sends more, and a record of megabytes read
    // and decoded on this thread's stack has ended the instance.
    if (record->cbData > kMaxHandoffRecordBytes) return FALSE;
    // Not taken: the sender waits for this instance to end and takes its place with the link.
    if (Ending(window)) return FALSE;
    std::string token = TokenFromLink(LinkFromHandoffRecord(record->lpData, record->cbData));
    if (!token.empty()) {
      g_auth_token = std::move(token);
      if (g_token_channel) PushCurrentToken(*g_token_channel);
    }
    BringToFront(window);
    return TRUE;
  }
  switch (message) {
    case WM_CLOSE:
      // Whoever posts a close (the user, the taskbar, another program) may have it queued ahead of
      // the push of a link taken an instant before; closing ends the engine, and the push with it.
      // So the close goes to the back of the queue, once, and runs after what was queued before it.
      if (g_close_under_way) return 0;
      if (PostMessageW(window, kCloseBehindQueuedWork, 0, 0)) {
        g_close_under_way = true;
        return 0;
      }
      break;
    case kCloseBehindQueuedWork: {
      const LRESULT result = CallWindowProcW(g_previous_wndproc, window, WM_CLOSE, 0, 0);
      // The application may have kept its window: then the instance goes on taking records.
      g_close_under_way = false;
      return result;
    }
    case WM_DESTROY:
      g_window_destroying = true;
      break;
    case WM_NCDESTROY:
      // Kept until now, so that a later start can tell this window, ending, from one that is not
      // ready yet or of an older build, and waits to take its place.
      RemovePropW(window, kHandoffRelayProperty);
      break;
    default:
      break;
  }
  return CallWindowProcW(g_previous_wndproc, window, message, wparam, lparam);
}
