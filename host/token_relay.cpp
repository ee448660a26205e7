#include "host/token_relay.h"

#include <commctrl.h>

#include <algorithm>
#include <string>
#include <utility>

#include "diagnostics/crash_capture.h"
#include "diagnostics/win32_handles.h"
#include "host/handoff_record.h"
#include "host/instance_handoff.h"
#include "token/wipe.h"

namespace {

// The relay's subclass of the window, and its timers on the window.
constexpr UINT_PTR kSubclassId = 1;
constexpr UINT_PTR kRetryTimer = 0x4B52;
constexpr UINT_PTR kCloseTimer = 0x4B43;
constexpr UINT_PTR kSessionTimer = 0x4B53;

// How often a waiting close looks whether the tokens have been answered.
constexpr UINT kCloseCheckMs = 20;

// A later start refused just after the query must still be trying when the refusal ends, with a
// second to spare for its own start-up.
static_assert(TokenRelay::kSessionEndingBound.count() + 1000 < kHandOffBoundMs - kHandOffEndAllowanceMs,
              "a later start refused meanwhile must outlast the refusal");

// Whether this process runs above medium integrity (the user started it "as administrator"). Not
// when that cannot be told: the filter then stays where Windows put it.
bool RunsAboveMediumIntegrity() {
  HANDLE opened = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return false;
  const UniqueHandle token(opened);
  // The label and its SID, which holds one sub-authority: the level.
  alignas(TOKEN_MANDATORY_LABEL) unsigned char buffer[sizeof(TOKEN_MANDATORY_LABEL) + SECURITY_MAX_SID_SIZE] = {};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenIntegrityLevel, buffer, sizeof(buffer), &size)) return false;
  const PSID sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid;
  if (sid == nullptr || !IsValidSid(sid) || *GetSidSubAuthorityCount(sid) == 0) return false;
  const DWORD level = *GetSidSubAuthority(sid, static_cast<DWORD>(*GetSidSubAuthorityCount(sid) - 1));
  return level > SECURITY_MANDATORY_MEDIUM_RID;
}

void BringToFront(HWND window) {
  // SW_SHOW would leave a minimised window minimised: the user would see nothing come up.
  ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
  // Windows may still keep the window in the back (the user is typing elsewhere, a full-screen
  // program, the foreground lock): its taskbar button then flashes until the user brings it forward,
  // so the user still sees where the link went.
  if (!SetForegroundWindow(window)) {
    FLASHWINFO flash{sizeof(flash), window, FLASHW_TRAY | FLASHW_TIMERNOFG, 0, 0};
    FlashWindowEx(&flash);
  }
  SetFocus(window);
}

}  // namespace

TokenRelay::TokenRelay(TokenKeeper& tokens)
    : tokens_(tokens),
      close_message_(RegisterWindowMessageW(kCloseMessageName)),
      end_marker_(RegisterWindowMessageW(L"KestrelaRelayEndMarker")) {}

TokenRelay::~TokenRelay() {
  if (window_ != nullptr) {
    RemoveWindowSubclass(window_, SubclassProc, kSubclassId);
    RemovePropW(window_, kHandoffRelayProperty);
  }
}

void TokenRelay::Bind(HWND window) {
  window_ = window;
  state_ = RelayState::kNotReady;
  // The end of a window bound before is not this one's.
  end_watchdog_.Disarm();
  SetWindowSubclass(window, SubclassProc, kSubclassId, reinterpret_cast<DWORD_PTR>(this));
  SetPropW(window, kHandoffRelayProperty, reinterpret_cast<HANDLE>(1));
  // Windows keeps a process of lower integrity from sending to this window. An instance started
  // "as administrator" lets WM_COPYDATA through, or the user's normal starts could never hand it a
  // link; it then takes records from any lower-integrity program too, and reads them as the
  // untrusted input they are. At medium integrity, the usual case, the filter stays: a sandboxed
  // or low-integrity program cannot hand this instance a token.
  if (RunsAboveMediumIntegrity()) ChangeWindowMessageFilterEx(window, WM_COPYDATA, MSGFLT_ALLOW, nullptr);
}

