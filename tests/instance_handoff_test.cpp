// The later start's side of the hand-off, in this test program: a window of Kestrela's class and
// title here takes the part of the running instance's, and the program's imports take Windows'
// part where Wine's differs.
#include <windows.h>
#include <shobjidl.h>

#include <flutter/binary_messenger.h>
#include <flutter/standard_method_codec.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/user_folders.h"

#include "host/handoff_record.h"
#include "host/instance_end.h"
#include "host/instance_handoff.h"
#include "host/token_relay.h"
#include "host/virtual_desktop.h"
#include "support/fake_rights.h"
#include "support/front_calls.h"
#include "support/import_hook.h"
#include "support/kestrela_instance_test.h"
#include "support/recording_window.h"
#include "support/relay_window.h"
#include "support/test_support.h"
#include "token/token_keeper.h"
#include "window/win32_window.h"
#include "window/window_names.h"

using namespace testing_support;

namespace {

// A window of Kestrela's class and title in this program, with the program's relay and end, as the
// running instance has them.
class TokenRelayTest : public RelayWindowTest {};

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
  // This start's own rights: user 1000, medium integrity.
  FakeRightsHooks rights;
  const ImportHook image("QueryFullProcessImageNameW", &ReportImage);
  g_image_hook = &image;
  ASSERT_TRUE(rights.installed());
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
      {"another user", {1001, kMedium}, nullptr, false},
      {"rights unreadable, this program", {1000, 0}, nullptr, true},
      {"rights unreadable, another program", {1000, 0}, L"C:\\Users\\Public\\kestrela.exe", false},
  };
  for (const auto& c : cases) {
    rights.its = c.its;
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

// Whether this thread handles a message another thread sent and has not been answered yet: COM then
// refuses calls to another process's server, as Windows' virtual-desktop manager (Explorer's) is.
bool InInputSyncCall() { return (InSendMessageEx(nullptr) & (ISMEX_SEND | ISMEX_REPLIED)) == ISMEX_SEND; }

// Windows' virtual-desktop manager as a test tells it: the desktop shown, which desktop each window
// is on (the desktop shown for any other), and which call fails; every call is refused as COM
// refuses it inside a sent message not answered yet. Its moves are recorded among the calls that
// bring the window forward, in order.
// A COM interface has no virtual destructor: its objects are let go through Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class StandInDesktopManager final : public IVirtualDesktopManager {
 public:
  static constexpr GUID kShown = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
  static constexpr GUID kOther = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IVirtualDesktopManager)) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<IVirtualDesktopManager*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override { return --references; }

  HRESULT STDMETHODCALLTYPE IsWindowOnCurrentVirtualDesktop(HWND window, BOOL* on_current) override {
    if (InInputSyncCall()) return RPC_E_CANTCALLOUT_ININPUTSYNCCALL;
    if (failing == std::string("IsWindowOnCurrentVirtualDesktop")) return E_FAIL;
    *on_current = IsEqualGUID(DesktopOf(window), kShown);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetWindowDesktopId(HWND window, GUID* desktop) override {
    if (InInputSyncCall()) return RPC_E_CANTCALLOUT_ININPUTSYNCCALL;
    if (failing == std::string("GetWindowDesktopId")) return E_FAIL;
    *desktop = DesktopOf(window);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveWindowToDesktop(HWND window, REFGUID desktop) override {
    // The argument: 1 for the desktop shown, 2 for the other.
    if (InInputSyncCall()) return RPC_E_CANTCALLOUT_ININPUTSYNCCALL;
    g_front_calls.push_back({"MoveWindowToDesktop", window, IsEqualGUID(desktop, kShown) ? 1u : 2u});
    if (failing == std::string("MoveWindowToDesktop")) return E_ACCESSDENIED;
    desktops[window] = desktop;
    return S_OK;
  }

  GUID DesktopOf(HWND window) const {
    const auto found = desktops.find(window);
    return found == desktops.end() ? kShown : found->second;
  }

  std::map<HWND, GUID> desktops;
  const char* failing = "";
  ULONG references = 0;
};
#pragma GCC diagnostic pop

// The manager CoCreateInstance gives for its class, or null: the class is not registered.
StandInDesktopManager* g_manager = nullptr;
DWORD g_manager_context = 0;
int g_manager_asked = 0;
HRESULT g_next_create_fails = S_OK;  // the next ask fails so, once (Explorer not running yet)
const ImportHook* g_create_hook = nullptr;

HRESULT WINAPI CreateStandIn(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) {
  if (!IsEqualCLSID(clsid, CLSID_VirtualDesktopManager)) {
    return g_create_hook->original<decltype(&CoCreateInstance)>()(clsid, outer, context, iid, object);
  }
  ++g_manager_asked;
  g_manager_context = context;
  *object = nullptr;
  if (InInputSyncCall()) return RPC_E_CANTCALLOUT_ININPUTSYNCCALL;
  if (FAILED(g_next_create_fails)) {
    const HRESULT fails = g_next_create_fails;
    g_next_create_fails = S_OK;
    return fails;
  }
  return g_manager == nullptr ? REGDB_E_CLASSNOTREG : g_manager->QueryInterface(iid, object);
}

// A hand-off brings the instance's window to the virtual desktop the user is on, that of the window
// they were using (the foreground window, a browser's), before it comes forward: in that order, and
// a minimised window is restored there. A window already there is not touched; without a manager
// (older Windows, Wine) or when a call fails, the hand-off is as it always was. (Windows' manager
// is a stand-in COM object, given through the program's imports: Wine has none.)
TEST(VirtualDesktop, AHandOffBringsTheWindowToTheUsersDesktopFirst) {
  const ImportHook create("CoCreateInstance", &CreateStandIn);
  g_create_hook = &create;
  ASSERT_TRUE(create.installed());
  // The window the user clicked the link in, on the desktop shown.
  HWND browser = CreateWindowExW(0, L"STATIC", L"browser", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 300, 0, 200, 100, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(browser, nullptr);

  const GUID kShown = StandInDesktopManager::kShown, kOther = StandInDesktopManager::kOther;
  const struct {
    const char* name;
    bool manager;
    GUID window_on;
    GUID browser_on;
    bool minimised;
    const char* failing;
    bool move_tried;
    bool moved;
  } cases[] = {
      {"on another desktop", true, kOther, kShown, false, "", true, true},
      {"minimised on another desktop", true, kOther, kShown, true, "", true, true},
      {"on the desktop shown", true, kShown, kShown, false, "", false, false},
      {"the foreground window on every desktop", true, kOther, GUID_NULL, false, "", false, false},
      {"no manager", false, kOther, kShown, false, "", false, false},
      {"IsWindowOnCurrentVirtualDesktop fails", true, kOther, kShown, false, "IsWindowOnCurrentVirtualDesktop", false,
       false},
      {"GetWindowDesktopId fails", true, kOther, kShown, false, "GetWindowDesktopId", false, false},
      {"MoveWindowToDesktop fails", true, kOther, kShown, false, "MoveWindowToDesktop", true, false},
  };
  for (const auto& c : cases) {
    Win32Window window_object;
    ASSERT_TRUE(window_object.Open(kWindowTitle, LogicalPoint{0, 0}, LogicalSize{200, 100}));
    HWND window = window_object.NativeHandle();
    StandInDesktopManager manager;
    manager.desktops[window] = c.window_on;
    manager.desktops[browser] = c.browser_on;
    manager.failing = c.failing;
    g_manager = c.manager ? &manager : nullptr;
    g_manager_asked = 0;
    if (c.minimised) ShowWindow(window, SW_MINIMIZE);
    SetForegroundWindow(browser);
    ASSERT_EQ(GetForegroundWindow(), browser) << c.name;
    {
      RecordingMessenger messenger;
      TokenKeeper tokens;
      InstanceEnd end(tokens);
      TokenRelay relay(tokens, end);
      window_object.AddMessageHandler(end);
      window_object.AddMessageHandler(relay);
      relay.Bind(window);
      end.Bind(window);
      relay.Start(&messenger);
      FrontCallRecorder recorder;
      ASSERT_TRUE(recorder.installed());
      EXPECT_EQ(HandOffToRunningInstance(nullptr, L"kestrela://open?auth_token=here"), LaterStartOutcome::kHandedOver)
          << c.name;
      std::vector<FrontCall> expected = {{"AllowSetForegroundWindow", nullptr, GetCurrentProcessId()}};
      if (c.move_tried) expected.push_back({"MoveWindowToDesktop", window, 1});
      expected.push_back({"ShowWindow", window, static_cast<DWORD>(c.minimised ? SW_RESTORE : SW_SHOW)});
      expected.push_back({"SetForegroundWindow", window, 0});
      expected.push_back({"SetFocus", window, 0});
      EXPECT_EQ(g_front_calls, expected) << c.name;
      EXPECT_TRUE(IsEqualGUID(manager.DesktopOf(window), c.moved ? kShown : c.window_on)) << c.name;
      EXPECT_EQ(messenger.pushed, std::vector<std::string>{"here"}) << c.name;
      EXPECT_EQ(g_manager_asked, 1) << c.name;
      EXPECT_EQ(g_manager_context, static_cast<DWORD>(CLSCTX_ALL)) << c.name;
      window_object.RemoveMessageHandler(relay);
      window_object.RemoveMessageHandler(end);
    }
    EXPECT_EQ(manager.references, 0u) << c.name << ": the manager is let go with the relay";
    g_manager = nullptr;
  }
  DestroyWindow(browser);
}

// A record sent from another thread, as a later start's always is: the window is still moved to
// the user's desktop, its manager called once the sender has its answer (inside the send, COM
// refuses the call). A manager that could not be had at one hand-off (Explorer not running yet) is
// asked for again at the next.
TEST(VirtualDesktop, AHandOffFromAnotherThreadMovesTheWindowAfterAnsweringIt) {
  const ImportHook create("CoCreateInstance", &CreateStandIn);
  g_create_hook = &create;
  ASSERT_TRUE(create.installed());
  HWND browser = CreateWindowExW(0, L"STATIC", L"browser", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 300, 0, 200, 100, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(browser, nullptr);
  Win32Window window_object;
  ASSERT_TRUE(window_object.Open(kWindowTitle, LogicalPoint{0, 0}, LogicalSize{200, 100}));
  HWND window = window_object.NativeHandle();
  StandInDesktopManager manager;
  manager.desktops[browser] = StandInDesktopManager::kShown;
  g_manager = &manager;
  g_manager_asked = 0;
  g_next_create_fails = CO_E_SERVER_EXEC_FAILURE;
  {
    RecordingMessenger messenger;
    TokenKeeper tokens;
    InstanceEnd end(tokens);
    TokenRelay relay(tokens, end);
    window_object.AddMessageHandler(end);
    window_object.AddMessageHandler(relay);
    relay.Bind(window);
    end.Bind(window);
    relay.Start(&messenger);
    // Two later starts, each its own sender.
    const struct {
      const char* name;
      const char* token;
      HandoffSender sender;
      bool moved;
    } hand_offs[] = {{"the manager not there yet", "not_yet", {100, 1}, false},
                     {"the manager there", "there", {101, 1}, true}};
    std::vector<std::string> expected_pushed;
    for (const auto& h : hand_offs) {
      manager.desktops[window] = StandInDesktopManager::kOther;
      SetForegroundWindow(browser);
      ASSERT_EQ(GetForegroundWindow(), browser) << h.name;
      FrontCallRecorder recorder;
      ASSERT_TRUE(recorder.installed());
      const std::wstring link = L"kestrela://open?auth_token=" + std::wstring(h.token, h.token + strlen(h.token));
      std::vector<unsigned char> bytes = HandoffRecordBytes(link, h.sender);
      COPYDATASTRUCT record{kTokenHandoffTag, static_cast<DWORD>(bytes.size()), bytes.data()};
      std::atomic<bool> done{false};
      LRESULT answer = FALSE;
      std::thread later([&] {
        answer = SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record));
        done = true;
        PostMessageW(window, WM_NULL, 0, 0);  // wakes the pump below
      });
      // This thread takes the record, and moves and brings the window forward, meanwhile.
      const bool ended = PumpUntil([&] { return done.load(); }, kHandoffBoundMs);
      later.join();
      ASSERT_TRUE(ended) << h.name;
      EXPECT_EQ(answer, TRUE) << h.name;
      const std::vector<FrontCall> expected_front = [&] {
        std::vector<FrontCall> calls;
        if (h.moved) calls.push_back({"MoveWindowToDesktop", window, 1});
        calls.push_back({"ShowWindow", window, SW_SHOW});
        calls.push_back({"SetForegroundWindow", window, 0});
        calls.push_back({"SetFocus", window, 0});
        return calls;
      }();
      EXPECT_EQ(g_front_calls, expected_front) << h.name;
      EXPECT_TRUE(IsEqualGUID(manager.DesktopOf(window),
                              h.moved ? StandInDesktopManager::kShown : StandInDesktopManager::kOther))
          << h.name;
      expected_pushed.push_back(h.token);
      EXPECT_EQ(messenger.pushed, expected_pushed) << h.name;
    }
    EXPECT_EQ(g_manager_asked, 2);
    window_object.RemoveMessageHandler(relay);
    window_object.RemoveMessageHandler(end);
  }
  EXPECT_EQ(manager.references, 0u) << "the manager is let go with the relay";
  g_manager = nullptr;
  DestroyWindow(browser);
}

// A second hand-off to the same instance asks nothing more of a system without a manager, and
// says so in the support log once: under Wine, which has none, with the real program.
using VirtualDesktopInTheProgram = KestrelaInstanceTest;
TEST_F(VirtualDesktopInTheProgram, WithoutAManagerTheHandOffIsAsBeforeAndSaysSoOnce) {
  const std::wstring log = KestrelaUserFolder(L"Logs") + L"\\kestrela.log";
  DeleteFileW(log.c_str());
  StartFirst();
  for (const char* token : {"first_link", "second_link"}) {
    EXPECT_EQ(Start(L"kestrela://open?auth_token=" + std::wstring(token, token + strlen(token))).Wait(kHandoffBoundMs),
              std::optional<DWORD>(0));
    EXPECT_TRUE(WaitForLastAnswer(Hex(token)));
  }
  PostMessageW(FindKestrelaWindow(), WM_CLOSE, 0, 0);
  EXPECT_EQ(processes_.front().Wait(kStartTimeoutMs), std::optional<DWORD>(0));
  const std::string written = ReadFileBytes(log);
  const std::string line = "virtual desktops: the system has no virtual-desktop manager (0x80040154)";
  const size_t at = written.find(line);
  EXPECT_NE(at, std::string::npos) << written;
  EXPECT_EQ(written.find("virtual desktops:", at + 1), std::string::npos) << written;
}

}  // namespace
