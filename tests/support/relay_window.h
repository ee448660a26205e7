// The running instance's window as the relay and the end see it, for their tests: a window object
// of Kestrela's class and title that hands its messages to an InstanceEnd and a TokenRelay, whose
// own handling stands for the application's (it records what reaches it), and a messenger that
// records what is pushed to the application.
#pragma once

#include <windows.h>

#include <flutter/binary_messenger.h>
#include <flutter/standard_method_codec.h>
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "host/handoff_record.h"
#include "host/instance_end.h"
#include "host/token_relay.h"
#include "token/token_keeper.h"
#include "window/win32_window.h"
#include "window/window_names.h"

namespace testing_support {

// Records what is pushed to the application. It answers each push as the application's handler
// does (success) at once, unless told to hold the answers, which then wait for Answer().
class RecordingMessenger : public flutter::BinaryMessenger {
 public:
  void Send(const std::string& channel, const uint8_t* message, size_t size,
            flutter::BinaryReply reply) const override {
    auto call = flutter::StandardMethodCodec::GetInstance().DecodeMethodCall(message, size);
    ASSERT_TRUE(call);
    ASSERT_EQ(channel, "kestrela");
    ASSERT_EQ(call->method_name(), "onTokenReceived");
    ASSERT_TRUE(reply) << "a push whose answer nobody reads";
    pushed.push_back(std::get<std::string>(*call->arguments()));
    held.push_back(std::move(reply));
    if (!hold) Answer(true);
  }
  void SetMessageHandler(const std::string&, flutter::BinaryMessageHandler) override {}

  // Answers the oldest push held: handled (success), or empty (nobody handled it).
  void Answer(bool handled) const {
    if (held.empty()) return;
    flutter::BinaryReply reply = std::move(held.front());
    held.pop_front();
    if (handled) {
      const auto envelope = flutter::StandardMethodCodec::GetInstance().EncodeSuccessEnvelope(nullptr);
      reply(envelope->data(), envelope->size());
    } else {
      reply(nullptr, 0);
    }
  }

  bool hold = false;
  mutable std::vector<std::string> pushed;
  mutable std::deque<flutter::BinaryReply> held;
};

constexpr LRESULT kPreviousResult = 0x1234;

struct PreviousCall {
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};
inline std::vector<PreviousCall> g_previous_calls;

// When set, a hand-off record is sent to the window while it is being destroyed, as one from
// another process can arrive while ending the engine takes messages; its answer is kept.
inline const wchar_t* g_link_during_destroy = nullptr;
inline std::optional<LRESULT> g_answer_during_destroy;

// When set, the window's own handling keeps the window on WM_CLOSE, as an application may.
inline bool g_keep_window_on_close = false;

// The window's own handling, behind its message handlers: what reaches it is what they passed on.
class PreviousWindow : public Win32Window {
 protected:
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override {
    if (message == WM_DESTROY && g_link_during_destroy != nullptr) {
      COPYDATASTRUCT record{kTokenHandoffTag, static_cast<DWORD>((wcslen(g_link_during_destroy) + 1) * 2),
                            const_cast<wchar_t*>(g_link_during_destroy)};
      g_answer_during_destroy = SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record));
    }
    if (message == WM_COPYDATA || message >= WM_USER) {
      g_previous_calls.push_back({message, wparam, lparam});
      return kPreviousResult;
    }
    if (message == WM_CLOSE && g_keep_window_on_close) return 0;
    return Win32Window::HandleMessage(window, message, wparam, lparam);
  }
};

inline LRESULT SendRecord(HWND window, const std::wstring& link) {
  COPYDATASTRUCT record{kTokenHandoffTag, static_cast<DWORD>((link.size() + 1) * 2),
                        const_cast<wchar_t*>(link.c_str())};
  return SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record));
}

inline void DispatchQueued() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

class RelayWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_object_.AddMessageHandler(end_);
    window_object_.AddMessageHandler(relay_);
    // Kestrela's class and title, so that a later start in this process finds the window.
    ASSERT_TRUE(window_object_.Open(kWindowTitle, LogicalPoint{0, 0}, LogicalSize{200, 100}));
    window_ = window_object_.NativeHandle();
    ASSERT_NE(window_, nullptr);
    g_previous_calls.clear();
    relay_.Bind(window_);
    end_.Bind(window_);
    relay_.Start(&messenger_);
  }

  void TearDown() override {
    g_keep_window_on_close = false;
    if (window_ != nullptr) DestroyWindow(window_);
    DispatchQueued();
  }

  LRESULT HandOff(const std::wstring& link) { return SendRecord(window_, link); }

  RecordingMessenger messenger_;
  HWND window_ = nullptr;
  TokenKeeper tokens_;
  InstanceEnd end_{tokens_};
  TokenRelay relay_{tokens_, end_};
  PreviousWindow window_object_;  // last: it goes before the handlers it hands its messages to
};

}  // namespace testing_support
