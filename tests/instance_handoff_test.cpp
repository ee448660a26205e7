// The later start's side of the hand-off, in this test program: a window of Kestrela's class and
// title here takes the part of the running instance's, and the program's imports take Windows'
// part where Wine's differs.
#include <windows.h>

#include <flutter/binary_messenger.h>
#include <flutter/standard_method_codec.h>
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "host/handoff_record.h"
#include "host/instance_end.h"
#include "host/instance_handoff.h"
#include "host/token_relay.h"
#include "support/front_calls.h"
#include "support/import_hook.h"
#include "support/recording_window.h"
#include "support/test_support.h"
#include "token/token_keeper.h"
#include "window/window_names.h"

using namespace testing_support;

namespace {

// Records what is pushed to the application, answering each push at once.
class RecordingMessenger : public flutter::BinaryMessenger {
 public:
  void Send(const std::string& channel, const uint8_t* message, size_t size,
            flutter::BinaryReply reply) const override {
    auto call = flutter::StandardMethodCodec::GetInstance().DecodeMethodCall(message, size);
    ASSERT_TRUE(call);
    ASSERT_EQ(channel, "kestrela");
    ASSERT_EQ(call->method_name(), "onTokenReceived");
    pushed.push_back(std::get<std::string>(*call->arguments()));
    const auto envelope = flutter::StandardMethodCodec::GetInstance().EncodeSuccessEnvelope(nullptr);
    if (reply) reply(envelope->data(), envelope->size());
  }
  void SetMessageHandler(const std::string&, flutter::BinaryMessageHandler) override {}

  mutable std::vector<std::string> pushed;
};

// A window of Kestrela's class and title in this program, with the program's relay and end, as the
// running instance has them.
class TokenRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kWindowClassName;
    RegisterClassW(&window_class);
    window_ = CreateWindowExW(0, kWindowClassName, kWindowTitle, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window_, nullptr);
    relay_.Bind(window_);
    end_.Bind(window_);
    relay_.Start(&messenger_);
  }

  void TearDown() override {
    if (window_ != nullptr) DestroyWindow(window_);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    UnregisterClassW(kWindowClassName, GetModuleHandleW(nullptr));
  }

  RecordingMessenger messenger_;
  HWND window_ = nullptr;
  TokenKeeper tokens_;
  TokenRelay relay_{tokens_};
  InstanceEnd end_{relay_};
};

// A later start in this process, finding the fixture's window: the window is allowed to take the
// foreground before the record is sent (on Windows, a process the user did not just start may not
// take it otherwise, and its window only flashes in the taskbar), then brought forward by the relay.
TEST_F(TokenRelayTest, LaterStartAllowsTheInstanceToTakeTheForegroundBeforeSending) {
  const DWORD self = GetCurrentProcessId();
  const std::vector<FrontCall> expected = {{"AllowSetForegroundWindow", nullptr, self},
                                           {"ShowWindow", window_, SW_SHOW},
                                           {"SetForegroundWindow", window_, 0},
                                           {"SetFocus", window_, 0}};
  // With a link, and without one: a start without a link only brings the window forward.
  for (const wchar_t* link : {L"x?auth_token=front", L""}) {
    ShowWindow(window_, SW_HIDE);
    FrontCallRecorder recorder;
    ASSERT_TRUE(recorder.installed());
    EXPECT_EQ(HandOffToRunningInstance(nullptr, link), LaterStartOutcome::kHandedOver);
    EXPECT_EQ(g_front_calls, expected) << testing_support::Utf8(link);
  }
  EXPECT_EQ(messenger_.pushed, std::vector<std::string>{"front"});
}

// What the rights check is told of the window's process, per token; this start's own is of
// medium integrity and user 1000.
struct FakeRights {
  DWORD user_rid;  // the last sub-authority of the user's SID
  DWORD level;     // the integrity level; 0: the token cannot be read
};
FakeRights g_its{};
bool g_own_token = false;
const ImportHook* g_open_token_hook = nullptr;

BOOL WINAPI RecordOpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
  const BOOL opened = g_open_token_hook->original<decltype(&OpenProcessToken)>()(process, access, token);
  g_own_token = process == GetCurrentProcess();
  return opened;
}

