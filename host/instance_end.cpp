#include "host/instance_end.h"

#include <algorithm>
#include <string>

#include "diagnostics/support_log.h"
#include "host/instance_handoff.h"

namespace {

// The end's timers on the window (the relay's is another).
constexpr UINT_PTR kCloseTimer = 0x4B43;
constexpr UINT_PTR kSessionTimer = 0x4B53;

// How often a waiting close looks whether the tokens have been answered.
constexpr UINT kCloseCheckMs = 20;

// A later start refused just after the query must still be trying when the refusal ends, with a
// second to spare for its own start-up.
static_assert(InstanceEnd::kSessionEndingBound.count() + 1000 < kHandOffBoundMs - kHandOffEndAllowanceMs,
              "a later start refused meanwhile must outlast the refusal");

ULONGLONG FromNow(std::chrono::milliseconds bound) { return GetTickCount64() + static_cast<ULONGLONG>(bound.count()); }

}  // namespace

InstanceEnd::InstanceEnd(TokenRelay& relay)
    : relay_(relay),
      close_message_(RegisterWindowMessageW(kCloseMessageName)),
      end_marker_(RegisterWindowMessageW(L"KestrelaRelayEndMarker")) {}

InstanceEnd::~InstanceEnd() {
  if (window_ != nullptr) RemoveMessageFilter(window_, *this);
}

void InstanceEnd::Bind(HWND window) {
  window_ = window;
  // The end of a window bound before is not this one's.
  end_watchdog_.Disarm();
  if (!AddMessageFilter(window, *this)) {
    SupportLog("end: could not be put in front of the window (error " + std::to_string(GetLastError()) +
               "); its close and the session's end are the window's own");
  }
}

void InstanceEnd::AfterLoop() {
  // A close under way has been waiting already: the bound counts from its start.
  ULONGLONG deadline = FromNow(kEndBound);
  if (relay_.state() == RelayState::kClosing) deadline = std::min(deadline, close_deadline_);
  relay_.RefuseRecords(RelayState::kEnded);
  end_watchdog_.Arm(kProcessEndBound);
  if (window_ != nullptr) {
    KillTimer(window_, kCloseTimer);
    // Nothing on it answers the user any more: it must not stand there frozen while the end runs.
    ShowWindow(window_, SW_HIDE);
  }
  RunQueuedUntilDelivered(deadline);
}

