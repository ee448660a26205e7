// The token channel through the stand-in engine and messenger: the application stand-in calls it as
// the application would, and the trace shows what it was answered. The engine is as unkind as a
// production one (its application runs on a thread of its own, listens late, and what it has not
// handled goes with the engine); the token delivery gets every token through all the same.
#include <windows.h>

#include <flutter/flutter_view_controller.h>
#include <flutter/standard_method_codec.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/bundle_engine.h"
#include "support/kestrela_process.h"
#include "support/test_support.h"
#include "token/token_channel.h"
#include "token/token_delivery.h"
#include "token/token_keeper.h"

using testing_support::BundleEngineProperties;
using testing_support::EventsNamed;
using testing_support::Hex;
using testing_support::ReadTrace;
using testing_support::TempFilePath;
using testing_support::TraceEvent;

namespace {

class TokenChannelThroughEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    trace_path_ = TempFilePath(L"ktc");
    SetEnvironmentVariableW(L"KESTRELA_TRACE", trace_path_.c_str());
  }

  void TearDown() override {
    controller_.reset();
    SetEnvironmentVariableW(L"KESTRELA_TRACE", nullptr);
    for (const wchar_t* name : {L"KESTRELA_APP_CALLS", L"KESTRELA_APP_LISTEN_AFTER_MS", L"KESTRELA_APP_BUSY_MS"}) {
      SetEnvironmentVariableW(name, nullptr);
    }
    DeleteFileW(trace_path_.c_str());
  }

  // Starts the engine and the application; the application calls getInitialToken at once, and
  // then each method named in `calls`.
  void StartApplication(const wchar_t* calls = nullptr) {
    SetEnvironmentVariableW(L"KESTRELA_APP_CALLS", calls);
    const FlutterDesktopEngineProperties properties = BundleEngineProperties();
    controller_ = std::make_unique<flutter::FlutterViewController>(100, 100, properties);
    ASSERT_NE(controller_->view(), nullptr);
  }

  // Runs the message loop until the trace holds `count` events of a kind, or the time is up.
  std::vector<TraceEvent> PumpUntil(const std::string& name, size_t count, DWORD timeout_ms = 10000) {
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    std::vector<TraceEvent> events;
    while ((events = EventsNamed(ReadTrace(trace_path_), name)).size() < count && GetTickCount64() < deadline) {
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
      Sleep(5);
    }
    return events;
  }

  flutter::BinaryMessenger* messenger() { return controller_->engine()->messenger(); }

  // The trace's events of these kinds, in the order they happened.
  std::vector<std::string> Sequence(const std::vector<std::string>& kinds) {
    std::vector<std::string> sequence;
    for (const TraceEvent& event : ReadTrace(trace_path_)) {
      for (const std::string& kind : kinds) {
        if (event.at("event") != kind) continue;
        sequence.push_back(kind == "to_app" ? "to_app:" + event.at("args_hex") : kind);
      }
    }
    return sequence;
  }

  // Sends a string on "kestrela" as the host does, without the method codec; the answer's size is
  // kept once it comes, in `answers`.
  void SendRaw(const std::string& method, const std::string& argument) {
    const flutter::MethodCall<flutter::EncodableValue> call(method,
                                                            std::make_unique<flutter::EncodableValue>(argument));
    const auto message = flutter::StandardMethodCodec::GetInstance().EncodeMethodCall(call);
    const size_t index = answers_.size();
    answers_.push_back(std::nullopt);
    messenger()->Send("kestrela", message->data(), message->size(),
                      [this, index](const uint8_t*, size_t size) { answers_[index] = size; });
  }

  std::wstring trace_path_;
  std::unique_ptr<flutter::FlutterViewController> controller_;
  std::vector<std::optional<size_t>> answers_;
};

TEST_F(TokenChannelThroughEngine, AnswersOnlyGetInitialTokenWhateverItsArguments) {
  StartApplication(L"getinitialtoken|getInitialToken |getInitialToken|onTokenReceived");
  TokenKeeper tokens;
  tokens.Take(std::string("a\0b", 3));
  tokens.ServeTokenChannel(messenger(), [](std::chrono::milliseconds) {});

  const std::vector<TraceEvent> replies = PumpUntil("reply", 5);
  ASSERT_EQ(replies.size(), 5u);
  const struct {
    const char* method;
    const char* status;
    std::string value_hex;
  } expected[] = {
      {"getInitialToken", "success", Hex(std::string("a\0b", 3))},  // zero byte, full length
      {"getinitialtoken", "not_implemented", ""},
      {"getInitialToken ", "not_implemented", ""},
      {"getInitialToken", "success", Hex(std::string("a\0b", 3))},  // with a map as arguments
      {"onTokenReceived", "not_implemented", ""},
  };
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].at("method"), expected[i].method) << i;
    EXPECT_EQ(replies[i].at("status"), expected[i].status) << i;
    EXPECT_EQ(replies[i].at("value_hex"), expected[i].value_hex) << i;
  }
}

