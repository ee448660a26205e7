#include "window/message_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Who saw which message, in order: filters by name, the window's own procedure as "own".
std::vector<std::string> g_seen;
constexpr LRESULT kOwnResult = 77;
constexpr UINT kProbe = WM_APP + 9;

LRESULT CALLBACK OwnProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kProbe) {
    g_seen.push_back("own");
    return kOwnResult;
  }
  if (message == WM_NCDESTROY) g_seen.push_back("own:ncdestroy");
  return DefWindowProcW(window, message, wparam, lparam);
}

// A window of its own class with OwnProcedure, destroyed with the object.
class TestWindow {
 public:
  TestWindow() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = OwnProcedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"KestrelaMessageFilterTest";
    RegisterClassW(&window_class);
    handle = CreateWindowExW(0, window_class.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                             window_class.hInstance, nullptr);
  }
  ~TestWindow() {
    if (IsWindow(handle)) DestroyWindow(handle);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  HWND handle = nullptr;
};

// Notes what it sees; takes the probe when told to, and may take a filter away (itself, say) as it
// passes the probe on.
class NamedFilter : public MessageFilter {
 public:
  explicit NamedFilter(std::string name) : name_(std::move(name)) {}
  LRESULT FilterMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override {
    if (message == kProbe || message == WM_NCDESTROY) g_seen.push_back(name_ + (message == kProbe ? "" : ":ncdestroy"));
    if (message == kProbe && takes_probe) return 5;
    if (message == kProbe && destroys_window) {
      DestroyWindow(window);
      return 0;
    }
    if (message == kProbe && removes != nullptr) RemoveMessageFilter(window, *std::exchange(removes, nullptr));
    return PassOnMessage(window, *this, message, wparam, lparam);
  }
  bool takes_probe = false;
  bool destroys_window = false;
  const MessageFilter* removes = nullptr;

 private:
  std::string name_;
};

WNDPROC ProcedureOf(HWND window) { return reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC)); }

LRESULT Probe(HWND window) {
  g_seen.clear();
  return SendMessageW(window, kProbe, 0, 0);
}

using Seen = std::vector<std::string>;

TEST(MessageFilter, TheLastAddedSeesFirstAndEachPassesOnToTheNext) {
  TestWindow window;
  NamedFilter first("first");
  NamedFilter second("second");
  ASSERT_TRUE(AddMessageFilter(window.handle, first));
  ASSERT_TRUE(AddMessageFilter(window.handle, second));
  EXPECT_EQ(Probe(window.handle), kOwnResult);
  EXPECT_EQ(g_seen, (Seen{"second", "first", "own"}));

  // Added again, a filter keeps its place and sees each message once.
  ASSERT_TRUE(AddMessageFilter(window.handle, first));
  EXPECT_EQ(Probe(window.handle), kOwnResult);
  EXPECT_EQ(g_seen, (Seen{"second", "first", "own"}));

  // A filter that takes the message ends it there.
  second.takes_probe = true;
  EXPECT_EQ(Probe(window.handle), 5);
  EXPECT_EQ(g_seen, (Seen{"second"}));
}

TEST(MessageFilter, RemovedFromAnyPlaceTheOthersStandAndTheLastGivesTheProcedureBack) {
  TestWindow window;
  NamedFilter first("first");
  NamedFilter second("second");
  NamedFilter third("third");
  for (NamedFilter* filter : {&first, &second, &third}) ASSERT_TRUE(AddMessageFilter(window.handle, *filter));

  RemoveMessageFilter(window.handle, second);
  EXPECT_EQ(Probe(window.handle), kOwnResult);
  EXPECT_EQ(g_seen, (Seen{"third", "first", "own"}));

  // Taken away while its message goes through: that message still goes on, the next finds it gone.
  third.removes = &third;
  EXPECT_EQ(Probe(window.handle), kOwnResult);
  EXPECT_EQ(g_seen, (Seen{"third", "first", "own"}));
  EXPECT_EQ(Probe(window.handle), kOwnResult);
  EXPECT_EQ(g_seen, (Seen{"first", "own"}));

  // One further on taken away while a message goes through: the message no longer reaches it.
  ASSERT_TRUE(AddMessageFilter(window.handle, second));
  second.removes = &first;
  EXPECT_EQ(Probe(window.handle), kOwnResult);
  EXPECT_EQ(g_seen, (Seen{"second", "own"}));

  RemoveMessageFilter(window.handle, second);
  EXPECT_EQ(ProcedureOf(window.handle), &OwnProcedure);
  EXPECT_EQ(Probe(window.handle), kOwnResult);
  EXPECT_EQ(g_seen, (Seen{"own"}));
  // Taking away what is not there changes nothing.
  RemoveMessageFilter(window.handle, second);
  EXPECT_EQ(ProcedureOf(window.handle), &OwnProcedure);
}

