// A later start facing an instance whose window's thread is stuck asks its user, in a box, whether
// to end it: real kestrela.exe processes, the box found on the desktop and answered as a user would.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/user_folders.h"
#include "diagnostics/win32_handles.h"
#include "host/hung_instance.h"
#include "host/instance_handoff.h"
#include "host/instance_mutex.h"
#include "support/import_hook.h"
#include "support/kestrela_instance_test.h"
#include "support/recording_window.h"
#include "support/test_support.h"
#include "window/restart_argument.h"
#include "window/window_names.h"

using namespace testing_support;

namespace {

// Longer than any row: the instance stays stuck until it is ended.
const wchar_t kHungForMs[] = L"120000";

// The box (a dialog titled "Kestrela") that the process shows, or null.
HWND BoxOf(DWORD process_id) { return MessageBoxOf(process_id, L"Kestrela"); }

bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class HungInstance : public KestrelaInstanceTest {
 protected:
  void SetUp() override {
    KestrelaInstanceTest::SetUp();
    log_ = KestrelaUserFolder(L"Logs") + L"\\kestrela.log";
    DeleteFileW(log_.c_str());
  }

  std::string Log() const { return ReadFileBytes(log_); }

  // A first start whose window's thread is stuck from its first answer on (for `block_ms`).
  Process& StartHung(const wchar_t* block_ms = kHungForMs) {
    StartFirst(L"", {{L"KESTRELA_APP_BLOCK_MS", block_ms}});
    return processes_.back();
  }

  // Waits for the later start's box (or its end); null when it ended without one.
  HWND WaitForBox(Process& later) {
    HWND box = nullptr;
    WaitUntil([&] { return (box = BoxOf(later.id())) != nullptr || later.Wait(0).has_value(); },
              kHandoffBoundMs + kHandOffBoundMs);
    return box;
  }

  std::wstring log_;
};

// Yes: the stuck instance is ended with its own exit code, and the later start becomes the instance
// with its link, as a first start would; the support log says why, without the link.
TEST_F(HungInstance, YesEndsItAndTheLaterStartOpensTheLink) {
  Process& hung = StartHung();
  const ULONGLONG clicked = GetTickCount64();
  Process& later = Start(L"kestrela://open?auth_token=after_yes");
  HWND box = WaitForBox(later);
  ASSERT_NE(box, nullptr) << "the later start ended with " << later.Wait(0).value_or(12345) << " and no box";
  std::printf("from the click to the box: %llu ms\n", GetTickCount64() - clicked);
  EXPECT_NE(TextsOf(box).find(L"not responding"), std::wstring::npos) << Utf8(TextsOf(box));
  // The box waits for its user, past the start's bound.
  Sleep(1000);
  EXPECT_EQ(BoxOf(later.id()), box);
  EXPECT_FALSE(hung.Wait(0).has_value());

  const size_t frames = Events("frame").size();
  const ULONGLONG yes = GetTickCount64();
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
  EXPECT_EQ(hung.Wait(kHandoffBoundMs), std::optional<DWORD>(kExitCodeEndedAtUserRequest));
  ASSERT_TRUE(WaitForEvents("frame", frames + 1));
  std::printf("from Yes to the new window's first frame: %llu ms\n", GetTickCount64() - yes);
  EXPECT_TRUE(WaitForLastAnswer(Hex("after_yes")));
  EXPECT_FALSE(later.Wait(0).has_value());
  EXPECT_EQ(CountKestrelaWindows(), 1);

  const char* lines[] = {"does not respond; asking the user", "was ended at the user's request",
                         "this start takes its place"};
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const char* line : lines) {
          if (!Holds(Log(), line)) return false;
        }
        return true;
      },
      kStartTimeoutMs))
      << Log();
  EXPECT_FALSE(Holds(Log(), "after_yes")) << Log();
  EXPECT_FALSE(Holds(Log(), "auth_token")) << Log();

  PostMessageW(FindKestrelaWindow(), WM_CLOSE, 0, 0);
  EXPECT_EQ(later.Wait(kStartTimeoutMs), std::optional<DWORD>(0));
}

