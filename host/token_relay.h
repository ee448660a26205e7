// The receiving side of the hand-off: the running instance's window takes the records later starts
// send, makes the token in each the current one, has it delivered to the application and comes to
// the front. When records are refused because the instance ends is the end's to say
// (host/instance_end.h).
#pragma once

#include <windows.h>

#include <flutter/binary_messenger.h>

#include "host/handoff_record.h"
#include "host/virtual_desktop.h"
#include "token/token_keeper.h"
#include "window/message_filter.h"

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

class TokenRelay : public MessageFilter {
 public:
  // The tokens of the records taken go to `tokens`, which outlives the relay.
  explicit TokenRelay(TokenKeeper& tokens);
  // Lets the window go, if it is still there.
  ~TokenRelay() override;
  TokenRelay(const TokenRelay&) = delete;
  TokenRelay& operator=(const TokenRelay&) = delete;

  // Puts the relay in front of the window's own procedure and marks the window, as soon as it is
  // created: an unmarked window of Kestrela's can only be an older build's.
  void Bind(HWND window);

  // Serves the token channel on the engine's messenger (getInitialToken answered, the tokens held
  // delivered, the start-up one first) and takes records from now on; marks the window ready
  // (kHandoffReadyProperty) for later starts.
  void Start(flutter::BinaryMessenger* messenger);

  RelayState state() const { return state_; }

  // What the end of the instance tells the relay and asks it.
  // Records are refused from now on, for `reason`: kClosing, kSessionEnding or kEnded.
  void RefuseRecords(RelayState reason);
  // Records are taken again if they were refused for `reason` (a close the application turned down,
  // a session's end called off or never carried out). Whether they are.
  bool TakeRecordsAgain(RelayState reason);
  // Whether a token taken is still to be answered by the application.
  bool TokensUnanswered() const { return !tokens_.Settled(); }

 private:
  LRESULT FilterMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
  LRESULT OnCopyData(HWND window, WPARAM wparam, LPARAM lparam);
  LRESULT OnTimer(HWND window, WPARAM wparam, LPARAM lparam);
  LRESULT OnDestroy(HWND window, WPARAM wparam, LPARAM lparam);
  LRESULT OnNcDestroy(HWND window, WPARAM wparam, LPARAM lparam);
  LRESULT TakeRecord(HWND window, const COPYDATASTRUCT& record);
  bool CloseOrQuitQueued(HWND window) const;

  TokenKeeper& tokens_;
  HandoffSenders senders_;  // whose records were taken: each is taken once
  VirtualDesktop desktop_;  // the window comes to the user's desktop before it comes forward
  HWND window_ = nullptr;
  RelayState state_ = RelayState::kUnbound;
  bool serving_ = false;
};
