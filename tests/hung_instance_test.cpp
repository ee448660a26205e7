// A later start facing an instance whose window's thread is stuck asks its user, in a box, whether
// to end it: real kestrela.exe processes, the box found on the desktop and answered as a user would.
#include <windows.h>

#include <flutter/binary_messenger.h>
#include <flutter/standard_method_codec.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/user_folders.h"
#include "diagnostics/win32_handles.h"
#include "host/hung_instance.h"
#include "host/instance_end.h"
#include "host/instance_handoff.h"
#include "host/instance_mutex.h"
#include "host/token_relay.h"
#include "support/fake_rights.h"
#include "support/import_hook.h"
#include "support/kestrela_instance_test.h"
#include "support/recording_window.h"
#include "support/test_support.h"
#include "token/token_keeper.h"
#include "window/restart_argument.h"
#include "window/win32_window.h"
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

// The application's side of the stand-in's channel: every push answered at once, each token and
// the moment it came recorded.
class PushRecorder : public flutter::BinaryMessenger {
 public:
  void Send(const std::string&, const uint8_t* message, size_t size, flutter::BinaryReply reply) const override {
    auto call = flutter::StandardMethodCodec::GetInstance().DecodeMethodCall(message, size);
    if (call && call->method_name() == "onTokenReceived") {
      const std::lock_guard<std::mutex> lock(mutex_);
      pushed_.push_back(std::get<std::string>(*call->arguments()));
      if (first_at_ == 0) first_at_ = GetTickCount64();
    }
    const auto envelope = flutter::StandardMethodCodec::GetInstance().EncodeSuccessEnvelope(nullptr);
    if (reply) reply(envelope->data(), envelope->size());
  }
  void SetMessageHandler(const std::string&, flutter::BinaryMessageHandler) override {}

  std::vector<std::string> pushed() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return pushed_;
  }
  ULONGLONG first_at() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return first_at_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> pushed_;
  mutable ULONGLONG first_at_ = 0;
};

// A running instance as the later start meets it, in this test program: a window of Kestrela's
// class and title on a thread of its own, with the program's relay taking records, whose thread
// takes no message for a while when told (an engine or an application holding the window's thread).
class StallingInstance {
 public:
  StallingInstance() : thread_([this] { Run(); }) { WaitForSingleObject(up_.get(), INFINITE); }
  ~StallingInstance() {
    SetEvent(quit_.get());
    thread_.join();
  }
  StallingInstance(const StallingInstance&) = delete;
  StallingInstance& operator=(const StallingInstance&) = delete;

  // Its thread stops taking messages now, for `ms`; returns once it has stopped.
  void Stall(DWORD ms) {
    stall_ms_ = ms;
    SetEvent(stall_.get());
    WaitForSingleObject(stalled_.get(), INFINITE);
  }
  ULONGLONG stalled_at() const { return stalled_at_; }
  // When its thread took messages again, or 0.
  ULONGLONG recovered_at() const { return recovered_at_; }
  HWND window() const { return window_; }
  const PushRecorder& application() const { return application_; }

 private:
  void Run() {
    TokenKeeper tokens;
    {
      InstanceEnd end(tokens);
      TokenRelay relay(tokens, end);
      Win32Window window_object;  // last: it goes before the handlers it hands its messages to
      window_object.AddMessageHandler(end);
      window_object.AddMessageHandler(relay);
      if (!window_object.Open(kWindowTitle, LogicalPoint{0, 0}, LogicalSize{300, 200})) {
        SetEvent(up_.get());  // with no window: the test finds none
        return;
      }
      window_ = window_object.NativeHandle();
      relay.Bind(window_);
      end.Bind(window_);
      relay.Start(&application_);
      ShowWindow(window_, SW_SHOW);
      SetEvent(up_.get());
      const HANDLE waits[] = {quit_.get(), stall_.get()};
      for (;;) {
        const DWORD woken = MsgWaitForMultipleObjects(2, waits, FALSE, INFINITE, QS_ALLINPUT);
        if (woken == WAIT_OBJECT_0) break;
        if (woken == WAIT_OBJECT_0 + 1) {
          stalled_at_ = GetTickCount64();
          SetEvent(stalled_.get());
          // The stall itself: this thread takes nothing for the given time.
          Sleep(stall_ms_);
          recovered_at_ = GetTickCount64();
        }
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
      }
      DestroyWindow(window_);
    }
  }