// No: the later start ends as it did before it asked, 2 with a link, with a line on its standard
// error that does not show the token, and 0 without one (nothing is lost); the stuck instance is
// left as it is.
TEST_F(HungInstance, NoLeavesItRunning) {
  Process& hung = StartHung();
  const struct {
    const wchar_t* arguments;
    DWORD exit_code;
    const char* line;  // on standard error, or null for none
  } rows[] = {{L"kestrela://open?auth_token=secret42", kExitCodeLinkNotHandedOver,
               "Kestrela: the running Kestrela did not answer; the link was not handed over."},
              {L"", 0, nullptr}};
  for (const auto& row : rows) {
    const std::wstring errors = TempFilePath(L"ker");
    processes_.push_back(Process::Start(BundleDirectory() + L"\\kestrela.exe", row.arguments,
                                        {{L"KESTRELA_TRACE", trace_path_}}, errors));
    Process& later = processes_.back();
    HWND box = WaitForBox(later);
    ASSERT_NE(box, nullptr) << Utf8(row.arguments) << ": ended with " << later.Wait(0).value_or(12345);
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0);
    EXPECT_EQ(later.Wait(kHandoffBoundMs), std::optional<DWORD>(row.exit_code)) << Utf8(row.arguments);
    const std::string written = ReadFileBytes(errors);
    EXPECT_EQ(written, row.line != nullptr ? std::string(row.line) + "\r\n" : std::string()) << written;
    EXPECT_FALSE(Holds(written, "secret42"));
    DeleteFileW(errors.c_str());
    EXPECT_FALSE(hung.Wait(0).has_value());
    EXPECT_NE(FindKestrelaWindow(), nullptr);
  }
  EXPECT_TRUE(Holds(Log(), "the user left the running instance as it is")) << Log();
  EXPECT_FALSE(Holds(Log(), "ended at the user's request")) << Log();
}

// A window that turns up late and never answers: the later start's last send is cut to the time
// left, so the box comes up at the end of the start's bound rather than a whole send timeout after
// it.
TEST_F(HungInstance, TheBoxComesAtTheBoundEvenWhenTheWindowTurnsUpLateAndHangs) {
  const UniqueHandle mutex(CreateMutexW(nullptr, TRUE, kInstanceMutexName));
  ASSERT_TRUE(mutex);
  const UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const ULONGLONG started = GetTickCount64();
  Process& later = Start(L"kestrela://open?auth_token=late");
  std::thread hung([&] {
    Sleep(kHandOffBoundMs - 2000);
    RecordingWindow instance(kWindowClassName, kWindowTitle);
    // This thread takes no message until released: a hung instance.
    WaitForSingleObject(release.get(), kHandoffBoundMs + kHandoffBoundMs);
  });
  HWND box = WaitForBox(later);
  const ULONGLONG took = GetTickCount64() - started;
  if (box != nullptr) PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0);
  const std::optional<DWORD> code = later.Wait(kHandoffBoundMs);
  SetEvent(release.get());
  hung.join();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(code, static_cast<DWORD>(kExitCodeLinkNotHandedOver));
  // Not a measure of speed: a send of its own full timeout would bring it past kHandOffBoundMs + 8 s.
  EXPECT_LT(took, kHandOffBoundMs + 4000u);
  std::printf("the box came %llu ms after the start\n", took);
}

// No box where no user's click is waiting on a stuck window: an instance that answers late but
// within the bound takes the link; a start the system or the installer made again (the restart's
// marker, no link) ends as a start without a link does, and leaves the instance alone.
TEST_F(HungInstance, NoBoxForALateAnswerOrARestart) {
  const struct {
    const wchar_t* block_ms;
    std::wstring arguments;
    const char* token;  // taken by the instance, or null
  } rows[] = {{L"3000", L"kestrela://open?auth_token=late_answer", "late_answer"},
              {kHungForMs, kRestartArgument, nullptr}};
  for (const auto& row : rows) {
    Process& instance = StartHung(row.block_ms);
    Process& later = Start(row.arguments);
    EXPECT_EQ(WaitForBox(later), nullptr) << Utf8(row.arguments);
    EXPECT_EQ(later.Wait(kHandoffBoundMs), std::optional<DWORD>(0)) << Utf8(row.arguments);
    if (row.token != nullptr) {
      EXPECT_TRUE(WaitForLastAnswer(Hex(row.token))) << row.token;
    }
    EXPECT_FALSE(instance.Wait(0).has_value());
    instance.Kill();
    ASSERT_TRUE(WaitForNoKestrelaWindow());
  }
}