// Until the application listens, one message per channel waits: a newer one drops the older, whose
// sender hears that nobody handled it. Once it listens, the one that waited reaches its handler.
TEST_F(TokenChannelThroughEngine, BeforeTheApplicationListensOneMessageWaitsAndANewerDropsTheOlder) {
  SetEnvironmentVariableW(L"KESTRELA_APP_LISTEN_AFTER_MS", L"700");
  StartApplication();
  SendRaw("onTokenReceived", "older");
  SendRaw("onTokenReceived", "newer");
  ASSERT_EQ(PumpUntil("to_app", 1).size(), 1u);
  PumpUntil("reply", 2);
  EXPECT_EQ(Sequence({"dropped", "app_listening", "to_app"}),
            (std::vector<std::string>{"dropped", "app_listening", "to_app:" + Hex("newer")}));
  EXPECT_EQ(EventsNamed(ReadTrace(trace_path_), "dropped").at(0).at("reason"), "buffer_full");
  ASSERT_EQ(answers_.size(), 2u);
  EXPECT_EQ(answers_[0], 0u);  // empty: not handled
  ASSERT_TRUE(answers_[1].has_value());
  EXPECT_GT(*answers_[1], 0u);  // the handler's success
}

// Destroying the engine drops what the application has not handled; those answers never come.
TEST_F(TokenChannelThroughEngine, WhatTheApplicationHasNotHandledGoesWithTheEngine) {
  SetEnvironmentVariableW(L"KESTRELA_APP_LISTEN_AFTER_MS", L"never");
  StartApplication();
  SendRaw("onTokenReceived", "lost");
  PumpUntil("reply", 1);
  controller_.reset();
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  const std::vector<TraceEvent> dropped = EventsNamed(ReadTrace(trace_path_), "dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].at("channel"), "kestrela");
  EXPECT_EQ(dropped[0].at("reason"), "engine_destroyed");
  EXPECT_EQ(dropped[0].count("args_hex"), 0u);
  EXPECT_TRUE(EventsNamed(ReadTrace(trace_path_), "to_app").empty());
  EXPECT_EQ(answers_.at(0), std::nullopt);
}

// Busy on its own thread, the application handles the host's message only afterwards, while the
// window's thread runs on.
TEST_F(TokenChannelThroughEngine, ABusyApplicationHandlesMessagesOnlyOnceItIsIdleAgain) {
  SetEnvironmentVariableW(L"KESTRELA_APP_LISTEN_AFTER_MS", L"0");
  SetEnvironmentVariableW(L"KESTRELA_APP_BUSY_MS", L"1500");
  StartApplication();
  ASSERT_EQ(PumpUntil("app_busy", 1).size(), 1u);
  SendRaw("onTokenReceived", "waited");
  ASSERT_EQ(PumpUntil("to_app", 1).size(), 1u);
  EXPECT_EQ(Sequence({"app_busy", "app_idle", "to_app"}),
            (std::vector<std::string>{"app_busy", "app_idle", "to_app:" + Hex("waited")}));
}

// Tokens taken before the application listens all reach its handler, once each and in order: one
// push is outstanding at a time, so none waits where a newer one could drop it. getInitialToken
// answers the newest all along.
TEST_F(TokenChannelThroughEngine, DeliveryGetsEveryTokenToALateListenerOnceAndInOrder) {
  SetEnvironmentVariableW(L"KESTRELA_APP_LISTEN_AFTER_MS", L"700");
  StartApplication();
  std::vector<std::chrono::milliseconds> retries;
  TokenKeeper delivery;
  delivery.ServeTokenChannel(messenger(), [&](std::chrono::milliseconds delay) { retries.push_back(delay); });
  for (const char* token : {"one", "two", "three"}) delivery.Take(token);
  EXPECT_EQ(delivery.current(), "three");
  EXPECT_FALSE(delivery.Settled());
  ASSERT_EQ(PumpUntil("to_app", 3).size(), 3u);
  testing_support::WaitUntil(
      [&] {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        return delivery.Settled();
      },
      5000);
  EXPECT_TRUE(delivery.Settled());
  EXPECT_EQ(Sequence({"app_listening", "to_app", "dropped"}),
            (std::vector<std::string>{"app_listening", "to_app:" + Hex("one"), "to_app:" + Hex("two"),
                                      "to_app:" + Hex("three")}));
  EXPECT_TRUE(retries.empty());
}

// A delivery on `messenger` that notes each pause it asks for, in milliseconds.
TokenDelivery DeliveryOver(flutter::BinaryMessenger* messenger, std::vector<long long>* pauses) {
  return TokenDelivery(
      std::make_unique<TokenChannel>(messenger, "kestrela", &flutter::StandardMethodCodec::GetInstance()),
      [pauses](std::chrono::milliseconds delay) { pauses->push_back(delay.count()); });
}

// A messenger whose every push comes back empty, as from an application without a handler for it.
struct EmptyAnswers : flutter::BinaryMessenger {
  void Send(const std::string&, const uint8_t* message, size_t size, flutter::BinaryReply reply) const override {
    auto call = flutter::StandardMethodCodec::GetInstance().DecodeMethodCall(message, size);
    pushed.push_back(std::get<std::string>(*call->arguments()));
    reply(nullptr, 0);
  }
  void SetMessageHandler(const std::string&, flutter::BinaryMessageHandler) override {}
  mutable std::vector<std::string> pushed;
};

// A push that comes back unhandled (an application without a handler for it) is pushed again after
// a pause that grows, a few times, and then left to getInitialToken; the next token goes on.
TEST(TokenDeliveryRetries, UnhandledPushesAreTriedAFewTimesWithGrowingPausesThenLeft) {
  EmptyAnswers messenger;
  std::vector<long long> pauses;
  TokenDelivery delivery = DeliveryOver(&messenger, &pauses);
  delivery.Take("first");
  delivery.Take("second");
  while (!delivery.Settled() && messenger.pushed.size() < 50) delivery.Retry();
  EXPECT_TRUE(delivery.Settled());
  EXPECT_EQ(messenger.pushed, (std::vector<std::string>{"first", "first", "first", "first", "first", "first", "second",
                                                        "second", "second", "second", "second", "second"}));
  // Between the two tokens, one pause of the first length.
  EXPECT_EQ(pauses, (std::vector<long long>{100, 200, 400, 800, 1600, 100, 100, 200, 400, 800, 1600}));
}

// An application whose handler is not ready yet answers every push empty. The tokens of a burst of
// later starts, taken during a pause, wait for it: they must not spend the front token's tries, or
// it would be given up within a fraction of a second rather than after its growing pauses.
TEST(TokenDeliveryRetries, TokensTakenDuringAPauseWaitForIt) {
  EmptyAnswers messenger;
  std::vector<long long> pauses;
  TokenDelivery delivery = DeliveryOver(&messenger, &pauses);
  delivery.Take("first");
  for (const char* token : {"second", "third", "fourth", "fifth", "sixth", "seventh"}) delivery.Take(token);
  EXPECT_EQ(messenger.pushed, std::vector<std::string>{"first"});
  EXPECT_EQ(pauses, std::vector<long long>{100});
  delivery.Retry();
  EXPECT_EQ(messenger.pushed, (std::vector<std::string>{"first", "first"}));
  EXPECT_EQ(pauses, (std::vector<long long>{100, 200}));
}

// An engine may let a reply go without calling it (it refused the message, say): the push then
// counts as undelivered and is tried again after a pause, rather than blocking every later token.
TEST(TokenDeliveryRetries, APushWhoseReplyIsLetGoIsTriedAgain) {
  struct LetGo : flutter::BinaryMessenger {
    void Send(const std::string&, const uint8_t*, size_t, flutter::BinaryReply) const override { ++sends; }
    void SetMessageHandler(const std::string&, flutter::BinaryMessageHandler) override {}
    mutable int sends = 0;
  } messenger;
  std::vector<long long> pauses;
  TokenDelivery delivery = DeliveryOver(&messenger, &pauses);
  delivery.Take("first");
  EXPECT_EQ(messenger.sends, 1);
  EXPECT_EQ(pauses, std::vector<long long>{100});
  delivery.Retry();
  EXPECT_EQ(messenger.sends, 2);
  EXPECT_FALSE(delivery.Settled());
}

}  // namespace
