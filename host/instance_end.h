// The end of the instance, whatever ends it: the user's close or another program's WM_CLOSE, the
// session's end (sign-out, shut-down, an installer's Restart Manager), the application closing its
// window or posting the quit message. The tokens taken are answered first, within kEndBound, and
// the process then ends within kProcessEndBound of its end's beginning, whatever the application
// does (host/end_watchdog.h). While the end is under way the relay refuses records.
#pragma once

#include <windows.h>

#include <chrono>

#include "host/end_watchdog.h"
#include "host/token_relay.h"
#include "window/message_filter.h"

class InstanceEnd : public MessageFilter {
 public:
  // `relay` outlives the end, and is told when records are refused.
  explicit InstanceEnd(TokenRelay& relay);
  // Lets the window go, if it is still there.
  ~InstanceEnd() override;
  InstanceEnd(const InstanceEnd&) = delete;
  InstanceEnd& operator=(const InstanceEnd&) = delete;

  // Puts the end in front of the window's own procedure, as soon as it is created: its close, its
  // session's end and its destruction go through the end from then on.
  void Bind(HWND window);

  // The message loop has ended: no record is taken any more, and the window leaves the screen. Runs
  // what is queued on this thread until a marker posted now comes up and, while the engine is still
  // there, until every token taken is answered; at most kEndBound (less what a close under way has
  // waited already). The watchdog then bounds the window's teardown.
  void AfterLoop();

  // How long the end of an instance (a close, or the end of its loop) waits for the application to
  // answer the tokens it was sent: an application that never listens cannot keep it any longer.
  static constexpr std::chrono::milliseconds kEndBound{3000};
  // How long the engine's teardown may take after that: the process ends within kProcessEndBound of
  // its end's beginning, whatever the application does (see EndWatchdog), well inside a later
  // start's wait for the instance mutex.
  static constexpr std::chrono::milliseconds kTeardownBound{2000};
  static constexpr std::chrono::milliseconds kProcessEndBound = kEndBound + kTeardownBound;
  // How long a WM_QUERYENDSESSION without its WM_ENDSESSION keeps records refused (a tool that only
  // asks, an installer cancelled or killed in between). Shorter than a later start's bound, so a
  // start refused meanwhile still gets its link through; a record taken after it and then a real
  // WM_ENDSESSION is still delivered, within kEndBound.
  static constexpr std::chrono::milliseconds kSessionEndingBound{5000};

  // The end's own close message, registered under this name: acted on only while its close is
  // under way.
  static constexpr wchar_t kCloseMessageName[] = L"KestrelaRelayClose";

 private:
  LRESULT FilterMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
  LRESULT OnClose(HWND window, WPARAM wparam, LPARAM lparam);
  LRESULT OnCloseMessage(HWND window);
  LRESULT OnQueryEndSession(HWND window, WPARAM wparam, LPARAM lparam);
  LRESULT OnEndSession(HWND window, WPARAM wparam, LPARAM lparam);
  LRESULT OnTimer(HWND window, WPARAM wparam, LPARAM lparam);
  LRESULT OnDestroy(HWND window, WPARAM wparam, LPARAM lparam);
  LRESULT OnNcDestroy(HWND window, WPARAM wparam, LPARAM lparam);

  // Closes the window once every token taken is answered, or the close's deadline has passed;
  // until then looks again every little while.
  void CloseWhenDelivered(HWND window);
  // No WM_ENDSESSION came after the query: the session goes on.
  void SessionGoesOn(HWND window);
  // The session ends: the tokens taken are delivered, bounded, and the window goes.
  void EndSession(HWND window);
  // Runs what is queued on this thread until a marker posted now comes up and, while the window is
  // there, until every token taken is answered; not past the deadline.
  void RunQueuedUntilDelivered(ULONGLONG deadline);

  TokenRelay& relay_;
  HWND window_ = nullptr;
  ULONGLONG close_deadline_ = 0;
  EndWatchdog end_watchdog_;
  // Registered, so that no other program's message and no message of the window's own can mean it.
  const UINT close_message_;
  const UINT end_marker_;
};