TEST(MessageFilter, AProcedurePutInFrontSinceStaysAndTheFiltersStillPassOn) {
  TestWindow window;
  NamedFilter filter("filter");
  ASSERT_TRUE(AddMessageFilter(window.handle, filter));
  // Someone else's subclass, put in front of ours the old way.
  static WNDPROC behind = nullptr;
  behind = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
      window.handle, GWLP_WNDPROC,
      reinterpret_cast<LONG_PTR>(+[](HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
        if (message == kProbe) g_seen.push_back("other");
        return CallWindowProcW(behind, hwnd, message, wparam, lparam);
      })));
  const WNDPROC others = ProcedureOf(window.handle);

  RemoveMessageFilter(window.handle, filter);
  EXPECT_EQ(ProcedureOf(window.handle), others);
  EXPECT_EQ(Probe(window.handle), kOwnResult);
  EXPECT_EQ(g_seen, (Seen{"other", "own"}));
  // Added again, behind the other one.
  ASSERT_TRUE(AddMessageFilter(window.handle, filter));
  EXPECT_EQ(Probe(window.handle), kOwnResult);
  EXPECT_EQ(g_seen, (Seen{"other", "filter", "own"}));
}

TEST(MessageFilter, TheWindowsDestructionReachesEveryFilterAndThenTheyAreLetGo) {
  NamedFilter filter("filter");
  // Destroyed from outside, and by a filter in the middle of one of its messages.
  for (const bool from_a_message : {false, true}) {
    SCOPED_TRACE(from_a_message ? "from a message" : "from outside");
    HWND destroyed = nullptr;
    {
      TestWindow window;
      ASSERT_TRUE(AddMessageFilter(window.handle, filter));
      destroyed = window.handle;
      g_seen.clear();
      filter.destroys_window = from_a_message;
      if (from_a_message) {
        SendMessageW(window.handle, kProbe, 0, 0);
        EXPECT_EQ(g_seen, (Seen{"filter", "filter:ncdestroy", "own:ncdestroy"}));
      } else {
        DestroyWindow(window.handle);
        EXPECT_EQ(g_seen, (Seen{"filter:ncdestroy", "own:ncdestroy"}));
      }
      filter.destroys_window = false;
    }
    // Nothing of the window is kept: its handle (which a new window could be given) finds no filter
    // and no procedure of the old window.
    g_seen.clear();
    EXPECT_EQ(PassOnMessage(destroyed, filter, kProbe, 0, 0), 0);
    EXPECT_TRUE(g_seen.empty());
  }
  TestWindow next;
  ASSERT_TRUE(AddMessageFilter(next.handle, filter));
  EXPECT_EQ(Probe(next.handle), kOwnResult);
  EXPECT_EQ(g_seen, (Seen{"filter", "own"}));
}

TEST(MessageFilter, OnlyTheWindowsOwnThreadCanAddOne) {
  TestWindow window;
  NamedFilter filter("filter");
  bool added = true;
  DWORD error = 0;
  std::thread other([&] {
    added = AddMessageFilter(window.handle, filter);
    error = GetLastError();
  });
  other.join();
  EXPECT_FALSE(added);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(ProcedureOf(window.handle), &OwnProcedure);
  EXPECT_FALSE(AddMessageFilter(nullptr, filter));
}

}  // namespace
