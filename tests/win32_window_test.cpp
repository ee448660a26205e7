/*
 * Exercises the window wrapper against the real system while import hooks record what it asks for.
 * The spies note arguments in the shared g_seen and pass the call on to the original function, so
 * windows, messages and registry values are real, and a test can compare the request with the
 * outcome. The fixture checks the hooks, fills the pointers the spies forward through and empties
 * the log before a test; many tests empty it again just before the step they measure. Subclasses
 * and named handlers add who saw which message, and teardown insists that no window or window
 * object is left.
 */
#include "window/win32_window.h"

#include <dwmapi.h>
#include <flutter_windows.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/import_hook.h"
#include "window/message_handler.h"
#include "window/window_placement.h"

using testing_support::ImportHook;

namespace {

// --- What the code under test asked of the system ---

struct CreateWindowCall {
  DWORD ex_style;
  std::wstring class_name;
  std::wstring title;
  DWORD style;
  int x, y, width, height;
  HWND parent;
  HMENU menu;
  HINSTANCE instance;
  void* param;
  // The handle the real call returned, so a test can check that the object kept this very window.
  HWND result;
};

// The value holds the attribute only when the caller passed a buffer of exactly sizeof(BOOL)
// bytes; otherwise it is -1, which equals neither TRUE nor FALSE and so fails a comparison with
// either.
struct DwmCall {
  HWND window;
  DWORD attribute;
  DWORD size;
  BOOL value;
};

struct SetWindowPosCall {
  HWND window;
  HWND insert_after;
  int x, y, width, height;
  UINT flags;
};

// The name is empty when the caller passed a class atom instead of a string.
struct UnregisterClassCall {
  std::wstring class_name;
  HINSTANCE instance;
};

// The result is kept so that a test can check that the DPI was then asked for that same monitor.
struct MonitorFromPointCall {
  POINT point;
  DWORD flags;
  HMONITOR result;
};

// One message as it passed either the object's HandleMessage or DefWindowProcW, in order.
struct MessageEvent {
  // RecordingWindow writes kObject and the DefWindowProcW spy writes kDefault. A message the
  // object passes on to the default procedure therefore leaves two entries, the object's first.
  enum Source { kObject, kDefault } source;
  HWND window;
  UINT message;
};

// There is one list per function and no order between the lists. Only the messages list shows how
// two sources interleave.
struct Observed {
  std::vector<CreateWindowCall> create_window;
  std::vector<DwmCall> dwm;
  std::vector<SetWindowPosCall> set_window_pos;
  std::vector<UnregisterClassCall> unregister_class;
  std::vector<MonitorFromPointCall> monitor_from_point;
  std::vector<HMONITOR> dpi_monitors;
  std::vector<MessageEvent> messages;
};

// A global because the spies are plain functions with no context argument. Nothing locks it, so it
// relies on the hooked calls coming from one thread. Assigning {} empties every list, which also
// ends the life of references into them.
Observed g_seen;

// These pointers are null until the fixture's SetUp copies them from the hooks, so a spy that ran
// before the first SetUp would call through null.
decltype(&CreateWindowExW) g_real_create_window;
decltype(&DefWindowProcW) g_real_def_window_proc;
decltype(&DwmSetWindowAttribute) g_real_dwm_set_window_attribute;
decltype(&SetWindowPos) g_real_set_window_pos;
decltype(&UnregisterClassW) g_real_unregister_class;
decltype(&MonitorFromPoint) g_real_monitor_from_point;
decltype(&FlutterDesktopGetDpiForMonitor) g_real_get_dpi_for_monitor;

// A class name may be an atom, a small integer in the place of a pointer, and reading that as a
// string would fault. Null counts as such an integer too, so it also gives an empty name.
std::wstring NameOrEmpty(LPCWSTR name) { return IS_INTRESOURCE(name) ? std::wstring() : std::wstring(name); }

// The entry is made after the real call because it needs the resulting handle. Messages sent
// during creation are therefore already in the log when the entry appears. A null title is stored
// as an empty string.
HWND WINAPI SpyCreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR title, DWORD style, int x, int y, int width,
                               int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  HWND result =
      g_real_create_window(ex_style, class_name, title, style, x, y, width, height, parent, menu, instance, param);
  g_seen.create_window.push_back({ex_style, NameOrEmpty(class_name), title ? title : L"", style, x, y, width, height,
                                  parent, menu, instance, param, result});
  return result;
}

// Recording comes before forwarding: the default procedure can send further messages itself, and
// those must stand after the one that caused them.
LRESULT WINAPI SpyDefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  g_seen.messages.push_back({MessageEvent::kDefault, window, message});
  return g_real_def_window_proc(window, message, wparam, lparam);
}

HRESULT WINAPI SpyDwmSetWindowAttribute(HWND window, DWORD attribute, LPCVOID value, DWORD size) {
  // Stays -1 when the buffer is null or of another size, so the spy never reads beyond what the
  // caller handed over.
  BOOL flag = -1;
  if (value && size == sizeof(BOOL)) {
    flag = *static_cast<const BOOL*>(value);
  }
  g_seen.dwm.push_back({window, attribute, size, flag});
  return g_real_dwm_set_window_attribute(window, attribute, value, size);
}

BOOL WINAPI SpySetWindowPos(HWND window, HWND insert_after, int x, int y, int width, int height, UINT flags) {
  g_seen.set_window_pos.push_back({window, insert_after, x, y, width, height, flags});
  return g_real_set_window_pos(window, insert_after, x, y, width, height, flags);
}

// The entry is made whether or not the real call succeeds, so tests look at ClassRegistered as
// well to learn the effect.
BOOL WINAPI SpyUnregisterClassW(LPCWSTR class_name, HINSTANCE instance) {
  g_seen.unregister_class.push_back({NameOrEmpty(class_name), instance});
  return g_real_unregister_class(class_name, instance);
}

HMONITOR WINAPI SpyMonitorFromPoint(POINT point, DWORD flags) {
  HMONITOR result = g_real_monitor_from_point(point, flags);
  g_seen.monitor_from_point.push_back({point, flags, result});
  return result;
}

// Has no WINAPI, unlike the other spies, because the Flutter function is declared without it and a
// replacement must use the same calling convention.
UINT SpyGetDpiForMonitor(HMONITOR monitor) {
  g_seen.dpi_monitors.push_back(monitor);
  return g_real_get_dpi_for_monitor(monitor);
}

// --- Small RAII helpers ---

struct WindowDeleter {
  // DestroyWindow works only on the thread that created the window, so the owner must go out of
  // scope there. A null handle never gets here, since unique_ptr skips its deleter for null.
  void operator()(HWND window) const { DestroyWindow(window); }
};
using UniqueWindow = std::unique_ptr<std::remove_pointer_t<HWND>, WindowDeleter>;

