// kestrela.exe: starts the application's engine and view in a window, keeps one instance at a time,
// and carries the sign-in token from a link to the application.
#include <windows.h>
#include <objbase.h>

#include <optional>
#include <string>

#include "host/command_line.h"
#include "host/debug_console.h"
#include "host/instance_handoff.h"
#include "window/app_icon.h"
#include "host/win32_handles.h"
#include "token/link_token.h"
#include "token/token_channel.h"
#include "window/flutter_window.h"

int APIENTRY wWinMain(HINSTANCE instance, HINSTANCE, wchar_t*, int) {
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) OpenDebugConsole();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  UniqueHandle instance_mutex(CreateMutexW(nullptr, TRUE, L"Global\\KestrelaMutex"));
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // A later start: hand the link over and end. COM is left as it is; the process ends at once.
    HandOffToRunningInstance();
    instance_mutex.reset();
    return 0;
  }

  // The token is in place before the window opens: opening pushes it to the application.
  if (const std::optional<std::wstring> link = FirstCommandLineArgument()) {
    std::string token = PercentDecode(ExtractQueryParameter(*link, L"auth_token"));
    if (!token.empty()) g_auth_token = std::move(token);
  }

  ProjectDescription project(L"data");
  project.entry_point_arguments = EntrypointArguments();

  FlutterWindow window(project);
  if (!window.Open(kWindowTitle, LogicalPoint{10, 10}, LogicalSize{1280, 720})) {
    instance_mutex.reset();
    return 1;
  }
  g_main_window = window.NativeHandle();

  if (HICON icon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_APP_ICON))) {
    SendMessageW(g_main_window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(g_main_window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
  g_previous_wndproc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(g_main_window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(TokenRelayWndProc)));
  // Closing the window ends the engine and view but not the program: the application decides when
  // to quit.
  window.SetQuitOnDestroy(false);

  if (flutter::FlutterViewController* controller = window.ViewController()) {
    g_token_channel = OpenTokenChannel(controller->engine()->messenger());
    PushCurrentToken(*g_token_channel);
  }

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) != 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  instance_mutex.reset();
  CoUninitialize();
  return 0;
}