void TokenRelay::Start(flutter::BinaryMessenger* messenger) {
  HWND window = window_;
  tokens_.ServeTokenChannel(messenger, [window](std::chrono::milliseconds delay) {
    SetTimer(window, kRetryTimer, static_cast<UINT>(delay.count()), nullptr);
  });
  serving_ = true;
  if (state_ == RelayState::kNotReady) state_ = RelayState::kTaking;
}

void TokenRelay::End() {
  // A close under way has been waiting already: the bound counts from its start.
  ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(kEndBound.count());
  if (state_ == RelayState::kClosing) deadline = std::min(deadline, close_deadline_);
  state_ = RelayState::kEnded;
  end_watchdog_.Arm(kProcessEndBound);
  if (window_ != nullptr) {
    KillTimer(window_, kCloseTimer);
    // Nothing on it answers the user any more: it must not stand there frozen while the end runs.
    ShowWindow(window_, SW_HIDE);
  }
  RunQueuedUntilDelivered(deadline);
}

void TokenRelay::RunQueuedUntilDelivered(ULONGLONG deadline) {
  PostThreadMessageW(GetCurrentThreadId(), end_marker_, 0, 0);
  bool marker_seen = false;
  // With its window gone the engine is gone, and nothing can be answered any more. A steady stream
  // of messages cannot keep it past the deadline either.
  const auto done = [&] {
    return (marker_seen && (window_ == nullptr || tokens_.Settled())) || GetTickCount64() >= deadline;
  };
  while (!done()) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    constexpr UINT kPostedAndSent = QS_POSTMESSAGE | QS_TIMER | QS_SENDMESSAGE;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), kPostedAndSent, MWMO_INPUTAVAILABLE);
    MSG message;
    while (!done() && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE | PM_QS_POSTMESSAGE | PM_QS_SENDMESSAGE)) {
      // The quit that ended the loop may come again (the window's destruction posts one).
      if (message.message == WM_QUIT) continue;
      if (message.hwnd == nullptr && message.message == end_marker_) {
        marker_seen = true;
        continue;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

LRESULT CALLBACK TokenRelay::SubclassProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                          DWORD_PTR self) {
  return reinterpret_cast<TokenRelay*>(self)->HandleMessage(window, message, wparam, lparam);
}

bool TokenRelay::CloseOrQuitQueued(HWND window) const {
  // Posted messages only, and none is removed.
  constexpr UINT kPostedOnly = PM_NOREMOVE | PM_QS_POSTMESSAGE;
  MSG message;
  if (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, kPostedOnly)) return true;
  if (PeekMessageW(&message, window, WM_CLOSE, WM_CLOSE, kPostedOnly)) return true;
  return PeekMessageW(&message, window, WM_SYSCOMMAND, WM_SYSCOMMAND, kPostedOnly) &&
         (message.wParam & 0xFFF0) == SC_CLOSE;
}

LRESULT TokenRelay::TakeRecord(HWND window, const COPYDATASTRUCT& record) {
  // Checked first, before any work: no later start sends more, and a record of megabytes read and
  // decoded on this thread's stack has ended the instance.
  if (record.cbData > kMaxHandoffRecordBytes) return FALSE;
  // Refused while not ready, or ending (a close or quit queued too): the sender tries again, or
  // waits for this instance to end and takes its place with the link. Taken now, its token would
  // go with the engine a moment later.
  if (state_ != RelayState::kTaking || CloseOrQuitQueued(window)) return FALSE;
  // The application's thread may be crashing while this one still runs: the process ends in a
  // moment, and the sender waits to take its place rather than hear that its token was taken.
  if (CrashUnderWay()) return FALSE;
  std::wstring link = LinkFromHandoffRecord(record.lpData, record.cbData);
  tokens_.TakeFromLink(link);
  Wipe(link);
  BringToFront(window);
  return TRUE;
}

void TokenRelay::CloseWhenDelivered(HWND window) {
  if (!tokens_.Settled() && GetTickCount64() < close_deadline_) {
    SetTimer(window, kCloseTimer, kCloseCheckMs, nullptr);
    return;
  }
  KillTimer(window, kCloseTimer);
  DefSubclassProc(window, WM_CLOSE, 0, 0);
  // The application may have kept its window: then the instance goes on taking records.
  if (state_ == RelayState::kClosing) {
    state_ = RelayState::kTaking;
    end_watchdog_.Disarm();
  }
}

