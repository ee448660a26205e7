// The view host with the stand-in embedding: real windows, real messages, the application stand-in
// drawing the frames.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/import_hook.h"
#include "support/kestrela_process.h"
#include "window/flutter_window.h"

using testing_support::EventsNamed;
using testing_support::ImportHook;
using testing_support::ReadTrace;
using testing_support::TempFilePath;

namespace {

constexpr UINT kClaimedMessage = WM_USER + 42;
// DefWindowProcW answers 0 to a private message it does not know, so this non-zero value can only
// have come from the embedding's hook.
constexpr LRESULT kClaimedResult = 4242;

// Messages of the window under test that reached DefWindowProcW from the window's own code.
HWND g_watched = nullptr;
// Filled by RecordingDefWindowProc in order of arrival; a message handled twice would appear
// twice, which an exact comparison of the whole list catches.
std::vector<UINT> g_default_handled;
using DefWindowProcFunction = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
DefWindowProcFunction g_default_proc = nullptr;  // the real one: this program's own calls are hooked

// Records first, then passes the call on, so the window behaves as it would without the hook.
// While g_watched is null, the messages of a window being created are forwarded but not recorded.
LRESULT WINAPI RecordingDefWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (window == g_watched) g_default_handled.push_back(message);
  return g_default_proc(window, message, wparam, lparam);
}

using TopLevelHook = bool (*)(FlutterDesktopViewControllerRef, HWND, UINT, WPARAM, LPARAM, LRESULT*);
// Shared by the two replacements below, which call it without a null check. A test must set it
// from its hook's original() before it opens a window, or the first message forwarded would call
// through null.
TopLevelHook g_embedding_hook = nullptr;

// The embedding claims one message; everything else goes to the stand-in as usual.
bool ClaimingTopLevelWindowProc(FlutterDesktopViewControllerRef controller, HWND window, UINT message, WPARAM wparam,
                                LPARAM lparam, LRESULT* result) {
  if (message == kClaimedMessage) {
    *result = kClaimedResult;
    return true;
  }
  return g_embedding_hook(controller, window, message, wparam, lparam, result);
}

// Top-level messages the embedding was handed while its view controller was being destroyed.
using ViewControllerDestroyFunction = void (*)(FlutterDesktopViewControllerRef);
ViewControllerDestroyFunction g_destroy_controller = nullptr;
// True only while the real destroy function runs inside WatchedViewControllerDestroy. Messages
// sent to the window during that call arrive before it returns, so the flag marks exactly those.
bool g_controller_ending = false;
std::vector<UINT> g_messages_while_ending;
HWND g_window_of_ending_controller = nullptr;
bool g_window_existed_as_controller_ended = false;

// Looks at the window before the real destroy function runs, so the answer describes the moment
// the controller starts to end. The test must have set g_window_of_ending_controller by then.
void WatchedViewControllerDestroy(FlutterDesktopViewControllerRef controller) {
  g_window_existed_as_controller_ended = IsWindow(g_window_of_ending_controller) != FALSE;
  g_controller_ending = true;
  g_destroy_controller(controller);
  g_controller_ending = false;
}

bool WatchingTopLevelWindowProc(FlutterDesktopViewControllerRef controller, HWND window, UINT message, WPARAM wparam,
                                LPARAM lparam, LRESULT* result) {
  if (g_controller_ending) g_messages_while_ending.push_back(message);
  return g_embedding_hook(controller, window, message, wparam, lparam, result);
}

// What the view host handed the embedding to make the engine and the view. The properties record
// lives only for the call, so its contents are copied.
struct EngineRequest {
  // The texts are optional so that a null pointer (no value) stays distinct from an empty text;
  // the entry point check depends on that difference.
  std::optional<std::wstring> assets_path;
  std::optional<std::wstring> icu_data_path;
  std::optional<std::wstring> aot_library_path;
  std::optional<std::string> entry_point;
  // The numbers start at -1, which no check expects, so a value that was not copied cannot pass
  // for a real 0.
  int argument_count = -1;
  bool argument_array_null = false;
  std::vector<std::string> arguments;
  int32_t engine_option_1 = -1;
  int32_t engine_option_2 = -1;
};
std::vector<EngineRequest> g_engine_requests;
std::vector<SIZE> g_view_sizes;