struct KeyDeleter {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyDeleter>;

// Sets an environment variable for one scope; the embedding reads KESTRELA_TEST_DPI on each call.
class ScopedEnvironmentVariable {
 public:
  // Reads the old value before overwriting it, since the destructor needs it to undo the change.
  ScopedEnvironmentVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t previous[256];
    const DWORD length = GetEnvironmentVariableW(name, previous, ARRAYSIZE(previous));
    // On success the call returns the length without the terminator. Zero means there is nothing
    // to keep, and a return of 256 or more is the size that would be needed, in which case the
    // buffer holds no usable value.
    if (length > 0 && length < ARRAYSIZE(previous)) {
      previous_ = std::wstring(previous, length);
    }
    SetEnvironmentVariableW(name, value);
  }
  // Passing null removes the variable, which is how a name that was not set before becomes unset
  // again.
  ~ScopedEnvironmentVariable() { SetEnvironmentVariableW(name_, previous_ ? previous_->c_str() : nullptr); }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const wchar_t* name_;
  std::optional<std::wstring> previous_;
};

constexpr wchar_t kPersonalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kLightThemeValue[] = L"AppsUseLightTheme";

// Lets a test change "AppsUseLightTheme" and puts back the key and value as they were.
class ScopedLightThemeValue {
 public:
  // Saves the value in two queries: the first, without a buffer, yields type and size, and the
  // second fetches the bytes. Type and bytes are kept raw, so a value of whatever type can be
  // written back unchanged.
  ScopedLightThemeValue() {
    HKEY key = nullptr;
    key_existed_ = RegOpenKeyExW(HKEY_CURRENT_USER, kPersonalizeKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS;
    // The key stays null when opening failed, and the owner then closes nothing.
    UniqueKey owner(key);
    DWORD size = 0;
    if (key_existed_ && RegQueryValueExW(key, kLightThemeValue, nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
      data_.resize(size);
      value_existed_ = RegQueryValueExW(key, kLightThemeValue, nullptr, &type_, data_.data(), &size) == ERROR_SUCCESS;
      // The second query reports the bytes it really wrote, so the buffer is cut to that before it
      // is kept for restoring.
      data_.resize(size);
    }
  }

  // Undoes the test's changes in one of three ways. A key that was not there is deleted together
  // with its value, an old value is written back with its own type, and a value that was missing
  // is deleted again.
  ~ScopedLightThemeValue() {
    if (!key_existed_) {
      RegDeleteKeyW(HKEY_CURRENT_USER, kPersonalizeKey);
      return;
    }
    UniqueKey key = Open();
    if (value_existed_) {
      RegSetValueExW(key.get(), kLightThemeValue, 0, type_, data_.data(), static_cast<DWORD>(data_.size()));
    } else {
      RegDeleteValueW(key.get(), kLightThemeValue);
    }
  }

  void SetDword(DWORD value) {
    // The temporary owner from Open lives until the end of the full statement, so the key is still
    // open during the write and closed right after it.
    RegSetValueExW(Open().get(), kLightThemeValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  }
  void SetString(const std::wstring& value) {
    // A REG_SZ size is given in bytes and includes the terminator: "0" takes (1 + 1) * 2 = 4
    // bytes. That is also the size of a DWORD, so a reader can tell the two apart only by their
    // type.
    RegSetValueExW(Open().get(), kLightThemeValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  void Remove() { RegDeleteValueW(Open().get(), kLightThemeValue); }

 private:
  // Creates the key when it is missing, so the setters work on a profile without it. KEY_SET_VALUE
  // is enough for both writing and deleting a value.
  static UniqueKey Open() {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, kPersonalizeKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    return UniqueKey(key);
  }

  bool key_existed_ = false;
  bool value_existed_ = false;
  DWORD type_ = REG_NONE;
  std::vector<BYTE> data_;
};

// --- A window that records what its hooks saw ---

class RecordingWindow : public Win32Window {
 public:
  // What AfterOpen answers; a test sets it to false before Open to have the hook refuse.
  bool after_open_result = true;
  int after_open_calls = 0;
  // The handle as the hook saw it, which shows that the object already knows its window when
  // AfterOpen runs.
  HWND window_in_after_open = nullptr;
  int before_teardown_calls = 0;

 protected:
  // Notes the message before the base handles it, so an entry from the default procedure for the
  // same message comes after this one.
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override {
    g_seen.messages.push_back({MessageEvent::kObject, window, message});
    return Win32Window::HandleMessage(window, message, wparam, lparam);
  }
  bool AfterOpen() override {
    ++after_open_calls;
    window_in_after_open = NativeHandle();
    return after_open_result;
  }
  void BeforeTeardown() override { ++before_teardown_calls; }
};

// --- Queries ---

std::vector<HWND> WindowsOfClassOnThisThread() {
  std::vector<HWND> found;
  // Lists the thread's top-level windows, hidden ones included. Child windows are not enumerated.
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM found) -> BOOL {
        // A class name longer than 63 characters is cut off here and so cannot match.
        wchar_t name[64] = {};
        GetClassNameW(window, name, ARRAYSIZE(name));
        if (std::wstring(name) == kWindowClassName) {
          // The callback captures nothing, as a Windows callback must, so the vector travels
          // through the LPARAM. The inner parameter hides the outer variable of the same name.
          reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
        }
        // Returning TRUE keeps the enumeration going; FALSE would stop it after the first window
        // and make the count wrong.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Asks the system itself rather than the wrapper's own flag, so tests can hold the two against
// each other.
bool ClassRegistered() {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  return GetClassInfoExW(GetModuleHandleW(nullptr), kWindowClassName, &window_class) != FALSE;
}

std::vector<DwmCall> DwmCallsFor(HWND window) {
  std::vector<DwmCall> calls;
  for (const DwmCall& call : g_seen.dwm) {
    if (call.window == window) {
      calls.push_back(call);
    }
  }
  return calls;
}

// True if the message reached DefWindowProcW at least once for this window since the log was last
// emptied.
bool DefaultHandled(HWND window, UINT message) {
  for (const MessageEvent& event : g_seen.messages) {
    if (event.source == MessageEvent::kDefault && event.window == window && event.message == message) {
      return true;
    }
  }
  return false;
}

// The rectangle stays all zero when the handle no longer names a window.
RECT WindowRect(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect;
}

// A rectangle of a child in its parent's client coordinates.
RECT ChildRect(HWND child) {
  RECT rect = WindowRect(child);
  // A null source window means screen coordinates. The rectangle is handed over as its two corner
  // points, hence the count of 2.
  MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

::testing::AssertionResult SameRect(const RECT& actual, const RECT& expected) {
  if (EqualRect(&actual, &expected)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "(" << actual.left << "," << actual.top << ")-(" << actual.right << ","
                                       << actual.bottom << ") instead of (" << expected.left << "," << expected.top
                                       << ")-(" << expected.right << "," << expected.bottom << ")";
}

// Takes messages off the queue without dispatching them. This includes a WM_QUIT, which would
// otherwise be found by the next test that looks for one.
void DiscardQueuedMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// Looks for WM_QUIT alone and removes it, giving its exit code. Other posted messages stay queued,
// and a second call tells whether another quit came since.
std::optional<WPARAM> TakeQuitMessage() {
  MSG message;
  if (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    return message.wParam;
  }
  return std::nullopt;
}

const LogicalPoint kOrigin{10, 10};
const LogicalSize kSize{1280, 720};

// GoogleTest builds a new fixture for each test, so the hook members are constructed anew each
// time, before SetUp runs.
class Win32WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const ImportHook* hook : {&create_window_, &def_window_proc_, &dwm_set_window_attribute_, &set_window_pos_,
                                   &unregister_class_, &monitor_from_point_, &get_dpi_for_monitor_}) {
      // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a log
      // that would stay empty for want of a hook.
      ASSERT_TRUE(hook->installed());
    }
    g_real_create_window = create_window_.original<decltype(&CreateWindowExW)>();
    g_real_def_window_proc = def_window_proc_.original<decltype(&DefWindowProcW)>();
    g_real_dwm_set_window_attribute = dwm_set_window_attribute_.original<decltype(&DwmSetWindowAttribute)>();
    g_real_set_window_pos = set_window_pos_.original<decltype(&SetWindowPos)>();
    g_real_unregister_class = unregister_class_.original<decltype(&UnregisterClassW)>();
    g_real_monitor_from_point = monitor_from_point_.original<decltype(&MonitorFromPoint)>();
    g_real_get_dpi_for_monitor = get_dpi_for_monitor_.original<decltype(&FlutterDesktopGetDpiForMonitor)>();
    // Comes once the originals are known, so that each test starts from an empty log and a queue
    // without leftovers.
    g_seen = {};
    DiscardQueuedMessages();
  }

  // Runs after the test body's local objects are gone, so a window object or window still counted
  // here has leaked. The hooks are members and are still alive at this point.
  void TearDown() override {
    EXPECT_EQ(Win32Window::LiveObjectCount(), 0);
    EXPECT_TRUE(WindowsOfClassOnThisThread().empty());
    DiscardQueuedMessages();
  }

 private:
  // Each spy must match the signature and calling convention of the function it replaces, because
  // callers reach it through the same import.
  ImportHook create_window_{"CreateWindowExW", SpyCreateWindowExW};
  ImportHook def_window_proc_{"DefWindowProcW", SpyDefWindowProcW};
  ImportHook dwm_set_window_attribute_{"DwmSetWindowAttribute", SpyDwmSetWindowAttribute};
  ImportHook set_window_pos_{"SetWindowPos", SpySetWindowPos};
  ImportHook unregister_class_{"UnregisterClassW", SpyUnregisterClassW};
  ImportHook monitor_from_point_{"MonitorFromPoint", SpyMonitorFromPoint};
  ImportHook get_dpi_for_monitor_{"FlutterDesktopGetDpiForMonitor", SpyGetDpiForMonitor};
};

// --- Placement ---

TEST_F(Win32WindowTest, OpensHiddenAtOriginAndSizeScaledByTheMonitorDpi) {
  struct Case {
    const wchar_t* dpi;
    RECT expected;  // left, top, right, bottom of the outer window
  };
  // Each expected value is the logical one times DPI / 96. At 168 the factor is 1.75: the origin
  // 10 becomes 17.5 and truncates to 17, the width 1280 becomes 2240 and the height 720 becomes
  // 1260.
  const Case cases[] = {
      {L"96", {10, 10, 10 + 1280, 10 + 720}},
      {L"120", {12, 12, 12 + 1600, 12 + 900}},  // 12.5 truncates to 12
      {L"144", {15, 15, 15 + 1920, 15 + 1080}},
      {L"168", {17, 17, 17 + 2240, 17 + 1260}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "DPI " << c.dpi);
    ScopedEnvironmentVariable dpi(L"KESTRELA_TEST_DPI", c.dpi);
    // The checks below count exactly one call each, so entries from the previous pass have to go.
    g_seen = {};
    Win32Window window;
    ASSERT_TRUE(window.Open(L"Placement", kOrigin, kSize));

    ASSERT_EQ(g_seen.monitor_from_point.size(), 1u);
    const MonitorFromPointCall& monitor = g_seen.monitor_from_point[0];
    // The monitor is looked up with the unscaled origin, because the scale is known only once the
    // monitor has been chosen.
    EXPECT_EQ(monitor.point.x, 10);
    EXPECT_EQ(monitor.point.y, 10);
    EXPECT_EQ(monitor.flags, static_cast<DWORD>(MONITOR_DEFAULTTONEAREST));
    ASSERT_EQ(g_seen.dpi_monitors.size(), 1u);
    EXPECT_EQ(g_seen.dpi_monitors[0], monitor.result);

    ASSERT_EQ(g_seen.create_window.size(), 1u);
    const CreateWindowCall& create = g_seen.create_window[0];
    EXPECT_EQ(create.ex_style, 0u);
    EXPECT_EQ(create.class_name, kWindowClassName);
    EXPECT_EQ(create.title, L"Placement");
    EXPECT_EQ(create.style, static_cast<DWORD>(WS_OVERLAPPEDWINDOW));
    EXPECT_TRUE(SameRect({create.x, create.y, create.x + create.width, create.y + create.height}, c.expected));
    EXPECT_EQ(create.parent, nullptr);
    EXPECT_EQ(create.menu, nullptr);
    EXPECT_EQ(create.instance, GetModuleHandleW(nullptr));
    // The creation parameter carries the object, from which a window procedure can bind the handle
    // to it when WM_NCCREATE arrives.
    EXPECT_EQ(create.param, &window);

    EXPECT_EQ(window.NativeHandle(), create.result);
    // Compares the window that really exists as well, not just the arguments of the request.
    EXPECT_TRUE(SameRect(WindowRect(window.NativeHandle()), c.expected));
    EXPECT_FALSE(IsWindowVisible(window.NativeHandle()));
  }
}

// --- Title-bar theme ---

TEST_F(Win32WindowTest, OpenGivesTheTitleBarTheUsersAppTheme) {
  enum class Stored { kDword, kString, kMissing };
  struct Case {
    const char* name;
    Stored stored;
    DWORD value;
    std::optional<BOOL> dark;  // the value handed to DWM, or no call at all
  };
  // A DWORD of 0 means dark and the two non-zero values mean light. A missing value or one of
  // another type must lead to no DWM call at all. The string case stores "0", which would look
  // dark if only its text counted.
  const Case cases[] = {
      {"dark", Stored::kDword, 0, TRUE},
      {"light", Stored::kDword, 1, FALSE},
      {"other non-zero", Stored::kDword, 2, FALSE},
      {"missing", Stored::kMissing, 0, std::nullopt},
      {"string", Stored::kString, 0, std::nullopt},
  };
  // Stands outside the loop so that the user's own setting is saved once, before the first case,
  // and restored after the last.
  ScopedLightThemeValue theme;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.stored) {
      case Stored::kDword:
        theme.SetDword(c.value);
        break;
      case Stored::kString:
        theme.SetString(L"0");
        break;
      case Stored::kMissing:
        theme.Remove();
        break;
    }
    g_seen = {};
    Win32Window window;
    ASSERT_TRUE(window.Open(L"Theme", kOrigin, kSize));

    const std::vector<DwmCall> calls = DwmCallsFor(window.NativeHandle());
    if (!c.dark) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].attribute, 20u);
    // This is sizeof(BOOL), the one size at which the spy reads the value, so the next check
    // compares a real flag.
    EXPECT_EQ(calls[0].size, 4u);
    EXPECT_EQ(calls[0].value, *c.dark);
  }
}

TEST_F(Win32WindowTest, ColourChangeReadsTheThemeAgain) {
  ScopedLightThemeValue theme;
  // Starts out light so that the later change to dark gives a result the opening could not have
  // produced.
  theme.SetDword(1);
  Win32Window window;
  ASSERT_TRUE(window.Open(L"Theme", kOrigin, kSize));
  HWND hwnd = window.NativeHandle();

  theme.SetDword(0);
  // Drops the DWM call that Open made, leaving only what the message causes.
  g_seen = {};
  EXPECT_EQ(SendMessageW(hwnd, WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0), 0);

  const std::vector<DwmCall> calls = DwmCallsFor(hwnd);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].attribute, 20u);
  EXPECT_EQ(calls[0].value, TRUE);
  // The total is one as well, so no other window was given the attribute.
  EXPECT_EQ(g_seen.dwm.size(), 1u);
}

