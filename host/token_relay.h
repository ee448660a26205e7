// The receiving side of the hand-off: the running instance's window takes the records later starts
// send, makes the token in each the current one, has it delivered to the application and comes to
// the front. When records are refused because the instance ends is the end's to say
// (host/instance_end.h), which the relay asks.
#pragma once

#include <windows.h>

#include <flutter/binary_messenger.h>

#include <optional>

#include "host/handoff_record.h"
#include "host/instance_end.h"
#include "host/virtual_desktop.h"
#include "token/token_keeper.h"
#include "window/message_handler.h"

// Whether the relay can take a record at all; whether it does is also the end's to say.
enum class RelayState {
  kUnbound,   // no window yet
  kNotReady,  // the window is marked but there is no channel yet: records are refused, and their
              // senders try again
  kServing,   // the channel is served: records are taken while the end says so
  kEnded,     // the window is going, and the engine with it: records are refused, and their senders
              // take this instance's place
};

// One of the window's message handlers (Win32Window::AddMessageHandler), after the end.
class TokenRelay : public MessageHandler {
 public:
  // The tokens of the records taken go to `tokens`; records are taken only while `end` says so.
  // Both outlive the relay.
  TokenRelay(TokenKeeper& tokens, const InstanceEnd& end);
  // Takes the mark off the window, if it is still there.
  ~TokenRelay() override;
  TokenRelay(const TokenRelay&) = delete;
  TokenRelay& operator=(const TokenRelay&) = delete;

  // Marks the window, as soon as it is created: an unmarked window of Kestrela's can only be an
  // older build's.
  void Bind(HWND window);

  // Serves the token channel on the engine's messenger (getInitialToken answered, the tokens held
  // delivered, the start-up one first) and takes records from now on; marks the window ready
  // (kHandoffReadyProperty) for later starts.
  void Start(flutter::BinaryMessenger* messenger);

  RelayState state() const { return state_; }
  // Whether a record that comes now is taken: the channel is served and no end is under way.
  bool TakesRecords() const { return state_ == RelayState::kServing && end_.TakesRecords(); }

 private:
  std::optional<LRESULT> OnWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
  std::optional<LRESULT> OnCopyData(HWND window, LPARAM lparam);
  std::optional<LRESULT> OnTimer(HWND window, WPARAM timer);
  std::optional<LRESULT> OnDestroy(HWND window);
  std::optional<LRESULT> OnNcDestroy(HWND window);
  LRESULT TakeRecord(HWND window, const COPYDATASTRUCT& record);
  bool CloseOrQuitQueued(HWND window) const;

  TokenKeeper& tokens_;
  const InstanceEnd& end_;
  HandoffSenders senders_;  // whose records were taken: each is taken once
  VirtualDesktop desktop_;  // the window comes to the user's desktop before it comes forward
  HWND window_ = nullptr;
  RelayState state_ = RelayState::kUnbound;
  bool serving_ = false;
};
