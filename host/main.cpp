// kestrela.exe: starts the application's engine and view in a window, keeps one instance at a time,
// and carries the sign-in token from a link to the application.
#include <windows.h>

#include <optional>
#include <string>

#include "host/command_line.h"
#include "host/debug_console.h"
#include "host/instance_handoff.h"
#include "host/instance_mutex.h"
#include "host/win32_handles.h"
#include "token/link_token.h"
#include "token/token_channel.h"
#include "window/app_icon.h"
#include "window/flutter_window.h"

int APIENTRY wWinMain(HINSTANCE instance, HINSTANCE, wchar_t*, int) {
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) OpenDebugConsole();

  // Released in reverse order on every way out: the window object (engine and plugins) while COM
  // is still there, then COM, and the mutex last, so that no new start becomes a first instance
  // while this one still has a window.
  InstanceMutex instance_mutex;
  const ComApartmentScope com;
  instance_mutex = ClaimInstanceMutex();
  if (instance_mutex.existed && HandOffToRunningInstance(instance_mutex.handle.get()) == LaterStartOutcome::kDone) {
    return 0;
  }

  // The token is in place before the window opens: opening pushes it to the application.
  if (const std::optional<std::wstring> link = FirstCommandLineArgument()) {
    std::string token = TokenFromLink(*link);
    if (!token.empty()) g_auth_token = std::move(token);
  }

  ProjectDescription project(L"data");
  project.entry_point_arguments = EntrypointArguments();

  FlutterWindow window(project);
  if (!window.Open(kWindowTitle, LogicalPoint{10, 10}, LogicalSize{1280, 720})) return 1;
  g_main_window = window.NativeHandle();

  if (HICON icon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_APP_ICON))) {
    SendMessageW(g_main_window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(g_main_window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
  InstallTokenRelay(g_main_window);
  // Destroying the window ends the engine, the view and the plugins, so nothing would be left to
  // post the quit message: the loop ends with the window. The application may still end it first.
  window.SetQuitOnDestroy(true);

  if (flutter::FlutterViewController* controller = window.ViewController()) {
    g_token_channel = OpenTokenChannel(controller->engine()->messenger());
    PushCurrentToken(*g_token_channel);
  }

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) != 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  RemoveTokenRelay(window.NativeHandle());
  return 0;
}