// --- Window class and handle lifetime ---

TEST_F(Win32WindowTest, ClassStaysRegisteredWhileAnotherWindowObjectLives) {
  auto first = std::make_unique<Win32Window>();
  auto second = std::make_unique<Win32Window>();
  ASSERT_TRUE(first->Open(L"First", kOrigin, kSize));
  ASSERT_TRUE(second->Open(L"Second", kOrigin, kSize));

  // One object is still alive, so its class must survive: no unregister call at all is expected,
  // not merely a failed one.
  first.reset();
  EXPECT_TRUE(g_seen.unregister_class.empty());
  EXPECT_TRUE(ClassRegistered());
  // Creating another window needs the class, so this would fail had it gone with the first object.
  // The new window replaces the object's old one, which is why just one is counted afterwards.
  EXPECT_TRUE(second->Open(L"Second again", kOrigin, kSize));
  EXPECT_EQ(WindowsOfClassOnThisThread().size(), 1u);
}

TEST_F(Win32WindowTest, LastWindowObjectUnregistersTheClass) {
  // The object that was never opened is covered too: its destructor is expected to make the
  // unregister call all the same.
  for (bool opened : {true, false}) {
    SCOPED_TRACE(opened ? "opened" : "never opened");
    g_seen = {};
    {
      Win32Window window;
      if (opened) {
        ASSERT_TRUE(window.Open(L"Last", kOrigin, kSize));
        EXPECT_TRUE(ClassRegistered());
        EXPECT_TRUE(WindowClassRegistry::Instance().registered);
      }
    }
    // Asks for at least one call, not exactly one, and the loop below then holds every call to the
    // same arguments.
    ASSERT_FALSE(g_seen.unregister_class.empty());
    for (const UnregisterClassCall& call : g_seen.unregister_class) {
      EXPECT_EQ(call.class_name, kWindowClassName);
      EXPECT_EQ(call.instance, nullptr);
    }
    EXPECT_FALSE(ClassRegistered());
    EXPECT_FALSE(WindowClassRegistry::Instance().registered);
  }
}

