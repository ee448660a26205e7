// The first frame's floor with no code of kestrela.exe's: the same engine, view and plugin libraries
// from the bundle, bound as the program loads (plain imports), the nine plugin registrations, and a
// plain top-level window titled "Kestrela", 1280 x 720, with the program's icon and manifest,
// shown at the engine's first frame, until it is closed. Written against the engine's C interface
// alone, so that nothing the host's window or start does is inside it. Laid out beside the bench's
// copy of the bundle: the engine finds the data folder beside the program file.
#include <windows.h>
#include <flutter_windows.h>

#include "window/app_icon.h"

#define BENCH_PLUGINS(X)               \
  X(AppLinksPluginCApi)                \
  X(AudioplayersWindowsPlugin)         \
  X(FlutterSecureStorageWindowsPlugin) \
  X(PermissionHandlerWindowsPlugin)    \
  X(PrintingPlugin)                    \
  X(ScreenRetrieverWindowsPluginCApi)  \
  X(TrayManagerPlugin)                 \
  X(UrlLauncherWindows)                \
  X(WindowManagerPlugin)

#define BENCH_DECLARE(name) __declspec(dllimport) void name##RegisterWithRegistrar(FlutterDesktopPluginRegistrarRef);
extern "C" {
BENCH_PLUGINS(BENCH_DECLARE)
}

namespace {

FlutterDesktopViewControllerRef g_controller = nullptr;
HWND g_view = nullptr;

LRESULT CALLBACK FloorWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  LRESULT result = 0;
  if (g_controller != nullptr &&
      FlutterDesktopViewControllerHandleTopLevelWindowProc(g_controller, window, message, wparam, lparam, &result)) {
    return result;
  }
  switch (message) {
    case WM_SIZE:
      if (g_view != nullptr) MoveWindow(g_view, 0, 0, LOWORD(lparam), HIWORD(lparam), TRUE);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

void ShowOnFirstFrame(void* window) { ShowWindow(static_cast<HWND>(window), SW_SHOWNORMAL); }

}  // namespace

int APIENTRY wWinMain(HINSTANCE instance, HINSTANCE, wchar_t*, int) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = FloorWindowProc;
  window_class.hInstance = instance;
  window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_APP_ICON));
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = L"BENCH_FLOOR_WINDOW";
  if (!RegisterClassExW(&window_class)) return 1;
  HWND window = CreateWindowExW(0, window_class.lpszClassName, L"Kestrela", WS_OVERLAPPEDWINDOW, 10, 10, 1280, 720,
                                nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return 1;

  RECT client{};
  GetClientRect(window, &client);
  FlutterDesktopEngineProperties properties{};
  properties.assets_path = L"data\\flutter_assets";
  properties.icu_data_path = L"data\\icudtl.dat";
  properties.aot_library_path = L"data\\app.so";
  g_controller =
      FlutterDesktopViewControllerCreate(client.right, client.bottom, FlutterDesktopEngineCreate(&properties));
  if (g_controller == nullptr) return 4;
  FlutterDesktopEngineRef engine = FlutterDesktopViewControllerGetEngine(g_controller);
#define BENCH_REGISTER(name) name##RegisterWithRegistrar(FlutterDesktopEngineGetPluginRegistrar(engine, #name));
  BENCH_PLUGINS(BENCH_REGISTER)
  g_view = FlutterDesktopViewGetHWND(FlutterDesktopViewControllerGetView(g_controller));
  SetParent(g_view, window);
  MoveWindow(g_view, 0, 0, client.right, client.bottom, TRUE);
  FlutterDesktopEngineSetNextFrameCallback(engine, ShowOnFirstFrame, window);

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // The view's window goes with the top-level one; the engine and the plugins' registrars with it.
  FlutterDesktopViewControllerDestroy(g_controller);
  return 0;
}