  UniqueHandle up_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  UniqueHandle quit_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  UniqueHandle stall_{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  UniqueHandle stalled_{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  PushRecorder application_;
  std::atomic<DWORD> stall_ms_{0};
  std::atomic<ULONGLONG> stalled_at_{0};
  std::atomic<ULONGLONG> recovered_at_{0};
  std::atomic<HWND> window_{nullptr};
  std::thread thread_;
};

using HungPause = KestrelaInstanceTest;

// A pause that Windows calls hung loses no link: a later start facing a window that stalls waits
// for it to answer and sends again (the relay takes its record once), and a box that came for a
// window that then answers closes itself; Yes pressed after that ends nothing. Each row: how long
// the instance's thread stalls, and when into the stall the later start begins (the real program);
// Yes is pressed a second after the window answers again, if a box is still up then.
TEST_F(HungPause, ALinkIsNeverLostToAPauseWindowsCallsHung) {
  const struct {
    DWORD stall_ms;
    DWORD later_at_ms;
    bool box_allowed;  // the window truly did not answer for the start's whole bound
  } rows[] = {{7000, 5500, false}, {6500, 5500, false}, {7000, 2000, false}, {12000, 1000, true}};
  for (const auto& row : rows) {
    const std::string name =
        std::to_string(row.stall_ms) + " ms stall, start " + std::to_string(row.later_at_ms) + " ms in";
    const UniqueHandle mutex(CreateMutexW(nullptr, TRUE, kInstanceMutexName));
    ASSERT_TRUE(mutex);
    StallingInstance instance;
    instance.Stall(row.stall_ms);
    // The moment the later start begins is part of the scene; what it does is waited for below.
    const ULONGLONG into = GetTickCount64() - instance.stalled_at();
    if (into < row.later_at_ms) Sleep(static_cast<DWORD>(row.later_at_ms - into));
    const ULONGLONG begun = GetTickCount64();
    Process& later = Start(L"kestrela://open?auth_token=paused");
    ULONGLONG box_at = 0, box_gone_at = 0, yes_at = 0;
    std::optional<DWORD> code;
    ASSERT_TRUE(WaitUntil(
        [&] {
          if ((code = later.Wait(0)).has_value()) return true;
          HWND box = BoxOf(later.id());
          const ULONGLONG now = GetTickCount64();
          if (box != nullptr && box_at == 0) box_at = now;
          if (box == nullptr && box_at != 0 && box_gone_at == 0) box_gone_at = now;
          if (box != nullptr && yes_at == 0 && instance.recovered_at() != 0 && now >= instance.recovered_at() + 1000) {
            yes_at = now;
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
          }
          return false;
        },
        kHandoffBoundMs + kStillStartingBoundMs))
        << name;
    const auto since = [&](ULONGLONG at) { return at == 0 ? -1 : static_cast<long long>(at - begun); };
    std::printf(
        "%s: began %llu ms into the stall; answered again at %lld ms, box at %lld ms, box gone at %lld ms, "
        "Yes at %lld ms, delivered at %lld ms, exit %lu at %llu ms\n",
        name.c_str(), static_cast<unsigned long long>(begun - instance.stalled_at()), since(instance.recovered_at()),
        since(box_at), since(box_gone_at), since(yes_at), since(instance.application().first_at()),
        static_cast<unsigned long>(code.value_or(12345)), static_cast<unsigned long long>(GetTickCount64() - begun));
    EXPECT_EQ(code, std::optional<DWORD>(0)) << name;
    EXPECT_EQ(instance.application().pushed(), std::vector<std::string>{"paused"}) << name;
    if (!row.box_allowed) {
      EXPECT_EQ(box_at, 0u) << name;
    }
    // Yes, if pressed at all, came after the window answered: nothing was ended (this program runs).
    EXPECT_NE(IsWindow(instance.window()), FALSE) << name;
  }
}

// An instance still starting (a slow plugin on a cold machine: its window made, hidden, its thread
// registering plugins for seconds) is not hung: a later start shows no box, waits for it, and hands
// the link over once it is up.
TEST_F(HungInstance, AnInstanceStillStartingIsWaitedForWithoutABox) {
  // Each of the nine stand-in plugins takes this long to register: about 12 s in all.
  Process& first = Start(L"", {{L"KESTRELA_PLUGIN_REGISTER_MS", L"1400"}});
  HWND window = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        window = FindKestrelaWindow();
        DWORD owner = 0;
        if (window != nullptr) GetWindowThreadProcessId(window, &owner);
        return owner == first.id();
      },
      kStartTimeoutMs));
  const ULONGLONG created = GetTickCount64();
  Sleep(500);  // the scene: the later start begins half a second after the window was made
  const ULONGLONG begun = GetTickCount64();
  Process& later = Start(L"kestrela://open?auth_token=while_starting");
  ULONGLONG box_at = 0;
  std::optional<DWORD> code;
  ASSERT_TRUE(WaitUntil(
      [&] {
        if ((code = later.Wait(0)).has_value()) return true;
        if (HWND box = BoxOf(later.id())) {
          if (box_at == 0) box_at = GetTickCount64();
          PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0);
        }
        return false;
      },
      kHandoffBoundMs + kStillStartingBoundMs));
  const ULONGLONG ended = GetTickCount64();
  std::printf(
      "still starting: the later start began %llu ms after the window was made; box at %lld ms; exit %lu "
      "at %llu ms\n",
      begun - created, box_at == 0 ? -1LL : static_cast<long long>(box_at - begun),
      static_cast<unsigned long>(code.value_or(12345)), ended - begun);
  EXPECT_EQ(box_at, 0u);
  EXPECT_EQ(code, std::optional<DWORD>(0));
  EXPECT_TRUE(WaitForLastAnswer(Hex("while_starting")));
  const std::vector<std::string> pushed = PushedTokens();
  EXPECT_EQ(std::count(pushed.begin(), pushed.end(), Hex("while_starting")), 1);
  EXPECT_FALSE(first.Wait(0).has_value());
}