TEST_F(Win32WindowTest, NativeHandleIsTheWindowOnlyWhileItExists) {
  struct Case {
    const char* name;
    std::function<void(Win32Window&)> end;
  };
  const Case cases[] = {
      {"teardown", [](Win32Window& window) { window.Teardown(); }},
      {"destroyed from outside", [](Win32Window& window) { DestroyWindow(window.NativeHandle()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Destroyed at the end of each pass with its window already gone, so the destructor is
    // exercised without a handle too.
    Win32Window window;
    EXPECT_EQ(window.NativeHandle(), nullptr);
    ASSERT_TRUE(window.Open(L"Handle", kOrigin, kSize));
    HWND hwnd = window.NativeHandle();
    EXPECT_TRUE(IsWindow(hwnd));

    c.end(window);
    EXPECT_EQ(window.NativeHandle(), nullptr);
    EXPECT_FALSE(IsWindow(hwnd));
  }
}

TEST_F(Win32WindowTest, ShowTellsWhetherTheWindowWasVisibleAlready) {
  Win32Window window;
  ASSERT_TRUE(window.Open(L"Show", kOrigin, kSize));
  // The result describes the state before the call, so it is false for the first show even though
  // the window is visible afterwards.
  EXPECT_FALSE(window.Show());
  EXPECT_TRUE(IsWindowVisible(window.NativeHandle()));
  EXPECT_TRUE(window.Show());
}

// --- Hooks ---

// Ends itself with Teardown in its own destructor, as FlutterWindow does, and says how often
// BeforeTeardown ran in all.
class SelfEndingWindow : public RecordingWindow {
 public:
  // Keeps a reference, so the caller's counter must outlive the window. The result can be read
  // only once the object is gone.
  explicit SelfEndingWindow(int& calls_in_all) : calls_in_all_(calls_in_all) {}
  ~SelfEndingWindow() override {
    // While this destructor runs, virtual calls still reach the BeforeTeardown override inherited
    // from RecordingWindow. By the time the Win32Window destructor runs that override is out of
    // reach and would not be counted.
    Teardown();
    calls_in_all_ = before_teardown_calls;
  }
  SelfEndingWindow(const SelfEndingWindow&) = delete;
  SelfEndingWindow& operator=(const SelfEndingWindow&) = delete;

 private:
  int& calls_in_all_;
};

// Once for each window the object had (and once for an object that never had one), however many
// teardowns follow: the destructor's included.
TEST_F(Win32WindowTest, BeforeTeardownRunsInEveryTeardown) {
  struct Case {
    const char* name;
    bool open_first;
    std::function<void(RecordingWindow&)> act;
    // Counted from the reset just before act, so the call made by a preceding Open is left out.
    int expected_calls;
    // The counter isn't reset again, so this total includes expected_calls. For "open again", the
    // second Open ends the old window and gives 1, and the destructor ends the new one and gives
    // 2.
    int expected_calls_once_destroyed;
  };
  const Case cases[] = {
      // Once as it opens (the object had no window), once as the destructor ends the window.
      {"first open", false, [](RecordingWindow& w) { w.Open(L"Hooks", kOrigin, kSize); }, 1, 2},
      {"teardown without a window", false, [](RecordingWindow& w) { w.Teardown(); }, 1, 1},
      // Once, inside the WM_DESTROY the teardown causes.
      {"teardown of an open window", true, [](RecordingWindow& w) { w.Teardown(); }, 1, 1},
      {"open again", true, [](RecordingWindow& w) { w.Open(L"Hooks", kOrigin, kSize); }, 1, 2},
      {"window destroyed from outside", true, [](RecordingWindow& w) { DestroyWindow(w.NativeHandle()); }, 1, 1},
      // A user's close: the window goes inside the loop, and the host's Teardown follows.
      {"window destroyed from outside, then teardown", true,
       [](RecordingWindow& w) {
         DestroyWindow(w.NativeHandle());
         w.Teardown();
       },
       1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A value no count can have, so a destructor that failed to report would show up.
    int calls_in_all = -1;
    {
      SelfEndingWindow window(calls_in_all);
      if (c.open_first) {
        ASSERT_TRUE(window.Open(L"Hooks", kOrigin, kSize));
      }
      // The first Open already ran the hook once, since the object had no window then; without
      // this reset each open_first case would be one too high.
      window.before_teardown_calls = 0;
      c.act(window);
      EXPECT_EQ(window.before_teardown_calls, c.expected_calls);
      EXPECT_LE(WindowsOfClassOnThisThread().size(), 1u);
    }
    EXPECT_EQ(calls_in_all, c.expected_calls_once_destroyed);
  }
}

// A derived class that ends its own part in its own destructor, as every derived class must: the
// base's destructor runs no hook.
class PartOwningWindow : public RecordingWindow {
 public:
  ~PartOwningWindow() override {
    // Records whether the window was still there when the derived part ended. It must be, as a
    // part that lives in the window may need it to shut down.
    part_ended_with_window = IsWindow(NativeHandle()) != FALSE;
    ++parts_ended;
  }
  // Static because the test reads both values after the object has been destroyed.
  static inline int parts_ended = 0;
  static inline bool part_ended_with_window = false;
};

TEST_F(Win32WindowTest, DestroyingTheObjectEndsTheDerivedPartFirstAndSendsTheHalfDestroyedObjectNoMessage) {
  // Static values outlast a test, so a repeated run in one process needs a fresh start.
  PartOwningWindow::parts_ended = 0;
  auto window = std::make_unique<PartOwningWindow>();
  ASSERT_TRUE(window->Open(L"Parts", kOrigin, kSize));
  HWND hwnd = window->NativeHandle();
  // From here on the log holds only the messages of the destruction, so the loop at the end may
  // reject every object entry.
  g_seen = {};

  window.reset();
  EXPECT_EQ(PartOwningWindow::parts_ended, 1);
  EXPECT_TRUE(PartOwningWindow::part_ended_with_window);
  EXPECT_FALSE(IsWindow(hwnd));
  // The window's last messages go to the default procedure: neither the derived handler (its part
  // has ended) nor the base's (which would run the base's teardown on a derived object) sees them.
  for (UINT message : {static_cast<UINT>(WM_DESTROY), static_cast<UINT>(WM_NCDESTROY)}) {
    SCOPED_TRACE(testing::Message() << "message " << message);
    EXPECT_TRUE(DefaultHandled(hwnd, message));
  }
  for (const MessageEvent& event : g_seen.messages) {
    EXPECT_NE(event.source, MessageEvent::kObject) << "message " << event.message;
  }
}

TEST_F(Win32WindowTest, OpenFailsWhenAfterOpenRefusesButKeepsTheHiddenWindowUntilTeardown) {
  RecordingWindow window;
  window.after_open_result = false;
  // Open reports failure, yet the handle stays valid: the caller still has a hidden window, which
  // goes with Teardown or with the object.
  EXPECT_FALSE(window.Open(L"Refused", kOrigin, kSize));

  EXPECT_EQ(window.after_open_calls, 1);
  HWND hwnd = window.NativeHandle();
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(window.window_in_after_open, hwnd);
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_FALSE(IsWindowVisible(hwnd));

  window.Teardown();
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(window.NativeHandle(), nullptr);
}

TEST_F(Win32WindowTest, MessagesBeforeNcCreateNeverReachTheObject) {
  RecordingWindow window;
  ASSERT_TRUE(window.Open(L"Early", kOrigin, kSize));
  HWND hwnd = window.NativeHandle();

  // Keeps this window's entries in their order, because the system may send messages to other
  // windows of the thread meanwhile.
  std::vector<MessageEvent> events;
  for (const MessageEvent& event : g_seen.messages) {
    if (event.window == hwnd) {
      events.push_back(event);
    }
  }
  // The list's size stands for "not found", and the loop replaces it only once, so the index names
  // the first WM_NCCREATE.
  size_t nc_create = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].message == WM_NCCREATE) {
      // WM_NCCREATE itself must go to the default procedure alone; the object gets only what
      // follows it.
      EXPECT_EQ(events[i].source, MessageEvent::kDefault);
      if (nc_create == events.size()) {
        nc_create = i;
      }
    }
  }
  ASSERT_LT(nc_create, events.size());
  // Without an earlier message the loop below would check nothing and pass for no reason.
  ASSERT_GT(nc_create, 0u) << "no message came before WM_NCCREATE";
  EXPECT_EQ(events[0].message, static_cast<UINT>(WM_GETMINMAXINFO));
  for (size_t i = 0; i < nc_create; ++i) {
    EXPECT_EQ(events[i].source, MessageEvent::kDefault) << "message " << events[i].message;
  }
  // After the binding the object does get the window's messages (WM_NCCALCSIZE, WM_CREATE, ...).
  bool object_got_create = false;
  for (size_t i = nc_create; i < events.size(); ++i) {
    object_got_create |= events[i].source == MessageEvent::kObject && events[i].message == WM_CREATE;
  }
  EXPECT_TRUE(object_got_create);
}

// --- Messages ---

TEST_F(Win32WindowTest, SizeWithoutContentIsHandledWithoutTheDefaultProcedure) {
  Win32Window window;
  ASSERT_TRUE(window.Open(L"Size", kOrigin, kSize));
  HWND hwnd = window.NativeHandle();
  g_seen = {};

  // The message is sent by hand, so the real window keeps its size. The result 0 and the absent
  // default entry together show that it was handled even with nothing to resize.
  EXPECT_EQ(SendMessageW(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(400, 300)), 0);
  EXPECT_FALSE(DefaultHandled(hwnd, WM_SIZE));
}

// A child parked in a window of its own until a test embeds it.
struct ParkedContent {
  // A WS_CHILD window cannot be created without a parent, hence the parking window. It is declared
  // first, so the content, destroyed in reverse order, goes before it.
  UniqueWindow parking{CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr)};
  UniqueWindow content{CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, parking.get(), nullptr,
                                       nullptr, nullptr)};
};

