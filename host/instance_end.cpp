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

InstanceEnd::InstanceEnd(const TokenKeeper& tokens)
    : tokens_(tokens),
      close_message_(RegisterWindowMessageW(kCloseMessageName)),
      end_marker_(RegisterWindowMessageW(L"KestrelaRelayEndMarker")) {}

void InstanceEnd::Bind(HWND window) {
  // The end of a window bound before is not this one's; one bound while the last still stands
  // keeps its phase.
  if (window_ == nullptr) phase_ = EndPhase::kRunning;
  window_ = window;
  end_watchdog_.Disarm();
}

void InstanceEnd::AfterLoop() {
  // A close under way has been waiting already: the bound counts from its start.
  ULONGLONG deadline = FromNow(kEndBound);
  if (phase_ == EndPhase::kClosing) deadline = std::min(deadline, close_deadline_);
  End();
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

std::optional<LRESULT> InstanceEnd::OnWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM) {
  if (passing_on_ != 0 && message == passing_on_) {
    passing_on_ = 0;
    return std::nullopt;
  }
  // Registered at run time, so not a case label.
  if (message == close_message_) return OnCloseMessage(window);
  switch (message) {
    case WM_CLOSE:
      return OnClose(window);
    case WM_QUERYENDSESSION:
      return OnQueryEndSession(window);
    case WM_ENDSESSION:
      return OnEndSession(window, wparam);
    case WM_TIMER:
      return OnTimer(window, wparam);
    case WM_DESTROY:
      return OnDestroy(window);
    case WM_NCDESTROY:
      return OnNcDestroy();
    default:
      return std::nullopt;
  }
}

std::optional<LRESULT> InstanceEnd::OnClose(HWND window) {
  // Whoever closes the window (the user, the taskbar, another program) may do so an instant after a
  // token was taken; closing ends the engine, and an unanswered push with it. So the close goes
  // behind the work queued before it and waits, bounded, for every token taken to be answered.
  // Once ending, the window goes when the end is done, with the engine: a close now would take the
  // engine before the tokens taken are answered.
  if (phase_ == EndPhase::kClosing || phase_ == EndPhase::kEnded) return 0;
  if (!PostMessageW(window, close_message_, 0, 0)) return std::nullopt;
  phase_ = EndPhase::kClosing;
  close_deadline_ = FromNow(kEndBound);
  end_watchdog_.Arm(kProcessEndBound);
  return 0;
}

std::optional<LRESULT> InstanceEnd::OnCloseMessage(HWND window) {
  if (phase_ == EndPhase::kClosing) CloseWhenDelivered(window);
  return 0;
}

std::optional<LRESULT> InstanceEnd::OnQueryEndSession(HWND window) {
  // Whether or not the session then ends, a token taken from now on could die with it.
  if (phase_ == EndPhase::kRunning) {
    phase_ = EndPhase::kSessionEnding;
    SetTimer(window, kSessionTimer, static_cast<UINT>(kSessionEndingBound.count()), nullptr);
  }
  return std::nullopt;
}

std::optional<LRESULT> InstanceEnd::OnEndSession(HWND window, WPARAM ending) {
  KillTimer(window, kSessionTimer);
  if (ending == FALSE) {
    // Cancelled (another program refused): records are taken again.
    ResumeFrom(EndPhase::kSessionEnding);
    return std::nullopt;
  }
  if (phase_ != EndPhase::kEnded) EndSession(window);
  // The session may end the process the moment this returns: the log's lines must be out before.
  SupportLogAndFlush("end: the session ends");
  return 0;
}

std::optional<LRESULT> InstanceEnd::OnTimer(HWND window, WPARAM timer) {
  if (timer == kCloseTimer) {
    if (phase_ == EndPhase::kClosing) CloseWhenDelivered(window);
    return 0;
  }
  if (timer == kSessionTimer) {
    SessionGoesOn(window);
    return 0;
  }
  return std::nullopt;
}

std::optional<LRESULT> InstanceEnd::OnDestroy(HWND window) {
  // However the window goes (the application itself may destroy it), the engine goes with it:
  // no record is taken any more, and the engine's teardown comes next.
  End();
  end_watchdog_.Arm(kTeardownBound);
  KillTimer(window, kCloseTimer);
  KillTimer(window, kSessionTimer);
  return std::nullopt;
}

std::optional<LRESULT> InstanceEnd::OnNcDestroy() {
  window_ = nullptr;
  return std::nullopt;
}

void InstanceEnd::PassOn(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The end is the window's first handler: what it sends the window now reaches the others, and the
  // window's own handling, as the message it let through.
  passing_on_ = message;
  SendMessageW(window, message, wparam, lparam);
  passing_on_ = 0;
}

bool InstanceEnd::ResumeFrom(EndPhase from) {
  if (phase_ != from || from == EndPhase::kEnded) return false;
  phase_ = EndPhase::kRunning;
  return true;
}

void InstanceEnd::End() { phase_ = EndPhase::kEnded; }

void InstanceEnd::CloseWhenDelivered(HWND window) {
  if (!tokens_.Settled() && GetTickCount64() < close_deadline_) {
    SetTimer(window, kCloseTimer, kCloseCheckMs, nullptr);
    return;
  }
  KillTimer(window, kCloseTimer);
  PassOn(window, WM_CLOSE, 0, 0);
  // The application may have kept its window: then the instance goes on taking records.
  if (ResumeFrom(EndPhase::kClosing)) end_watchdog_.Disarm();
}

void InstanceEnd::SessionGoesOn(HWND window) {
  KillTimer(window, kSessionTimer);
  ResumeFrom(EndPhase::kSessionEnding);
}

void InstanceEnd::EndSession(HWND window) {
  // The session ends, or Restart Manager closes Kestrela for an installer: the tokens taken are
  // delivered within the bound, and the instance then ends by itself, saving where its window was.
  const ULONGLONG deadline = FromNow(kEndBound);
  End();
  end_watchdog_.Arm(kProcessEndBound);
  KillTimer(window, kCloseTimer);
  RunQueuedUntilDelivered(deadline);
  if (window_ == nullptr) return;
  PassOn(window, WM_ENDSESSION, TRUE, 0);
  DestroyWindow(window);
}
