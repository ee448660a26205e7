// The end of the instance, whatever ends it: the user's close or another program's WM_CLOSE, the
// session's end (sign-out, shut-down, an installer's Restart Manager), the application closing its
// window or posting the quit message. The tokens taken are answered first, within kEndBound, and
// the process then ends within kProcessEndBound of its end's beginning, whatever the application
// does (host/end_watchdog.h). The end owns its phase; the relay takes records only while the
// instance runs (TokenRelay asks TakesRecords).
#pragma once

#include <windows.h>

#include <chrono>
#include <optional>

#include "host/end_watchdog.h"
#include "token/token_keeper.h"
#include "window/message_handler.h"

// Where the instance is on its way to its end. Only InstanceEnd moves it, and nothing leaves kEnded.
enum class EndPhase {
  kRunning,        // no end under way: records are taken
  kClosing,        // a close waits until every token taken is answered: records are refused
  kSessionEnding,  // the session may end (sign-out, shut-down, an installer's Restart Manager):
                   // records are refused until it goes on, or a few seconds without its end
  kEnded,          // the loop has ended or the window is going: records are refused for good, and
                   // their senders take this instance's place
};

// The window's first message handler (Win32Window::AddMessageHandler): its close, its session's end
// and its destruction reach the end before anything else.
class InstanceEnd : public MessageHandler {
 public:
  // `tokens`, which outlives the end, says whether a token taken is still to be answered.
  explicit InstanceEnd(const TokenKeeper& tokens);
  ~InstanceEnd() override = default;
  InstanceEnd(const InstanceEnd&) = delete;
  InstanceEnd& operator=(const InstanceEnd&) = delete;

  // The window the end is for, as soon as it is created. A window bound when none is (the first, or
  // one after the last has gone) starts in kRunning; binding cannot bring an end under way back.
  void Bind(HWND window);

  EndPhase phase() const { return phase_; }
  // Whether records are taken now: only while no end is under way.
  bool TakesRecords() const { return phase_ == EndPhase::kRunning; }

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
  std::optional<LRESULT> OnWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
  std::optional<LRESULT> OnClose(HWND window);
  std::optional<LRESULT> OnCloseMessage(HWND window);
  std::optional<LRESULT> OnQueryEndSession(HWND window);
  std::optional<LRESULT> OnEndSession(HWND window, WPARAM ending);
  std::optional<LRESULT> OnTimer(HWND window, WPARAM timer);
  std::optional<LRESULT> OnDestroy(HWND window);
  std::optional<LRESULT> OnNcDestroy();

  // Sends the window `message` for the handlers after the end and the window's own handling: the
  // end passes it on, once.
  void PassOn(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  // From `from` back to kRunning, records taken again; whether the phase was `from`.
  bool ResumeFrom(EndPhase from);
  // From any phase to kEnded, for good.
  void End();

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

  const TokenKeeper& tokens_;
  HWND window_ = nullptr;
  EndPhase phase_ = EndPhase::kRunning;
  UINT passing_on_ = 0;  // a message PassOn is sending, until the end has let it through
  ULONGLONG close_deadline_ = 0;
  EndWatchdog end_watchdog_;
  // Registered, so that no other program's message and no message of the window's own can mean it.
  const UINT close_message_;
  const UINT end_marker_;
};