TEST_F(Win32WindowTest, ContentFillsTheClientAreaAndFollowsResizes) {
  Win32Window window;
  ASSERT_TRUE(window.Open(L"Content", kOrigin, kSize));
  HWND hwnd = window.NativeHandle();
  // Declared after the window and so destroyed before it. In the other order the frame would take
  // its child along and leave the deleter with a dead handle.
  ParkedContent parked;
  HWND content = parked.content.get();
  ASSERT_NE(content, nullptr);

  window.EmbedContent(content);
  EXPECT_EQ(GetParent(content), hwnd);
  EXPECT_TRUE(SameRect(ChildRect(content), window.ClientBounds()));
  EXPECT_EQ(GetFocus(), content);

  const RECT before = window.ClientBounds();
  // SWP_NOMOVE makes the system ignore the two zeros, so only the size changes, and the frame gets
  // a real WM_SIZE.
  SetWindowPos(hwnd, nullptr, 0, 0, 900, 600, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  const RECT after = window.ClientBounds();
  // Makes sure the client area really changed; otherwise the content could match it without having
  // followed.
  EXPECT_FALSE(EqualRect(&before, &after));
  EXPECT_TRUE(SameRect(ChildRect(content), after));
}

TEST_F(Win32WindowTest, ActivationChangesGiveTheFocusToTheContent) {
  Win32Window window;
  ASSERT_TRUE(window.Open(L"Focus", kOrigin, kSize));
  HWND hwnd = window.NativeHandle();
  ParkedContent parked;
  HWND content = parked.content.get();
  window.EmbedContent(content);

  // Deactivation counts as well: the content is expected to get the focus in all three states.
  for (WPARAM state : {WA_INACTIVE, WA_ACTIVE, WA_CLICKACTIVE}) {
    SCOPED_TRACE(testing::Message() << "state " << state);
    // Embedding already gave the content the focus, so it is taken away first. Otherwise the check
    // could pass without the message doing anything.
    SetFocus(nullptr);
    ASSERT_EQ(GetFocus(), nullptr);
    EXPECT_EQ(SendMessageW(hwnd, WM_ACTIVATE, state, 0), 0);
    EXPECT_EQ(GetFocus(), content);
  }
}

// A hand-off gives the frame the focus; the keys must still reach the content.
TEST_F(Win32WindowTest, FocusGivenToTheFrameGoesOnToTheContent) {
  Win32Window window;
  ASSERT_TRUE(window.Open(L"Focus", kOrigin, kSize));
  HWND hwnd = window.NativeHandle();
  SetFocus(hwnd);
  EXPECT_EQ(GetFocus(), hwnd) << "without content the frame keeps it";

  ParkedContent parked;
  HWND content = parked.content.get();
  window.EmbedContent(content);
  // Clears the focus that embedding set, so the content can have it at the end only because the
  // frame passed it on.
  SetFocus(nullptr);
  SetFocus(hwnd);
  EXPECT_EQ(GetFocus(), content);
}

TEST_F(Win32WindowTest, DpiChangeAppliesTheSuggestedRectangle) {
  Win32Window window;
  ASSERT_TRUE(window.Open(L"DPI", kOrigin, kSize));
  HWND hwnd = window.NativeHandle();
  g_seen = {};

  RECT suggested{40, 30, 40 + 1500, 30 + 850};
  // The low and high words carry the horizontal and vertical DPI, and the LPARAM points to the
  // rectangle the system proposes for the new scale.
  EXPECT_EQ(SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(120, 120), reinterpret_cast<LPARAM>(&suggested)), 0);

  ASSERT_EQ(g_seen.set_window_pos.size(), 1u);
  const SetWindowPosCall& call = g_seen.set_window_pos[0];
  EXPECT_EQ(call.window, hwnd);
  EXPECT_EQ(call.insert_after, nullptr);
  // The request holds a size, not corners, so the edges are rebuilt: 40 + 1500 = 1540 and 30 + 850
  // = 880.
  EXPECT_TRUE(SameRect({call.x, call.y, call.x + call.width, call.y + call.height}, suggested));
  EXPECT_EQ(call.flags, static_cast<UINT>(SWP_NOZORDER | SWP_NOACTIVATE));
  EXPECT_TRUE(SameRect(WindowRect(hwnd), suggested));
}

