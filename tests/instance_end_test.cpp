// The end of the instance: a close that waits for the tokens taken, the application keeping its
// window, and the end of the loop delivering what is still under way.
#include "host/instance_end.h"

#include <windows.h>

#include <flutter/binary_messenger.h>
#include <flutter/standard_method_codec.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/token_relay.h"
#include "support/recording_window.h"
#include "support/relay_window.h"
#include "support/test_support.h"
#include "token/token_keeper.h"
#include "window/win32_window.h"

using testing_support::DispatchQueued;
using testing_support::g_keep_window_on_close;
using testing_support::SendRecord;

namespace {

class InstanceEndTest : public testing_support::RelayWindowTest {};

// An application may keep its window when asked to close. While the close is under way records are
// refused (the instance may be ending); once it has kept the window, they are taken again. Only the
// relay's own close message, while its close is under way, closes the window.
TEST_F(InstanceEndTest, RecordsAreTakenAgainOnceTheApplicationKeepsItsWindow) {
  g_keep_window_on_close = true;
  SendMessageW(window_, WM_CLOSE, 0, 0);
  EXPECT_EQ(end_.phase(), EndPhase::kClosing);
  EXPECT_EQ(HandOff(L"x?auth_token=during"), FALSE);

  // The close comes back behind what was queued, and the window's own procedure keeps the window.
  DispatchQueued();
  ASSERT_TRUE(IsWindow(window_));
  EXPECT_EQ(end_.phase(), EndPhase::kRunning);
  EXPECT_EQ(HandOff(L"x?auth_token=after"), TRUE);
  EXPECT_EQ(messenger_.pushed, std::vector<std::string>{"after"});

  g_keep_window_on_close = false;
  SendMessageW(window_, RegisterWindowMessageW(InstanceEnd::kCloseMessageName), 0, 0);
  EXPECT_TRUE(IsWindow(window_)) << "the relay's close message, with no close under way";
}

// Once the end has begun for good (the loop has ended), nothing brings records back: not a session's
// end asked about and called off, not a close the application turns down, not the window bound
// again while it stands.
TEST_F(InstanceEndTest, NothingTakesRecordsAgainOnceEnded) {
  const struct {
    const char* name;
    std::function<void(HWND, InstanceEnd&)> act;
  } cases[] = {
      {"a session's end called off",
       [](HWND window, InstanceEnd&) {
         SendMessageW(window, WM_QUERYENDSESSION, 0, 0);
         SendMessageW(window, WM_ENDSESSION, FALSE, 0);
       }},
      {"a close turned down",
       [](HWND window, InstanceEnd&) {
         g_keep_window_on_close = true;
         SendMessageW(window, WM_CLOSE, 0, 0);
         SendMessageW(window, RegisterWindowMessageW(InstanceEnd::kCloseMessageName), 0, 0);
         DispatchQueued();
       }},
      {"bound again", [](HWND window, InstanceEnd& end) { end.Bind(window); }},
  };
  for (const auto& c : cases) {
    if (window_ == nullptr) SetUp();
    end_.AfterLoop();
    c.act(window_, end_);
    EXPECT_EQ(end_.phase(), EndPhase::kEnded) << c.name;
    EXPECT_EQ(HandOff(L"x?auth_token=late"), FALSE) << c.name;
    g_keep_window_on_close = false;
    DestroyWindow(window_);
    window_ = nullptr;
    DispatchQueued();
  }
}

// Tokens reach the application one at a time, in the order taken: the next is pushed once the
// application answered the last. A close waits until every token taken is answered, and then goes
// on; an application that never answers keeps it no longer than the bound.
TEST_F(InstanceEndTest, CloseWaitsUntilEveryTokenTakenIsAnswered) {
  for (const bool answered : {true, false}) {
    if (window_ == nullptr) SetUp();
    messenger_.hold = true;
    messenger_.pushed.clear();
    messenger_.held.clear();
    EXPECT_EQ(HandOff(L"x?auth_token=one"), TRUE);
    EXPECT_EQ(HandOff(L"x?auth_token=two"), TRUE);
    EXPECT_EQ(messenger_.pushed, std::vector<std::string>{"one"});
    EXPECT_EQ(tokens_.current(), "two");

    SendMessageW(window_, WM_CLOSE, 0, 0);
    const ULONGLONG closed_at = GetTickCount64();
    if (answered) {
      messenger_.Answer(true);
      EXPECT_EQ(messenger_.pushed, (std::vector<std::string>{"one", "two"}));
      DispatchQueued();
      EXPECT_TRUE(IsWindow(window_)) << "closed with a token unanswered";
      messenger_.Answer(true);
    }
    EXPECT_TRUE(testing_support::PumpUntil([&] { return !IsWindow(window_); }, 10000)) << answered;
    if (!answered) {
      EXPECT_GE(GetTickCount64() - closed_at, static_cast<ULONGLONG>(InstanceEnd::kEndBound.count()) - 100);
    }
    window_ = nullptr;
  }
}

// The engine, as far as a push is concerned: the push reaches the application as a task posted to
// the thread's queue, where it is answered; the tasks still queued when the engine ends are
// dropped, and their answers never come.
class QueuedEngine : public flutter::BinaryMessenger {
 public:
  QueuedEngine() {
    WNDCLASSW task_class{};
    task_class.lpfnWndProc = TaskProc;
    task_class.hInstance = GetModuleHandleW(nullptr);
    task_class.lpszClassName = kTaskClass;
    RegisterClassW(&task_class);
    tasks_ =
        CreateWindowExW(0, kTaskClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
    SetWindowLongPtrW(tasks_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~QueuedEngine() override {
    DestroyWindow(tasks_);
    UnregisterClassW(kTaskClass, GetModuleHandleW(nullptr));
  }

  void Send(const std::string&, const uint8_t* message, size_t size, flutter::BinaryReply reply) const override {
    auto call = flutter::StandardMethodCodec::GetInstance().DecodeMethodCall(message, size);
    queued_.push_back({std::get<std::string>(*call->arguments()), std::move(reply)});
    if (before_push) before_push();
    PostMessageW(tasks_, WM_APP, 0, 0);
  }
  void SetMessageHandler(const std::string&, flutter::BinaryMessageHandler) override {}

  void End() { ended_ = true; }

  std::function<void()> before_push;
  std::vector<std::string> delivered;

 private:
  struct Push {
    std::string token;
    flutter::BinaryReply reply;
  };
  static constexpr wchar_t kTaskClass[] = L"QueuedEngineTasks";
  static LRESULT CALLBACK TaskProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* engine = reinterpret_cast<QueuedEngine*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message != WM_APP || engine == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    if (engine->ended_ || engine->queued_.empty()) return 0;
    Push push = std::move(engine->queued_.front());
    engine->queued_.erase(engine->queued_.begin());
    engine->delivered.push_back(push.token);
    const auto envelope = flutter::StandardMethodCodec::GetInstance().EncodeSuccessEnvelope(nullptr);
    push.reply(envelope->data(), envelope->size());
    return 0;
  }

  HWND tasks_ = nullptr;
  mutable std::vector<Push> queued_;
  bool ended_ = false;
};

QueuedEngine* g_engine = nullptr;

// An instance's window: closing destroys it, which ends the engine and posts the quit message.
class InstanceWindow : public Win32Window {
 public:
  InstanceWindow() { SetQuitOnDestroy(true); }

 protected:
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override {
    if (message == WM_DESTROY) g_engine->End();
    return Win32Window::HandleMessage(window, message, wparam, lparam);
  }
};

// Another program's close or quit can land between the relay's look at the queue and its push, and
// so be queued ahead of the push. The token still reaches the application before the engine ends:
// a close waits for its answer, and the end of the loop runs the queue until it has come.
TEST(TokenRelayAtTheEnd, CloseOrQuitPostedJustBeforeThePushStillDeliversTheToken) {
  // A close that comes while the end of the loop waits for the answer waits too.
  const struct {
    const char* posted;
    UINT message;
    WPARAM wparam;
    UINT then;
  } cases[] = {{"WM_QUIT", WM_QUIT, 0, 0},
               {"WM_CLOSE", WM_CLOSE, 0, 0},
               {"SC_CLOSE", WM_SYSCOMMAND, SC_CLOSE, 0},
               {"WM_QUIT, then WM_CLOSE", WM_QUIT, 0, WM_CLOSE}};
  for (const auto& c : cases) {
    QueuedEngine engine;
    g_engine = &engine;
    TokenKeeper tokens;
    InstanceEnd end(tokens);
    TokenRelay relay(tokens, end);
    InstanceWindow window_object;
    window_object.AddMessageHandler(end);
    window_object.AddMessageHandler(relay);
    ASSERT_TRUE(window_object.Open(L"instance", LogicalPoint{0, 0}, LogicalSize{200, 100}));
    HWND window = window_object.NativeHandle();
    relay.Bind(window);
    end.Bind(window);
    relay.Start(&engine);
    engine.before_push = [&] {
      PostMessageW(window, c.message, c.wparam, 0);
      if (c.then != 0) PostMessageW(window, c.then, 0, 0);
    };

    EXPECT_EQ(SendRecord(window, L"x?auth_token=last"), TRUE) << c.posted;

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) != 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    end.AfterLoop();
    EXPECT_EQ(engine.delivered, std::vector<std::string>{"last"}) << c.posted;

    // Once the loop has ended, a record is not taken: its sender takes the instance's place.
    if (IsWindow(window)) {
      EXPECT_EQ(SendRecord(window, L"x?auth_token=late"), FALSE) << c.posted;
      DestroyWindow(window);
    }
    DispatchQueued();
  }
  g_engine = nullptr;
}

}  // namespace