void TokenRelay::EndSession(HWND window) {
  // The session ends, or Restart Manager closes Kestrela for an installer: the tokens taken are
  // delivered within the bound, and the instance then ends by itself, saving where its window was.
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(kEndBound.count());
  state_ = RelayState::kEnded;
  end_watchdog_.Arm(kProcessEndBound);
  KillTimer(window, kCloseTimer);
  RunQueuedUntilDelivered(deadline);
  if (window_ == nullptr) return;
  DefSubclassProc(window, WM_ENDSESSION, TRUE, 0);
  DestroyWindow(window);
}

LRESULT TokenRelay::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA) {
    const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    if (record != nullptr && record->dwData == kTokenHandoffTag) return TakeRecord(window, *record);
    return DefSubclassProc(window, message, wparam, lparam);
  }
  if (message == close_message_) {
    if (state_ == RelayState::kClosing) CloseWhenDelivered(window);
    return 0;
  }
  switch (message) {
    case WM_CLOSE:
      // Whoever closes the window (the user, the taskbar, another program) may do so an instant
      // after a token was taken; closing ends the engine, and an unanswered push with it. So the
      // close goes behind the work queued before it and waits, bounded, for every token taken to
      // be answered.
      // Once ending, the window goes when the end is done, with the engine: a close now would take
      // the engine before the tokens taken are answered.
      if (state_ == RelayState::kClosing || state_ == RelayState::kEnded) return 0;
      if ((state_ == RelayState::kTaking || state_ == RelayState::kSessionEnding) &&
          PostMessageW(window, close_message_, 0, 0)) {
        state_ = RelayState::kClosing;
        close_deadline_ = GetTickCount64() + static_cast<ULONGLONG>(kEndBound.count());
        end_watchdog_.Arm(kProcessEndBound);
        return 0;
      }
      break;
    case WM_QUERYENDSESSION:
      // Whether or not the session then ends, a token taken from now on could die with it.
      if (state_ == RelayState::kTaking) {
        state_ = RelayState::kSessionEnding;
        SetTimer(window, kSessionTimer, static_cast<UINT>(kSessionEndingBound.count()), nullptr);
      }
      break;
    case WM_ENDSESSION:
      KillTimer(window, kSessionTimer);
      if (wparam == FALSE) {
        // Cancelled (another program refused): records are taken again.
        if (state_ == RelayState::kSessionEnding) state_ = RelayState::kTaking;
        break;
      }
      if (state_ != RelayState::kEnded) EndSession(window);
      return 0;
    case WM_TIMER:
      if (wparam == kRetryTimer) {
        KillTimer(window, kRetryTimer);
        if (serving_) tokens_.Retry();
        return 0;
      }
      if (wparam == kCloseTimer) {
        if (state_ == RelayState::kClosing) CloseWhenDelivered(window);
        return 0;
      }
      if (wparam == kSessionTimer) {
        // No WM_ENDSESSION came: the session goes on.
        KillTimer(window, kSessionTimer);
        if (state_ == RelayState::kSessionEnding) state_ = RelayState::kTaking;
        return 0;
      }
      break;
    case WM_DESTROY:
      state_ = RelayState::kEnded;
      // However the window goes (the application itself may destroy it), the engine's teardown
      // comes next.
      end_watchdog_.Arm(kTeardownBound);
      KillTimer(window, kRetryTimer);
      KillTimer(window, kCloseTimer);
      KillTimer(window, kSessionTimer);
      // The engine goes with the window: nothing may be pushed on its messenger any more.
      if (serving_) tokens_.StopServing();
      serving_ = false;
      break;
    case WM_NCDESTROY: {
      // The mark is kept until now, so that a later start can tell this window, ending, from one
      // of an older build, and waits to take its place.
      RemovePropW(window, kHandoffRelayProperty);
      RemoveWindowSubclass(window, SubclassProc, kSubclassId);
      window_ = nullptr;
      return DefSubclassProc(window, message, wparam, lparam);
    }
    default:
      break;
  }
  return DefSubclassProc(window, message, wparam, lparam);
}