void InstanceEnd::RunQueuedUntilDelivered(ULONGLONG deadline) {
  PostThreadMessageW(GetCurrentThreadId(), end_marker_, 0, 0);
  bool marker_seen = false;
  // With its window gone the engine is gone, and nothing can be answered any more. A steady stream
  // of messages cannot keep it past the deadline either.
  const auto done = [&] {
    return (marker_seen && (window_ == nullptr || !relay_.TokensUnanswered())) || GetTickCount64() >= deadline;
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

LRESULT InstanceEnd::FilterMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Registered at run time, so not a case label.
  if (message == close_message_) return OnCloseMessage(window);
  switch (message) {
    case WM_CLOSE:
      return OnClose(window, wparam, lparam);
    case WM_QUERYENDSESSION:
      return OnQueryEndSession(window, wparam, lparam);
    case WM_ENDSESSION:
      return OnEndSession(window, wparam, lparam);
    case WM_TIMER:
      return OnTimer(window, wparam, lparam);
    case WM_DESTROY:
      return OnDestroy(window, wparam, lparam);
    case WM_NCDESTROY:
      return OnNcDestroy(window, wparam, lparam);
    default:
      return PassOnMessage(window, *this, message, wparam, lparam);
  }
}

LRESULT InstanceEnd::OnClose(HWND window, WPARAM wparam, LPARAM lparam) {
  // Whoever closes the window (the user, the taskbar, another program) may do so an instant after a
  // token was taken; closing ends the engine, and an unanswered push with it. So the close goes
  // behind the work queued before it and waits, bounded, for every token taken to be answered.
  // Once ending, the window goes when the end is done, with the engine: a close now would take the
  // engine before the tokens taken are answered.
  const RelayState state = relay_.state();
  if (state == RelayState::kClosing || state == RelayState::kEnded) return 0;
  if ((state == RelayState::kTaking || state == RelayState::kSessionEnding) &&
      PostMessageW(window, close_message_, 0, 0)) {
    relay_.RefuseRecords(RelayState::kClosing);
    close_deadline_ = FromNow(kEndBound);
    end_watchdog_.Arm(kProcessEndBound);
    return 0;
  }
  return PassOnMessage(window, *this, WM_CLOSE, wparam, lparam);
}

LRESULT InstanceEnd::OnCloseMessage(HWND window) {
  if (relay_.state() == RelayState::kClosing) CloseWhenDelivered(window);
  return 0;
}

LRESULT InstanceEnd::OnQueryEndSession(HWND window, WPARAM wparam, LPARAM lparam) {
  // Whether or not the session then ends, a token taken from now on could die with it.
  if (relay_.state() == RelayState::kTaking) {
    relay_.RefuseRecords(RelayState::kSessionEnding);
    SetTimer(window, kSessionTimer, static_cast<UINT>(kSessionEndingBound.count()), nullptr);
  }
  return PassOnMessage(window, *this, WM_QUERYENDSESSION, wparam, lparam);
}

LRESULT InstanceEnd::OnEndSession(HWND window, WPARAM wparam, LPARAM lparam) {
  KillTimer(window, kSessionTimer);
  if (wparam == FALSE) {
    // Cancelled (another program refused): records are taken again.
    relay_.TakeRecordsAgain(RelayState::kSessionEnding);
    return PassOnMessage(window, *this, WM_ENDSESSION, wparam, lparam);
  }
  if (relay_.state() != RelayState::kEnded) EndSession(window);
  // The session may end the process the moment this returns: the log's lines must be out before.
  SupportLogAndFlush("end: the session ends");
  return 0;
}

LRESULT InstanceEnd::OnTimer(HWND window, WPARAM wparam, LPARAM lparam) {
  if (wparam == kCloseTimer) {
    if (relay_.state() == RelayState::kClosing) CloseWhenDelivered(window);
    return 0;
  }
  if (wparam == kSessionTimer) {
    SessionGoesOn(window);
    return 0;
  }
  return PassOnMessage(window, *this, WM_TIMER, wparam, lparam);
}

LRESULT InstanceEnd::OnDestroy(HWND window, WPARAM wparam, LPARAM lparam) {
  // However the window goes (the application itself may destroy it), the engine's teardown comes
  // next.
  end_watchdog_.Arm(kTeardownBound);
  KillTimer(window, kCloseTimer);
  KillTimer(window, kSessionTimer);
  return PassOnMessage(window, *this, WM_DESTROY, wparam, lparam);
}

LRESULT InstanceEnd::OnNcDestroy(HWND window, WPARAM wparam, LPARAM lparam) {
  RemoveMessageFilter(window, *this);
  window_ = nullptr;
  return PassOnMessage(window, *this, WM_NCDESTROY, wparam, lparam);
}

void InstanceEnd::CloseWhenDelivered(HWND window) {
  if (relay_.TokensUnanswered() && GetTickCount64() < close_deadline_) {
    SetTimer(window, kCloseTimer, kCloseCheckMs, nullptr);
    return;
  }
  KillTimer(window, kCloseTimer);
  PassOnMessage(window, *this, WM_CLOSE, 0, 0);
  // The application may have kept its window: then the instance goes on taking records.
  if (relay_.TakeRecordsAgain(RelayState::kClosing)) end_watchdog_.Disarm();
}

void InstanceEnd::SessionGoesOn(HWND window) {
  KillTimer(window, kSessionTimer);
  relay_.TakeRecordsAgain(RelayState::kSessionEnding);
}

void InstanceEnd::EndSession(HWND window) {
  // The session ends, or Restart Manager closes Kestrela for an installer: the tokens taken are
  // delivered within the bound, and the instance then ends by itself, saving where its window was.
  const ULONGLONG deadline = FromNow(kEndBound);
  relay_.RefuseRecords(RelayState::kEnded);
  end_watchdog_.Arm(kProcessEndBound);
  KillTimer(window, kCloseTimer);
  RunQueuedUntilDelivered(deadline);
  if (window_ == nullptr) return;
  PassOnMessage(window, *this, WM_ENDSESSION, TRUE, 0);
  DestroyWindow(window);
}
