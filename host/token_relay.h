// The receiving side of the hand-off: the running instance's window takes the records later starts
// send, makes the token in each the current one, has it delivered to the application and comes to
// the front.
#pragma once

#include <windows.h>

#include <flutter/binary_messenger.h>

#include <chrono>

#include "host/end_watchdog.h"
#include "token/token_keeper.h"

// What the relay does with a record that comes now.
enum class RelayState {
  kUnbound,        // no window yet
  kNotReady,       // the window is marked but there is no channel yet: records are refused, and their
                   // senders try again
  kTaking,         // records are taken
  kClosing,        // a close waits until every token taken is answered: records are refused
  kSessionEnding,  // the session may end (sign-out, shut-down, an installer's Restart Manager):
                   // records are refused until it goes on, or a few seconds without its end
  kEnded,          // the loop has ended or the window is going: records are refused, and their senders
                   // take this instance's place
};

class TokenRelay {
 public:
  // The tokens of the records taken go to `tokens`, which outlives the relay.
  explicit TokenRelay(TokenKeeper& tokens);
  // Lets the window go, if it is still there.
  ~TokenRelay();
  TokenRelay(const TokenRelay&) = delete;
  TokenRelay& operator=(const TokenRelay&) = delete;

  // Puts the relay in front of the window's own procedure and marks the window, as soon as it is
  // created: an unmarked window of Kestrela's can only be an older build's.
  void Bind(HWND window);

  // Serves the token channel on the engine's messenger (getInitialToken answered, the tokens held
  // delivered, the start-up one first) and takes records from now on.
  void Start(flutter::BinaryMessenger* messenger);

  // The message loop has ended: no record is taken any more, and the window leaves the screen. Runs
  // what is queued on this thread until a marker posted now comes up and, while the engine is still
  // there, until every token taken is answered; at most kEndBound.
  void End();

  RelayState state() const { return state_; }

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

  // The relay's own close message, registered under this name: acted on only while its close is
  // under way.
  static constexpr wchar_t kCloseMessageName[] = L"KestrelaRelayClose";

 private:
  static LRESULT CALLBACK SubclassProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                                       DWORD_PTR self);
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT TakeRecord(HWND window, const COPYDATASTRUCT& record);
  bool CloseOrQuitQueued(HWND window) const;
  void CloseWhenDelivered(HWND window);
  void EndSession(HWND window);
  // Runs what is queued on this thread until a marker posted now comes up and, while the window is
  // there, until every token taken is answered; not past the deadline.
  void RunQueuedUntilDelivered(ULONGLONG deadline);

  TokenKeeper& tokens_;
  HWND window_ = nullptr;
  RelayState state_ = RelayState::kUnbound;
  bool serving_ = false;
  ULONGLONG close_deadline_ = 0;
  EndWatchdog end_watchdog_;
  // Registered, so that no other program's message and no message of the window's own can mean it.
  const UINT close_message_;
  const UINT end_marker_;
};