// A window whose thread is stuck, in this program, for the checks that run in it.
class StuckWindow {
 public:
  StuckWindow()
      : thread_([this] {
          window_ = CreateWindowExW(0, L"STATIC", L"instance", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
          SetEvent(made_.get());
          // Stuck: no message is taken until released.
          WaitForSingleObject(release_.get(), INFINITE);
          const HANDLE quit = quit_.get();
          do {
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
          } while (MsgWaitForMultipleObjects(1, &quit, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0);
          DestroyWindow(window_);
        }) {
    WaitForSingleObject(made_.get(), INFINITE);
  }
  ~StuckWindow() {
    SetEvent(release_.get());
    SetEvent(quit_.get());
    thread_.join();
  }
  StuckWindow(const StuckWindow&) = delete;
  StuckWindow& operator=(const StuckWindow&) = delete;

  HWND handle() const { return window_; }
  // Its thread takes messages again, and answers from now on.
  void Release() { SetEvent(release_.get()); }

 private:
  UniqueHandle made_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  UniqueHandle release_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  UniqueHandle quit_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<HWND> window_{nullptr};
  std::thread thread_;
};

struct BoxCall {
  std::wstring text;
  UINT flags;
};
std::vector<BoxCall> g_box_calls;
// What the box answers; with a window to release as the user answers Yes.
int g_box_answer = IDNO;
StuckWindow* g_released_on_answer = nullptr;
std::vector<UINT> g_ended;

int WINAPI RecordBox(HWND, const wchar_t* text, const wchar_t*, UINT flags) {
  g_box_calls.push_back({text, flags});
  if (g_released_on_answer != nullptr) {
    g_released_on_answer->Release();
    // The window answers by the time the start looks again.
    DWORD_PTR result = 0;
    SendMessageTimeoutW(g_released_on_answer->handle(), WM_NULL, 0, 0, SMTO_NORMAL, kStartTimeoutMs, &result);
  }
  return g_box_answer;
}

BOOL WINAPI RecordEnd(HANDLE, UINT code) {
  g_ended.push_back(code);
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

// The box asks about a window that truly does not answer, looked at again just before it and after
// Yes: topmost and brought to the foreground, so that a user who clicked elsewhere during the wait
// still sees it; a window that answers gets no box, and one that answers by the time Yes is pressed
// is not ended. (Told through the program's imports: Windows' foreground rules are not Wine's.)
TEST(HungInstanceBox, AsksOnlyAboutAWindowThatDoesNotAnswerAndIsSeen) {
  const ImportHook box("MessageBoxW", &RecordBox);
  const ImportHook end("TerminateProcess", &RecordEnd);
  ASSERT_TRUE(box.installed() && end.installed());
  const struct {
    const char* name;
    bool stuck;
    int answer;
    bool release_on_answer;
    size_t boxes;
    LaterStartOutcome outcome;
    bool ended;
  } cases[] = {
      {"stuck, No", true, IDNO, false, 1, LaterStartOutcome::kLeftRunning, false},
      {"stuck, Yes", true, IDYES, false, 2, LaterStartOutcome::kCouldNotEnd, true},
      {"answers again as Yes is pressed", true, IDYES, true, 1, LaterStartOutcome::kGaveUp, false},
      {"answers before the box", false, IDYES, false, 0, LaterStartOutcome::kGaveUp, false},
  };
  for (const auto& c : cases) {
    g_box_calls.clear();
    g_ended.clear();
    StuckWindow window;
    if (!c.stuck) window.Release();
    g_box_answer = c.answer;
    g_released_on_answer = c.release_on_answer ? &window : nullptr;
    // No window of Kestrela's here: a hand-off anew finds none, and gives up.
    EXPECT_EQ(AskToEndHungInstance(nullptr, L"kestrela://open?auth_token=box", window.handle()), c.outcome) << c.name;
    g_released_on_answer = nullptr;
    ASSERT_EQ(g_box_calls.size(), c.boxes) << c.name;
    // Each box, the question and the one that says it could not be ended, is seen on top.
    for (const BoxCall& call : g_box_calls) {
      EXPECT_EQ(call.flags & (MB_TOPMOST | MB_SETFOREGROUND), static_cast<UINT>(MB_TOPMOST | MB_SETFOREGROUND))
          << c.name << ": " << Utf8(call.text);
    }
    if (c.boxes > 0) {
      EXPECT_EQ(g_box_calls[0].flags & (MB_TYPEMASK | MB_DEFMASK), static_cast<UINT>(MB_YESNO | MB_DEFBUTTON2))
          << c.name;
      EXPECT_NE(g_box_calls[0].text.find(L"not responding"), std::wstring::npos) << c.name;
    }
    if (c.boxes > 1) {
      EXPECT_EQ(g_box_calls[1].flags & MB_TYPEMASK, static_cast<UINT>(MB_OK)) << c.name;
      EXPECT_NE(g_box_calls[1].text.find(L"cannot end"), std::wstring::npos) << c.name;
    }
    EXPECT_EQ(!g_ended.empty(), c.ended) << c.name;
  }
}

std::vector<std::wstring> g_boxes;
std::vector<UINT> g_terminated;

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
  FakeRightsHooks rights;
  const ImportHook box("MessageBoxW", &AnswerBox);
  const ImportHook terminate("TerminateProcess", &RecordTerminate);
  ASSERT_TRUE(rights.installed() && box.installed() && terminate.installed());
  // Stuck: a window that answers is not asked about.
  const StuckWindow stuck;
  HWND window = stuck.handle();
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
    rights.own = c.own;
    rights.its = c.its;
    g_boxes.clear();
    g_terminated.clear();
    EXPECT_EQ(AskToEndHungInstance(nullptr, L"kestrela://open?auth_token=rights", window),
              LaterStartOutcome::kCouldNotEnd)
        << c.name;
    EXPECT_EQ(g_terminated, c.ended ? std::vector<UINT>{kExitCodeEndedAtUserRequest} : std::vector<UINT>{}) << c.name;
    ASSERT_EQ(g_boxes.size(), 2u) << c.name;
    EXPECT_NE(g_boxes[1].find(c.why), std::wstring::npos) << c.name << ": " << Utf8(g_boxes[1]);
  }
}

}  // namespace