template <typename Char>
std::optional<std::basic_string<Char>> CopyText(const Char* text) {
  // A null pointer must be caught here, because constructing a string from null is undefined.
  if (text == nullptr) return std::nullopt;
  return std::basic_string<Char>(text);
}

using EngineCreateFunction = FlutterDesktopEngineRef (*)(const FlutterDesktopEngineProperties*);
EngineCreateFunction g_create_engine = nullptr;

// Copies the whole request before calling the real function, so the request is on record even if
// making the engine fails.
FlutterDesktopEngineRef RecordingEngineCreate(const FlutterDesktopEngineProperties* properties) {
  EngineRequest request;
  request.assets_path = CopyText(properties->assets_path);
  request.icu_data_path = CopyText(properties->icu_data_path);
  request.aot_library_path = CopyText(properties->aot_library_path);
  request.entry_point = CopyText(properties->dart_entrypoint);
  request.argument_count = properties->dart_entrypoint_argc;
  request.argument_array_null = properties->dart_entrypoint_argv == nullptr;
  // The array is null when there are no arguments, so it is tested before it is indexed. A
  // positive count with a null array leaves the list empty, and the comparison of the arguments
  // then fails instead of crashing.
  for (int i = 0; i < properties->dart_entrypoint_argc && properties->dart_entrypoint_argv != nullptr; ++i) {
    request.arguments.push_back(properties->dart_entrypoint_argv[i]);
  }
  request.engine_option_1 = properties->engine_option_1;
  request.engine_option_2 = properties->engine_option_2;
  g_engine_requests.push_back(request);
  return g_create_engine(properties);
}

using ViewControllerCreateFunction = FlutterDesktopViewControllerRef (*)(int, int, FlutterDesktopEngineRef);
ViewControllerCreateFunction g_create_controller = nullptr;

FlutterDesktopViewControllerRef RecordingViewControllerCreate(int width, int height, FlutterDesktopEngineRef engine) {
  // Stored before the view exists: this is the size asked for, not one the view got from a later
  // resize.
  g_view_sizes.push_back(SIZE{width, height});
  return g_create_controller(width, height, engine);
}

// Each test gets its trace through an environment variable, which has to be set before a window is
// opened. Count then reads back the events written to that file.
class FlutterWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trace_path_ = TempFilePath(L"kfw");
    SetEnvironmentVariableW(L"KESTRELA_TRACE", trace_path_.c_str());
    // These globals outlive a test, so a handle or message left by the previous one must not count
    // in the next.
    g_default_handled.clear();
    g_watched = nullptr;
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"KESTRELA_TRACE", nullptr);
    DeleteFileW(trace_path_.c_str());
  }

  // Reads the file anew on each call and counts from the start of the test, not since the previous
  // call.
  size_t Count(const char* event) { return EventsNamed(ReadTrace(trace_path_), event).size(); }

  // Runs the message loop until the predicate holds or 10 s have passed.
  static bool PumpUntil(const std::function<bool()>& predicate) {
    const ULONGLONG deadline = GetTickCount64() + 10000;
    // The predicate is tested before any message is dispatched, so a condition that already holds
    // returns at once with the queue untouched.
    while (!predicate()) {
      if (GetTickCount64() > deadline) return false;
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
      // Gives up the processor between passes; with 5 ms each, the 10 s allow at most about 2000
      // passes.
      Sleep(5);
    }
    return true;
  }

  std::wstring trace_path_;
};

TEST_F(FlutterWindowTest, HiddenUntilTheFirstFrameThenShownWithTheViewFillingTheClientArea) {
  FlutterWindow window{ProjectDescription(L"data")};
  ASSERT_TRUE(window.Open(L"view host test", LogicalPoint{10, 10}, LogicalSize{640, 480}));
  HWND native = window.NativeHandle();
  // Nothing has pumped the queue since Open returned, so the first frame cannot have been shown
  // yet through a queued message.
  EXPECT_FALSE(IsWindowVisible(native));
  EXPECT_EQ(Count("frame"), 0u);

  ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(native) != FALSE; }));
  EXPECT_EQ(Count("frame"), 1u);

  HWND view = window.ViewController()->view()->GetNativeWindow();
  EXPECT_EQ(GetParent(view), native);
  RECT client{};
  RECT outer{};
  RECT content{};
  GetClientRect(native, &client);
  GetWindowRect(native, &outer);
  GetClientRect(view, &content);
  // A client rectangle starts at 0,0, so right and bottom are its width and height and can be
  // compared directly.
  EXPECT_EQ(content.right, client.right);
  EXPECT_EQ(content.bottom, client.bottom);
  EXPECT_LT(client.bottom, outer.bottom - outer.top);  // the frame is not part of the view
}