TEST_F(Win32WindowTest, DestroyPostsQuitOnlyWhenAskedTo) {
  struct Case {
    const char* name;
    bool quit_on_destroy;
    bool destroy_from_outside;  // else the object goes, taking its window along
    // An empty value means no quit message at all, which differs from a quit message with exit
    // code 0.
    std::optional<WPARAM> quit;
  };
  const Case cases[] = {
      {"closed, quitting", true, true, 0},
      {"closed, not quitting", false, true, std::nullopt},
      {"object destroyed, quitting", true, false, 0},
      {"object destroyed, not quitting", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = std::make_unique<Win32Window>();
    ASSERT_TRUE(window->Open(L"Quit", kOrigin, kSize));
    window->SetQuitOnDestroy(c.quit_on_destroy);
    if (c.destroy_from_outside) {
      DestroyWindow(window->NativeHandle());
      // Looked at before the object goes, so the quit must come from the window's destruction and
      // not from the object's destructor.
      EXPECT_EQ(TakeQuitMessage(), c.quit);
    }
    window.reset();
    if (!c.destroy_from_outside) {
      EXPECT_EQ(TakeQuitMessage(), c.quit);
    }
    // The quit has already been taken by now, so this shows that destroying the object after its
    // window posts no second one.
    EXPECT_EQ(TakeQuitMessage(), std::nullopt);
  }
}

// --- Message handlers ---

// Who saw the probe, in order: handlers by name, the window's own HandleMessage as "own".
std::vector<std::string> g_probed;
// Lies in the range reserved for an application's private messages, so the system doesn't send it
// and each probe in the log is the test's own.
constexpr UINT kProbe = WM_APP + 9;
// Differs from 0 and from the 5 a handler answers with, so the result alone tells who replied.
constexpr LRESULT kOwnResult = 77;

class ProbedWindow : public Win32Window {
 public:
  int before_teardown_calls = 0;

 protected:
  // Ends the probe here with its own result. WM_NCDESTROY is noted and still passed to the base,
  // which needs it to let go of the window.
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override {
    if (message == kProbe) {
      g_probed.push_back("own");
      return kOwnResult;
    }
    if (message == WM_NCDESTROY) g_probed.push_back("own:ncdestroy");
    return Win32Window::HandleMessage(window, message, wparam, lparam);
  }
  void BeforeTeardown() override { ++before_teardown_calls; }
};

// Notes what it sees; takes the probe when told to, and may destroy the window or take a handler
// away (itself, say) as it passes the probe on.
class NamedHandler : public MessageHandler {
 public:
  explicit NamedHandler(std::string name) : name_(std::move(name)) {}
  // An empty result lets the message go on to the next handler and at last to the window. A value
  // ends it here and becomes the result of SendMessageW.
  std::optional<LRESULT> OnWindowMessage(HWND window, UINT message, WPARAM, LPARAM) override {
    if (message == WM_NCDESTROY) g_probed.push_back(name_ + ":ncdestroy");
    if (message != kProbe) return std::nullopt;
    g_probed.push_back(name_);
    if (takes_probe) return 5;
    if (destroys_window) {
      // The destruction runs nested inside this call: every handler sees WM_NCDESTROY before the
      // probe returns. The 0 then ends the probe, as there is no window left to receive it.
      DestroyWindow(window);
      return 0;
    }
    // The exchange clears the pointer before the removal, so it happens for one probe only.
    // Whoever sets removes must have set owner too.
    if (removes != nullptr) owner->RemoveMessageHandler(*std::exchange(removes, nullptr));
    return std::nullopt;
  }
  bool takes_probe = false;
  bool destroys_window = false;
  Win32Window* owner = nullptr;
  const MessageHandler* removes = nullptr;

 private:
  std::string name_;
};

using Probed = std::vector<std::string>;

// A window with two handlers, "first" and "second", in that order; open once Open is called.
struct HandledWindow {
  // Handlers are added before any window exists. The body runs after all members are built, so
  // using window here is fine although it is declared last.
  HandledWindow() {
    window.AddMessageHandler(first);
    window.AddMessageHandler(second);
  }
  bool Open() { return window.Open(L"Handlers", kOrigin, kSize); }
  NamedHandler first{"first"};
  NamedHandler second{"second"};
  ProbedWindow window;  // last: it goes before its handlers
};

// Empties the log first, so it holds the route of this one probe. SendMessageW returns only after
// the window has handled the message.
LRESULT Probe(Win32Window& window) {
  g_probed.clear();
  return SendMessageW(window.NativeHandle(), kProbe, 0, 0);
}

TEST_F(Win32WindowTest, HandlersSeeMessagesInTheOrderAddedBeforeTheWindowItself) {
  HandledWindow handled;
  ASSERT_TRUE(handled.Open());
  EXPECT_EQ(Probe(handled.window), kOwnResult);
  EXPECT_EQ(g_probed, (Probed{"first", "second", "own"}));

  // Added again, a handler keeps its place and sees each message once.
  handled.window.AddMessageHandler(handled.first);
  EXPECT_EQ(Probe(handled.window), kOwnResult);
  EXPECT_EQ(g_probed, (Probed{"first", "second", "own"}));

  // A handler that takes the message ends it there.
  handled.first.takes_probe = true;
  EXPECT_EQ(Probe(handled.window), 5);
  EXPECT_EQ(g_probed, (Probed{"first"}));
}

TEST_F(Win32WindowTest, HandlersRemovedFromAnyPlaceAlsoDuringAMessage) {
  // Declared before its handlers and so destroyed after them, which is why each handler has to be
  // taken off before the test ends.
  ProbedWindow window;
  NamedHandler first("first");
  NamedHandler second("second");
  NamedHandler third("third");
  for (NamedHandler* handler : {&first, &second, &third}) {
    handler->owner = &window;
    window.AddMessageHandler(*handler);
  }
  ASSERT_TRUE(window.Open(L"Handlers", kOrigin, kSize));

  window.RemoveMessageHandler(second);
  EXPECT_EQ(Probe(window), kOwnResult);
  EXPECT_EQ(g_probed, (Probed{"first", "third", "own"}));

  // Taken away while its message goes through: that message still goes on, the next finds it gone.
  first.removes = &first;
  EXPECT_EQ(Probe(window), kOwnResult);
  EXPECT_EQ(g_probed, (Probed{"first", "third", "own"}));
  EXPECT_EQ(Probe(window), kOwnResult);
  EXPECT_EQ(g_probed, (Probed{"third", "own"}));

  // One further on taken away while a message goes through: the message no longer reaches it.
  window.AddMessageHandler(second);
  // The order is now third, second, so second is next in line at the moment third removes it.
  third.removes = &second;
  EXPECT_EQ(Probe(window), kOwnResult);
  EXPECT_EQ(g_probed, (Probed{"third", "own"}));

  // Added again after that, it stands once, last.
  window.AddMessageHandler(second);
  window.AddMessageHandler(first);
  EXPECT_EQ(Probe(window), kOwnResult);
  EXPECT_EQ(g_probed, (Probed{"third", "second", "first", "own"}));

  // Also required by the lifetimes: the window outlives the three handlers and mustn't hold on to
  // any when they go.
  for (NamedHandler* handler : {&first, &second, &third}) window.RemoveMessageHandler(*handler);
  EXPECT_EQ(Probe(window), kOwnResult);
  EXPECT_EQ(g_probed, (Probed{"own"}));
  // Taking away what is not there changes nothing.
  window.RemoveMessageHandler(second);
  EXPECT_EQ(Probe(window), kOwnResult);
  EXPECT_EQ(g_probed, (Probed{"own"}));
}

TEST_F(Win32WindowTest, TheWindowsDestructionReachesEveryHandlerAlsoFromInsideOne) {
  // Destroyed from outside, and by a handler in the middle of one of its messages.
  for (const bool from_a_message : {false, true}) {
    SCOPED_TRACE(from_a_message ? "from a message" : "from outside");
    HandledWindow handled;
    ASSERT_TRUE(handled.Open());
    ProbedWindow& window = handled.window;
    // Open has already run the hook once because the object had no window, and only the calls from
    // the destruction are to be counted.
    window.before_teardown_calls = 0;
    g_probed.clear();
    handled.first.destroys_window = from_a_message;
    if (from_a_message) {
      EXPECT_EQ(SendMessageW(window.NativeHandle(), kProbe, 0, 0), 0);
      // The probe stops at "first", which takes it after destroying the window, so neither
      // "second" nor "own" stands here for the probe. The three other entries come from the nested
      // WM_NCDESTROY.
      EXPECT_EQ(g_probed, (Probed{"first", "first:ncdestroy", "second:ncdestroy", "own:ncdestroy"}));
    } else {
      DestroyWindow(window.NativeHandle());
      EXPECT_EQ(g_probed, (Probed{"first:ncdestroy", "second:ncdestroy", "own:ncdestroy"}));
    }
    // The object's part ended once, with its window.
    EXPECT_EQ(window.NativeHandle(), nullptr);
    EXPECT_EQ(window.before_teardown_calls, 1);

    // The next window has the same handlers.
    handled.first.destroys_window = false;
    // Opens the same object again without adding the handlers anew, so they must have outlasted
    // the window.
    ASSERT_TRUE(handled.Open());
    EXPECT_EQ(Probe(window), kOwnResult);
    EXPECT_EQ(g_probed, (Probed{"first", "second", "own"}));
  }
}

// --- Where the window was left ---

constexpr wchar_t kPlacementTestKey[] = L"Software\\Kestrela Labs\\Kestrela Tests\\Win32Window";

class Win32WindowPlacementTest : public Win32WindowTest {
 protected:
  void SetUp() override {
    Win32WindowTest::SetUp();
    // Removes what an interrupted earlier run may have left, so each test starts with nothing
    // saved.
    RegDeleteKeyW(HKEY_CURRENT_USER, kPlacementTestKey);
  }
  void TearDown() override {
    // The test's windows have been destroyed by now, so nothing can write the key again after
    // this.
    RegDeleteKeyW(HKEY_CURRENT_USER, kPlacementTestKey);
    Win32WindowTest::TearDown();
  }
};

TEST_F(Win32WindowPlacementTest, OpensHiddenWhereItWasLeftAndShowsMaximisedWhenItWas) {
  {
    Win32Window window;
    window.RememberPlacement(kPlacementTestKey);
    ASSERT_TRUE(window.Open(L"Placement", kOrigin, kSize));
    ASSERT_EQ(g_seen.create_window.size(), 1u);
    const CreateWindowCall& first = g_seen.create_window[0];
    EXPECT_TRUE(SameRect({first.x, first.y, first.x + first.width, first.y + first.height}, {10, 10, 1290, 730}))
        << "nothing saved: the given origin and size";
    // Gives the window its normal rectangle before it is maximised. Both facts have to be saved,
    // the rectangle to restore to and the maximised state.
    SetWindowPos(window.NativeHandle(), nullptr, 200, 150, 900, 600, SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(window.NativeHandle(), SW_MAXIMIZE);
  }

  // The first window's scope has ended, which saved its placement. The log is emptied so the
  // second creation is the only one in it.
  g_seen = {};
  Win32Window window;
  window.RememberPlacement(kPlacementTestKey);
  ASSERT_TRUE(window.Open(L"Placement", kOrigin, kSize));
  HWND hwnd = window.NativeHandle();
  ASSERT_EQ(g_seen.create_window.size(), 1u);
  const CreateWindowCall& call = g_seen.create_window[0];
  // Created where it goes, hidden: nothing is seen at the default place first.
  EXPECT_TRUE(SameRect({call.x, call.y, call.x + call.width, call.y + call.height}, {200, 150, 1100, 750}));
  EXPECT_EQ(call.style & WS_VISIBLE, 0u);
  EXPECT_FALSE(IsWindowVisible(hwnd));
  EXPECT_FALSE(window.Show());
  EXPECT_TRUE(IsZoomed(hwnd));
  // Restoring shows that the normal rectangle was kept underneath: left 200 plus width 900 is
  // 1100, and top 150 plus height 600 is 750.
  ShowWindow(hwnd, SW_RESTORE);
  EXPECT_TRUE(SameRect(WindowRect(hwnd), {200, 150, 1100, 750}));
  // Only the first show puts it back maximised.
  ShowWindow(hwnd, SW_MAXIMIZE);
  // The result is true because the window is visible already, and this later show takes it out of
  // the maximised state.
  EXPECT_TRUE(window.Show());
  EXPECT_FALSE(IsZoomed(hwnd));
}

TEST_F(Win32WindowPlacementTest, SavedOnEveryWayTheWindowGoes) {
  struct Case {
    const char* name;
    // Takes the owner by reference so that a case can destroy the object itself and not only its
    // window.
    std::function<void(std::unique_ptr<Win32Window>&)> end;
  };
  const Case cases[] = {
      {"destroyed from outside", [](std::unique_ptr<Win32Window>& window) { DestroyWindow(window->NativeHandle()); }},
      {"torn down", [](std::unique_ptr<Win32Window>& window) { window->Teardown(); }},
      {"the object destroyed", [](std::unique_ptr<Win32Window>& window) { window.reset(); }},
      {"the session ends",
       [](std::unique_ptr<Win32Window>& window) { SendMessageW(window->NativeHandle(), WM_ENDSESSION, TRUE, 0); }},
  };
  int32_t left = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own position, 110, 120, 130 and 140, so a placement saved by an earlier
    // case cannot pass for this one.
    left += 10;
    auto window = std::make_unique<Win32Window>();
    window->RememberPlacement(kPlacementTestKey);
    ASSERT_TRUE(window->Open(L"Placement", kOrigin, kSize));
    SetWindowPos(window->NativeHandle(), nullptr, left, 60, 700, 500, SWP_NOZORDER | SWP_NOACTIVATE);
    c.end(window);
    // In the session case the window still exists here, so the placement must have been saved on
    // the message itself, without waiting for the destruction.
    const std::optional<WindowPlacement> saved = LoadWindowPlacement(kPlacementTestKey);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->x, left);
    EXPECT_EQ(saved->y, 60);
    EXPECT_EQ(saved->width, 700);
    EXPECT_EQ(saved->height, 500);
  }
}

