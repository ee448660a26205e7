// The window as a user meets it, with real kestrela.exe processes: it opens where it was left, the
// keyboard stays with the content, and a start beside an instance run as administrator hands over.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/win32_handles.h"
#include "host/instance_handoff.h"
#include "host/instance_mutex.h"
#include "support/kestrela_instance_test.h"
#include "support/recording_window.h"
#include "support/rect_assertions.h"
#include "support/test_support.h"
#include "window/window_names.h"
#include "window/window_placement.h"

using namespace testing_support;

namespace {

// Where the first start ever opens: (10, 10), 1280 x 720 at 96 DPI.
constexpr RECT kDefaultRect{10, 10, 1290, 730};

RECT WindowRect(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect;
}

// The rectangle the window goes back to when restored, in screen coordinates.
RECT NormalRect(HWND window) {
  WINDOWPLACEMENT placement{};
  placement.length = sizeof(placement);
  GetWindowPlacement(window, &placement);
  return placement.rcNormalPosition;
}

MONITORINFO PrimaryMonitor() {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
  return info;
}

void WriteSavedValue(DWORD type, const std::vector<uint8_t>& bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, kWindowPlacementKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(key, kWindowPlacementValue, 0, type, bytes.data(), static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

class WindowState : public KestrelaInstanceTest {
 protected:
  // Closes the instance's window as the user does and waits for the program to end.
  void Close(HWND window) {
    PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_EQ(processes_.back().Wait(kStartTimeoutMs), 0u);
    ASSERT_TRUE(WaitForNoKestrelaWindow());
  }
};

// --- The placement ---

struct PlacementCase {
  const char* name;
  // The first run, at KESTRELA_TEST_DPI first_dpi (none: the monitor's); what it does to the window
  // before it is closed. No first run when `stored` is set: that value is written instead.
  const wchar_t* first_dpi;
  std::function<void(HWND)> arrange;
  std::function<void()> stored;
  // What the next start shows.
  std::function<RECT()> expected_normal;
  bool expected_maximized;
};

void MoveTo(HWND window, int x, int y, int width, int height) {
  SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// A record as a start would save it, on the primary monitor.
std::vector<uint8_t> RecordOnPrimary(int32_t x, int32_t y, int32_t width, int32_t height) {
  WindowPlacement placement;
  placement.x = x;
  placement.y = y;
  placement.width = width;
  placement.height = height;
  placement.monitor = PrimaryMonitor().rcMonitor;
  placement.dpi = 96;
  return SerializeWindowPlacement(placement);
}

TEST_F(WindowState, OpensWhereTheUserLeftIt) {
  const RECT work = PrimaryMonitor().rcWork;
  const auto fixed = [](RECT rect) { return [rect] { return rect; }; };
  const std::vector<PlacementCase> cases = {
      {"first start with nothing saved", nullptr, nullptr, [] {}, fixed(kDefaultRect), false},
      {"moved and resized", nullptr, [](HWND window) { MoveTo(window, 200, 150, 900, 600); }, nullptr,
       fixed({200, 150, 1100, 750}), false},
      {"maximised", nullptr,
       [](HWND window) {
         MoveTo(window, 100, 80, 800, 500);
         ShowWindow(window, SW_MAXIMIZE);
       },
       nullptr, fixed({100, 80, 900, 580}), true},
      {"closed while minimised", nullptr,
       [](HWND window) {
         MoveTo(window, 300, 200, 800, 600);
         ShowWindow(window, SW_MINIMIZE);
       },
       nullptr, fixed({300, 200, 1100, 800}), false},
      {"closed while minimised from maximised", nullptr,
       [](HWND window) {
         MoveTo(window, 120, 90, 700, 500);
         ShowWindow(window, SW_MAXIMIZE);
         ShowWindow(window, SW_MINIMIZE);
       },
       nullptr, fixed({120, 90, 820, 590}), true},
      // At 120 DPI the window is 1000 x 750 pixels, 800 x 600 logical, 200 x 80 logical from the
      // monitor's corner: at 96 DPI that is 800 x 600 pixels.
      {"saved at 120 DPI, restarted at 96", L"120", [](HWND window) { MoveTo(window, 250, 100, 1000, 750); }, nullptr,
       fixed({200, 80, 1000, 680}), false},
      // A monitor to the right of this one, unplugged since: the window comes onto this one, at
      // its right edge.
      {"saved on a monitor that is gone", nullptr, nullptr,
       [&] {
         const RECT here = PrimaryMonitor().rcMonitor;
         WindowPlacement placement;
         placement.x = 100;
         placement.y = 100;
         placement.width = 800;
         placement.height = 600;
         placement.monitor = RECT{here.right, here.top, here.right + 1920, here.top + 1080};
         placement.dpi = 96;
         WriteSavedValue(REG_BINARY, SerializeWindowPlacement(placement));
       },
       [&] { return RECT{work.right - 800, 100, work.right, 700}; }, false},
      {"title bar above the screen", nullptr, nullptr,
       [] { WriteSavedValue(REG_BINARY, RecordOnPrimary(100, -400, 800, 600)); },
       [&] { return RECT{100, work.top, 900, work.top + 600}; }, false},
      {"far off to the left", nullptr, nullptr,
       [] { WriteSavedValue(REG_BINARY, RecordOnPrimary(-50000, 50, 800, 600)); },
       [&] { return RECT{work.left, 50, work.left + 800, 650}; }, false},
      {"garbage", nullptr, nullptr, [] { WriteSavedValue(REG_BINARY, std::vector<uint8_t>(44, 0xA5)); },
       fixed(kDefaultRect), false},
      {"truncated", nullptr, nullptr,
       [] {
         std::vector<uint8_t> record = RecordOnPrimary(100, 100, 800, 600);
         record.resize(record.size() - 4);
         WriteSavedValue(REG_BINARY, record);
       },
       fixed(kDefaultRect), false},
      {"too long", nullptr, nullptr,
       [] {
         std::vector<uint8_t> record = RecordOnPrimary(100, 100, 800, 600);
         record.push_back(0);
         WriteSavedValue(REG_BINARY, record);
       },
       fixed(kDefaultRect), false},
      {"another version", nullptr, nullptr,
       [] {
         std::vector<uint8_t> record = RecordOnPrimary(100, 100, 800, 600);
         record[0] = 2;
         WriteSavedValue(REG_BINARY, record);
       },
       fixed(kDefaultRect), false},
      {"a width out of range", nullptr, nullptr,
       [] { WriteSavedValue(REG_BINARY, RecordOnPrimary(100, 100, -800, 600)); }, fixed(kDefaultRect), false},
      {"a DPI of 0", nullptr, nullptr,
       [] {
         std::vector<uint8_t> record = RecordOnPrimary(100, 100, 800, 600);
         for (size_t i = 36; i < 40; ++i) record[i] = 0;
         WriteSavedValue(REG_BINARY, record);
       },
       fixed(kDefaultRect), false},
      {"a text value", nullptr, nullptr,
       [] {
         const wchar_t text[] = L"100,100,800,600";
         WriteSavedValue(REG_SZ, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(text),
                                                      reinterpret_cast<const uint8_t*>(text) + sizeof(text)));
       },
       fixed(kDefaultRect), false},
  };

  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteKeyW(HKEY_CURRENT_USER, kWindowPlacementKey);
    ASSERT_FALSE(LoadWindowPlacement(kWindowPlacementKey));
    if (c.stored) {
      c.stored();
    } else {
      Environment environment;
      if (c.first_dpi) environment.emplace_back(L"KESTRELA_TEST_DPI", c.first_dpi);
      HWND window = StartFirst(L"", environment);
      ASSERT_NE(window, nullptr);
      c.arrange(window);
      Close(window);
      ASSERT_TRUE(LoadWindowPlacement(kWindowPlacementKey)) << "nothing saved at the close";
    }

    HWND window = StartFirst();
    ASSERT_NE(window, nullptr);
    // Shown with the first frame, as it was left: never minimised.
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_FALSE(IsIconic(window));
    EXPECT_EQ(IsZoomed(window) != FALSE, c.expected_maximized);
    const RECT expected = c.expected_normal();
    // Wine tells another process a maximised window's own rectangle as its normal one: the
    // restore below shows the normal rectangle instead.
    if (!c.expected_maximized) {
      EXPECT_TRUE(SameRect(NormalRect(window), expected));
    } else {
      ShowWindow(window, SW_RESTORE);
      EXPECT_FALSE(IsZoomed(window));
    }
    EXPECT_TRUE(SameRect(WindowRect(window), expected));

    // Whatever was stored, the close writes where the window is now.
    Close(window);
    const std::optional<WindowPlacement> saved = LoadWindowPlacement(kWindowPlacementKey);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->width, expected.right - expected.left);
    EXPECT_EQ(saved->height, expected.bottom - expected.top);
    EXPECT_FALSE(saved->maximized);
  }
}

// The application's own quit ends the loop while the window still stands, and a quit posted to
// the thread (an updater, say) does the same: the placement is saved on those ways out too.
TEST_F(WindowState, SavedWhenTheLoopEndsBeforeTheWindowIsDestroyed) {
  HWND window = StartFirst();
  ASSERT_NE(window, nullptr);
  MoveTo(window, 220, 140, 880, 620);
  PostThreadMessageW(GetWindowThreadProcessId(window, nullptr), WM_QUIT, 0, 0);
  ASSERT_EQ(processes_.back().Wait(kStartTimeoutMs), 0u);
  ASSERT_TRUE(WaitForNoKestrelaWindow());
  EXPECT_TRUE(Events("quit").empty()) << "the window was closed, not quit";

  window = StartFirst();
  EXPECT_TRUE(SameRect(WindowRect(window), {220, 140, 1100, 760}));
}

// --- The keyboard ---

// The window whose thread has the keyboard focus, as the system keeps it for that thread.
HWND FocusOnThreadOf(HWND window) {
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

::testing::AssertionResult FocusIsOnTheContent(HWND window) {
  HWND content = GetWindow(window, GW_CHILD);
  if (content == nullptr) return ::testing::AssertionFailure() << "the window has no content";
  // Given a moment: the focus follows activation, which Wine's desktop reports a little later.
  if (WaitUntil([&] { return FocusOnThreadOf(window) == content; }, 3000)) return ::testing::AssertionSuccess();
  HWND focus = FocusOnThreadOf(window);
  return ::testing::AssertionFailure() << "the focus is on "
                                       << (focus == window    ? "the frame"
                                           : focus == nullptr ? "no window"
                                                              : "another window");
}

TEST_F(WindowState, TheKeyboardStaysWithTheContent) {
  HWND window = StartFirst();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(FocusIsOnTheContent(window)) << "at start";

  ASSERT_EQ(Start(L"kestrela://open?auth_token=typed").Wait(kHandoffBoundMs), 0u);
  EXPECT_TRUE(WaitForLastAnswer(Hex("typed")));
  EXPECT_TRUE(FocusIsOnTheContent(window)) << "after a hand-off with a link";

  ASSERT_EQ(Start(L"").Wait(kHandoffBoundMs), 0u);
  EXPECT_TRUE(FocusIsOnTheContent(window)) << "after a later start without a link";

  ShowWindow(window, SW_MINIMIZE);
  ShowWindow(window, SW_RESTORE);
  EXPECT_TRUE(FocusIsOnTheContent(window)) << "after it was minimised and restored";

  ShowWindow(window, SW_MINIMIZE);
  ASSERT_EQ(Start(L"kestrela://open?auth_token=back").Wait(kHandoffBoundMs), 0u);
  // The later start has its answer before the window comes back.
  EXPECT_TRUE(WaitUntil([&] { return IsIconic(window) == FALSE; }, kStartTimeoutMs));
  EXPECT_TRUE(FocusIsOnTheContent(window)) << "after a hand-off brought it back from minimised";
  EXPECT_EQ(CountKestrelaWindows(), 1);
}

// --- An instance run as administrator ---

// The session's instance mutex made by an elevated instance: its descriptor gives this user the
// access in `allowed` only (none at all when empty).
class ElevatedInstanceMutex {
 public:
  explicit ElevatedInstanceMutex(DWORD allowed) {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone_);
    InitializeAcl(reinterpret_cast<ACL*>(acl_), sizeof(acl_), ACL_REVISION);
    if (allowed != 0) AddAccessAllowedAce(reinterpret_cast<ACL*>(acl_), ACL_REVISION, allowed, everyone_);
    InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor_, TRUE, reinterpret_cast<ACL*>(acl_), FALSE);
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), &descriptor_, FALSE};
    handle_.reset(CreateMutexW(&attributes, TRUE, kInstanceMutexName));
  }
  ~ElevatedInstanceMutex() { FreeSid(everyone_); }
  ElevatedInstanceMutex(const ElevatedInstanceMutex&) = delete;
  ElevatedInstanceMutex& operator=(const ElevatedInstanceMutex&) = delete;

  bool held() const { return handle_.valid(); }
  // The elevated instance ends.
  void End() {
    ReleaseMutex(handle_.get());
    handle_.reset();
  }

 private:
  PSID everyone_ = nullptr;
  alignas(DWORD) unsigned char acl_[256] = {};
  SECURITY_DESCRIPTOR descriptor_{};
  UniqueHandle handle_;
};

