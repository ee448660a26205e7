// The token channel through the stand-in engine and messenger: the application stand-in calls it as
// the application would, and the trace shows what it was answered.
#include <windows.h>

#include <flutter/flutter_view_controller.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/bundle_engine.h"
#include "support/kestrela_process.h"
#include "support/test_support.h"
#include "token/token_channel.h"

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
    g_auth_token.reset();
  }

  void TearDown() override {
    controller_.reset();
    SetEnvironmentVariableW(L"KESTRELA_TRACE", nullptr);
    SetEnvironmentVariableW(L"KESTRELA_APP_CALLS", nullptr);
    DeleteFileW(trace_path_.c_str());
    g_auth_token.reset();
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

  std::wstring trace_path_;
  std::unique_ptr<flutter::FlutterViewController> controller_;
};

TEST_F(TokenChannelThroughEngine, AnswersOnlyGetInitialTokenWhateverItsArguments) {
  g_auth_token = std::string("a\0b", 3);
  StartApplication(L"getinitialtoken|getInitialToken |getInitialToken|onTokenReceived");
  // The object goes at once, as the window's short-lived one does; its handler stays.
  OpenTokenChannel(messenger()).reset();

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

TEST_F(TokenChannelThroughEngine, WithoutATokenTheAnswerIsTheEmptyStringAndNothingIsPushed) {
  StartApplication();
  const std::unique_ptr<TokenChannel> channel = OpenTokenChannel(messenger());
  PushCurrentToken(*channel);
  const std::vector<TraceEvent> replies = PumpUntil("reply", 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("status"), "success");
  EXPECT_EQ(replies[0].at("value_hex"), "");
  EXPECT_TRUE(PumpUntil("to_app", 1, 300).empty());

  // Once a token is held, a push carries it, and the application's next question gets it.
  g_auth_token = "t0k";
  PushCurrentToken(*channel);
  const std::vector<TraceEvent> pushes = PumpUntil("to_app", 1);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].at("method"), "onTokenReceived");
  EXPECT_EQ(pushes[0].at("args_hex"), Hex("t0k"));
  EXPECT_EQ(PumpUntil("reply", 2).back().at("value_hex"), Hex("t0k"));
}

}  // namespace