TEST_F(FlutterWindowTest, TheViewIsMadeTheSizeOfTheClientAreaNotOfTheWindow) {
  // Declared before the window, so the window is destroyed first and the hook outlasts every call
  // it makes.
  ImportHook hook("FlutterDesktopViewControllerCreate", &RecordingViewControllerCreate);
  ASSERT_TRUE(hook.installed());
  g_create_controller = hook.original<ViewControllerCreateFunction>();
  g_view_sizes.clear();

  FlutterWindow window{ProjectDescription(L"data")};
  ASSERT_TRUE(window.Open(L"view host test", LogicalPoint{10, 10}, LogicalSize{640, 480}));
  RECT client{};
  RECT outer{};
  GetClientRect(window.NativeHandle(), &client);
  GetWindowRect(window.NativeHandle(), &outer);
  // Stops the test here if no view was made, since the next lines index the first entry.
  ASSERT_EQ(g_view_sizes.size(), 1u);
  EXPECT_EQ(g_view_sizes[0].cx, client.right);
  EXPECT_EQ(g_view_sizes[0].cy, client.bottom);
  // Otherwise the check above could not tell the two sizes apart.
  EXPECT_LT(client.right, outer.right - outer.left);
  EXPECT_LT(client.bottom, outer.bottom - outer.top);
}

TEST_F(FlutterWindowTest, TheEngineIsMadeFromTheDescription) {
  ImportHook hook("FlutterDesktopEngineCreate", &RecordingEngineCreate);
  ASSERT_TRUE(hook.installed());
  g_create_engine = hook.original<EngineCreateFunction>();

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"no arguments", {}},
      // The link first, as a start with a link has it; an empty argument and one beyond ASCII.
      {"arguments", {"kestrela://open?auth_token=a%20b", "", "gr\xc3\xbc\xc3\x9f"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case opens its own window, so exactly one request must follow.
    g_engine_requests.clear();
    ProjectDescription project(L"data");
    project.entry_point_arguments = test.arguments;
    FlutterWindow window{project};
    ASSERT_TRUE(window.Open(L"view host test", LogicalPoint{10, 10}, LogicalSize{640, 480}));

    ASSERT_EQ(g_engine_requests.size(), 1u);
    const EngineRequest& request = g_engine_requests[0];
    EXPECT_EQ(request.assets_path, L"data\\flutter_assets");
    EXPECT_EQ(request.icu_data_path, L"data\\icudtl.dat");
    EXPECT_EQ(request.aot_library_path, L"data\\app.so");
    // The application's default entry point is named by an empty text; null names none at all.
    EXPECT_EQ(request.entry_point, std::string());
    EXPECT_EQ(request.argument_count, static_cast<int>(test.arguments.size()));
    // Without arguments the array itself must be null, not a pointer to an empty one.
    EXPECT_EQ(request.argument_array_null, test.arguments.empty());
    // Compared byte for byte: the link keeps its %20 undecoded, and the empty argument keeps its
    // place between the other two.
    EXPECT_EQ(request.arguments, test.arguments);
    EXPECT_EQ(request.engine_option_1, 0);
    EXPECT_EQ(request.engine_option_2, 0);
  }
}