std::optional<DWORD> PumpUntilEnded(Process& process, DWORD timeout_ms) {
  std::optional<DWORD> code;
  PumpUntil([&] { return (code = process.Wait(0)).has_value(); }, timeout_ms);
  return code;
}

std::wstring LinkOf(const CopyDataRecord& record) {
  std::wstring link(record.data.size() / sizeof(wchar_t), L'\0');
  memcpy(link.data(), record.data.data(), link.size() * sizeof(wchar_t));
  return link.substr(0, link.find(L'\0'));
}

TEST_F(WindowState, StartBesideAnElevatedInstanceHandsItsLinkOver) {
  ElevatedInstanceMutex elevated(0);
  ASSERT_TRUE(elevated.held());
  ASSERT_EQ(CreateMutexW(nullptr, TRUE, kInstanceMutexName), nullptr) << "the name can be opened";
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The elevated instance's window, which takes what it is sent.
  RecordingWindow instance(kWindowClassName, kWindowTitle, TRUE);

  Process& later = Start(L"kestrela://open?auth_token=elevated");
  EXPECT_EQ(PumpUntilEnded(later, kHandoffBoundMs), 0u);
  ASSERT_EQ(instance.records().size(), 1u);
  EXPECT_EQ(LinkOf(instance.records()[0]), L"kestrela://open?auth_token=elevated");
  EXPECT_EQ(CountKestrelaWindows(), 1);
  EXPECT_TRUE(Events("entrypoint").empty()) << "a second instance started";
}