BOOL WINAPI ReportRights(HANDLE, TOKEN_INFORMATION_CLASS kind, void* buffer, DWORD size, DWORD* needed) {
  struct Answer {
    union {
      TOKEN_USER user;
      TOKEN_MANDATORY_LABEL label;
    };
    SID sid;  // one sub-authority (the label's level); a user's SID gets a second below
    DWORD more;
  };
  const FakeRights rights = g_own_token ? FakeRights{1000, SECURITY_MANDATORY_MEDIUM_RID} : g_its;
  *needed = sizeof(Answer);
  if (rights.level == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (size < sizeof(Answer)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* answer = static_cast<Answer*>(buffer);
  if (kind == TokenUser) {
    answer->sid = SID{SID_REVISION, 2, SECURITY_NT_AUTHORITY, {SECURITY_NT_NON_UNIQUE}};
    answer->more = rights.user_rid;
    answer->user.User.Sid = &answer->sid;
    answer->user.User.Attributes = 0;
  } else {
    answer->sid = SID{SID_REVISION, 1, SECURITY_MANDATORY_LABEL_AUTHORITY, {rights.level}};
    answer->label.Label.Sid = &answer->sid;
    answer->label.Label.Attributes = SE_GROUP_INTEGRITY;
  }
  return TRUE;
}

// The program file the window's process runs, as told; null: as it is (this program).
const wchar_t* g_its_image = nullptr;
const ImportHook* g_image_hook = nullptr;

BOOL WINAPI ReportImage(HANDLE process, DWORD flags, wchar_t* name, DWORD* size) {
  if (g_its_image == nullptr) {
    return g_image_hook->original<decltype(&QueryFullProcessImageNameW)>()(process, flags, name, size);
  }
  const DWORD length = static_cast<DWORD>(wcslen(g_its_image));
  if (*size <= length) return FALSE;
  wcscpy(name, g_its_image);
  *size = length;
  return TRUE;
}

// A window under Kestrela's class and title is sent the link only when its process is this start's
// user's and of no lower integrity: a program of the same user at low integrity, or another user's
// program, that puts up such a window gets nothing (Windows' filter stops only sends from low to
// high). Rights that cannot be read (access denied) are a process of higher integrity or another
// user's: only one running this very program, Kestrela as administrator, is sent the link. (Told
// through the program's imports: Wine has no integrity levels, and this program is both sides.)
TEST(LaterStartRights, NoRecordToAWindowOfLowerIntegrityOrAnotherUser) {
  const ImportHook open_token("OpenProcessToken", &RecordOpenProcessToken);
  g_open_token_hook = &open_token;
  const ImportHook rights("GetTokenInformation", &ReportRights);
  const ImportHook image("QueryFullProcessImageNameW", &ReportImage);
  g_image_hook = &image;
  ASSERT_TRUE(open_token.installed() && rights.installed());
  EXPECT_TRUE(image.installed());
  constexpr DWORD kMedium = SECURITY_MANDATORY_MEDIUM_RID;
  const struct {
    const char* name;
    FakeRights its;
    const wchar_t* image;
    bool sent;
  } cases[] = {
      {"same user, same level", {1000, kMedium}, nullptr, true},
      {"same user, as administrator", {1000, SECURITY_MANDATORY_HIGH_RID}, nullptr, true},
      {"same user, low integrity", {1000, SECURITY_MANDATORY_LOW_RID}, nullptr, false},
      {"same user, untrusted", {1000, SECURITY_MANDATORY_UNTRUSTED_RID}, nullptr, false},
      {"another user", {1001, kMedium}, nullptr, false},
      {"rights unreadable, this program", {1000, 0}, nullptr, true},
      {"rights unreadable, another program", {1000, 0}, L"C:\\Users\\Public\\kestrela.exe", false},
  };
  for (const auto& c : cases) {
    g_its = c.its;
    g_its_image = c.image;
    RecordingWindow window(kWindowClassName, kWindowTitle);
    ASSERT_NE(window.handle(), nullptr);
    // A short bound: a window that gets nothing is given up on.
    const LaterStartOutcome outcome =
        HandOffToRunningInstance(nullptr, L"kestrela://open?auth_token=rights", GetTickCount64() + 300);
    EXPECT_EQ(outcome, c.sent ? LaterStartOutcome::kHandedOver : LaterStartOutcome::kGaveUp) << c.name;
    EXPECT_EQ(window.records().size(), c.sent ? 1u : 0u) << c.name;
  }
  g_its_image = nullptr;
}

}  // namespace