// What the rights check is told, per token: this start's own and the stuck instance's.
struct FakeRights {
  DWORD user_rid;  // the last sub-authority of the user's SID
  DWORD level;     // the integrity level; 0: the token cannot be read
};
FakeRights g_own{}, g_its{};
// Whether the token opened last is this start's own (the check opens, reads and closes one at a
// time, and a handle value closed is given out again).
bool g_own_token = false;
std::vector<std::wstring> g_boxes;
std::vector<UINT> g_terminated;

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
  const FakeRights& rights = g_own_token ? g_own : g_its;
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

int WINAPI AnswerBox(HWND, const wchar_t* text, const wchar_t*, UINT) {
  g_boxes.push_back(text);
  return g_boxes.size() == 1 ? IDYES : IDOK;
}

// Never this test program: the end is recorded and refused.
BOOL WINAPI RecordTerminate(HANDLE, UINT code) {
  g_terminated.push_back(code);
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

// Yes ends only a Kestrela of the same user with no more rights than the start; otherwise, or when
// that cannot be told, a second box says why and nothing is ended. (Told to the check through its
// imports: this program is both the start and the instance here.)
TEST(HungInstanceRights, OnlyTheSameUsersWithNoMoreRightsIsEnded) {
  const ImportHook open_token("OpenProcessToken", &RecordOpenProcessToken);
  g_open_token_hook = &open_token;
  const ImportHook rights("GetTokenInformation", &ReportRights);
  const ImportHook box("MessageBoxW", &AnswerBox);
  const ImportHook terminate("TerminateProcess", &RecordTerminate);
  ASSERT_TRUE(open_token.installed() && rights.installed() && box.installed() && terminate.installed());
  HWND window = CreateWindowExW(0, L"STATIC", L"instance", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(window, nullptr);
  constexpr DWORD kMedium = SECURITY_MANDATORY_MEDIUM_RID;
  const struct {
    const char* name;
    FakeRights own, its;
    bool ended;
    const wchar_t* why;  // in the second box
  } cases[] = {
      {"same user, same level", {1000, kMedium}, {1000, kMedium}, true, L"could not be ended (error 5)"},
      {"same user, lower level", {1000, kMedium}, {1000, SECURITY_MANDATORY_LOW_RID}, true, L"could not be ended"},
      {"as administrator", {1000, kMedium}, {1000, SECURITY_MANDATORY_HIGH_RID}, false, L"more rights"},
      {"another user", {1000, kMedium}, {1001, kMedium}, false, L"another user"},
      {"its rights unreadable", {1000, kMedium}, {1000, 0}, false, L"could not be read (error 5)"},
      {"own rights unreadable", {1000, 0}, {1000, kMedium}, false, L"could not be read"},
  };
  for (const auto& c : cases) {
    g_own = c.own;
    g_its = c.its;
    g_own_token = false;
    g_boxes.clear();
    g_terminated.clear();
    EXPECT_EQ(AskToEndHungInstance(nullptr, L"kestrela://open?auth_token=rights", window),
              LaterStartOutcome::kCouldNotEnd)
        << c.name;
    EXPECT_EQ(g_terminated, c.ended ? std::vector<UINT>{kExitCodeEndedAtUserRequest} : std::vector<UINT>{}) << c.name;
    ASSERT_EQ(g_boxes.size(), 2u) << c.name;
    EXPECT_NE(g_boxes[1].find(c.why), std::wstring::npos) << c.name << ": " << Utf8(g_boxes[1]);
  }
  DestroyWindow(window);
}

}  // namespace