// Allowed to wait on the name, the start takes the elevated instance's place when it ends.
TEST_F(WindowState, StartBesideAnElevatedInstanceTakesOverWhenItEnds) {
  ElevatedInstanceMutex elevated(SYNCHRONIZE);
  ASSERT_TRUE(elevated.held());
  ASSERT_EQ(CreateMutexW(nullptr, TRUE, kInstanceMutexName), nullptr) << "the name can be opened";
  // An instance whose relay does not take the record: it is ending.
  auto instance = std::make_unique<RecordingWindow>(kWindowClassName, kWindowTitle, FALSE);
  SetPropW(instance->handle(), kHandoffRelayProperty, instance->handle());

  const size_t frames = Events("frame").size();
  Process& later = Start(L"kestrela://open?auth_token=mine");
  ASSERT_TRUE(PumpUntil([&] { return !instance->records().empty(); }, kHandoffBoundMs));
  RemovePropW(instance->handle(), kHandoffRelayProperty);
  instance.reset();
  elevated.End();

  ASSERT_TRUE(WaitForEvents("frame", frames + 1));
  EXPECT_TRUE(WaitForLastAnswer(Hex("mine")));
  EXPECT_FALSE(later.Wait(0).has_value()) << "the start did not stay as the instance";
  EXPECT_EQ(CountKestrelaWindows(), 1);
}

}  // namespace