TEST_F(Win32WindowPlacementTest, AWindowLeftMaximisedAndClosedBeforeItsFirstShowStaysMaximised) {
  {
    Win32Window window;
    window.RememberPlacement(kPlacementTestKey);
    ASSERT_TRUE(window.Open(L"Placement", kOrigin, kSize));
    SetWindowPos(window.NativeHandle(), nullptr, 200, 150, 900, 600, SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(window.NativeHandle(), SW_MAXIMIZE);
  }
  // Opened and closed again without a show (a close before the application's first frame).
  {
    // This window is never shown and so never really maximised. Saving only its visible state
    // would lose the flag; the pending maximised state has to be written back.
    Win32Window window;
    window.RememberPlacement(kPlacementTestKey);
    ASSERT_TRUE(window.Open(L"Placement", kOrigin, kSize));
  }
  const std::optional<WindowPlacement> saved = LoadWindowPlacement(kPlacementTestKey);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->maximized);
  EXPECT_EQ(saved->x, 200);
  EXPECT_EQ(saved->width, 900);
}

TEST_F(Win32WindowPlacementTest, NothingIsSavedUnlessAsked) {
  auto window = std::make_unique<Win32Window>();
  ASSERT_TRUE(window->Open(L"Placement", kOrigin, kSize));
  SetWindowPos(window->NativeHandle(), nullptr, 300, 60, 700, 500, SWP_NOZORDER | SWP_NOACTIVATE);
  window.reset();
  // SetUp deleted the key, so anything loaded here would have been saved by this window without a
  // request.
  EXPECT_FALSE(LoadWindowPlacement(kPlacementTestKey));
}

}  // namespace