TEST_F(FlutterWindowTest, TheEmbeddingSeesMessagesFirst) {
  ImportHook default_hook("DefWindowProcW", &RecordingDefWindowProc);
  ImportHook embedding_hook("FlutterDesktopViewControllerHandleTopLevelWindowProc", &ClaimingTopLevelWindowProc);
  ASSERT_TRUE(default_hook.installed());
  ASSERT_TRUE(embedding_hook.installed());
  // Both originals are fetched before the window is opened, because creating it already sends
  // messages through the replacements.
  g_default_proc = default_hook.original<DefWindowProcFunction>();
  g_embedding_hook = embedding_hook.original<TopLevelHook>();

  FlutterWindow window{ProjectDescription(L"data")};
  ASSERT_TRUE(window.Open(L"view host test", LogicalPoint{10, 10}, LogicalSize{640, 480}));
  // Set only after Open, so that the list holds nothing from the window's creation.
  g_watched = window.NativeHandle();

  // Claimed: the embedding's result and nothing else.
  EXPECT_EQ(SendMessageW(g_watched, kClaimedMessage, 0, 0), kClaimedResult);
  EXPECT_TRUE(g_default_handled.empty());

  // Not claimed: fonts reload, then the default handling.
  SendMessageW(g_watched, WM_FONTCHANGE, 0, 0);
  EXPECT_EQ(Count("fonts_reloaded"), 1u);
  // The whole list is compared, so the message must reach the default handling exactly once and
  // bring no other with it.
  EXPECT_EQ(g_default_handled, std::vector<UINT>{WM_FONTCHANGE});
}

TEST_F(FlutterWindowTest, ClosingTheWindowEndsTheEngineOnce) {
  {
    FlutterWindow window{ProjectDescription(L"data")};
    ASSERT_TRUE(window.Open(L"view host test", LogicalPoint{10, 10}, LogicalSize{640, 480}));
    // DestroyWindow sends WM_DESTROY and returns after it is handled, so the checks below need no
    // message loop.
    DestroyWindow(window.NativeHandle());
    EXPECT_EQ(window.ViewController(), nullptr);
    EXPECT_EQ(window.NativeHandle(), nullptr);
    EXPECT_EQ(Count("engine_destroyed"), 1u);
  }
  EXPECT_EQ(Count("engine_destroyed"), 1u);  // the destructor found nothing left to release
}

TEST_F(FlutterWindowTest, AWindowObjectDestroyedWhileOpenReleasesTheEngineBeforeTheWindow) {
  ImportHook destroy_hook("FlutterDesktopViewControllerDestroy", &WatchedViewControllerDestroy);
  ImportHook embedding_hook("FlutterDesktopViewControllerHandleTopLevelWindowProc", &WatchingTopLevelWindowProc);
  ASSERT_TRUE(destroy_hook.installed());
  ASSERT_TRUE(embedding_hook.installed());
  g_destroy_controller = destroy_hook.original<ViewControllerDestroyFunction>();
  g_embedding_hook = embedding_hook.original<TopLevelHook>();
  g_messages_while_ending.clear();

  // Kept outside the block because the window object is gone when the handle is checked.
  HWND native = nullptr;
  {
    FlutterWindow window{ProjectDescription(L"data")};
    ASSERT_TRUE(window.Open(L"view host test", LogicalPoint{10, 10}, LogicalSize{640, 480}));
    native = window.NativeHandle();
    g_window_of_ending_controller = native;
    // Starts false, so a true value afterwards proves that the destroy hook ran and found the
    // window standing.
    g_window_existed_as_controller_ended = false;
  }
  EXPECT_EQ(Count("engine_destroyed"), 1u);
  // The window class's own part ended first, while its window still stood.
  EXPECT_TRUE(g_window_existed_as_controller_ended);
  EXPECT_FALSE(IsWindow(native));
  // The view's end notifies the window, which must no longer hand the controller to the embedding.
  EXPECT_TRUE(g_messages_while_ending.empty());
}

TEST_F(FlutterWindowTest, WithoutAViewOpenFailsBeforeAnyPluginOrChannel) {
  FlutterWindow window{ProjectDescription(L"no-such-data")};
  EXPECT_FALSE(window.Open(L"view host test", LogicalPoint{10, 10}, LogicalSize{640, 480}));
  // The controller object is still there after the failure; only its view is null.
  EXPECT_EQ(window.ViewController()->view(), nullptr);
  const auto events = ReadTrace(trace_path_);
  EXPECT_TRUE(EventsNamed(events, "registrar").empty());
  EXPECT_TRUE(EventsNamed(events, "handler").empty());
  EXPECT_FALSE(IsWindowVisible(window.NativeHandle()));
}

}  // namespace
