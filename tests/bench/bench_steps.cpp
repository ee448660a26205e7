// What each step of an instance's start costs, taken one at a time: bench_steps.exe STEP...
// runs the steps named, in order, then shows a window: the FlutterWindow kestrela.exe opens (title
// "Kestrela") when a step is "flutter", a bare window (title "BareWindow") otherwise. Laid out
// beside the bench's copy of the bundle, as the same-libraries reference is.
//
//   ole32 dwmapi advapi32 shell32   that system library alone, from the system folder
//   system    the instance's system libraries, as kestrela.exe loads them
//   com       COM, held until the end
//   engine    the engine's library alone
//   bundle    the engine's and the plugins' libraries, as kestrela.exe loads them
//   create    the engine made (the application's library loaded), no view, kept until the end
//   crash     crash capture, as an instance installs it (its watcher started)
//   handlers  the crash handlers alone, as every start installs them first
//   capture   the rest of the crash capture: the dump writer's thread and the watcher made suspended
//   log       the support log started, with one line
//   mutex     the instance mutex claimed
//   restart   the restart registration
//   placement the window's placement read from the registry and put on the monitors
//   theme     the title bar's theme read and set, on the window once it is made (before it shows)
//   dpi       the non-client DPI scaling looked up and the monitor's DPI asked, as the window does
//   flutter   the window is the FlutterWindow
//
// When KESTRELA_STEPS_LOG names a file, one line is appended per run: the performance counter at
// entry (seconds), then for each step its milliseconds and the working set after it (KiB), the
// window's step ("window") ending when the window is visible.
#include <windows.h>
#include <flutter_windows.h>
#include <psapi.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/crash_capture.h"
#include "diagnostics/program_folder.h"
#include "diagnostics/support_log.h"
#include "diagnostics/win32_handles.h"
#include "host/bundle_libraries.h"
#include "host/instance_mutex.h"
#include "host/restart_registration.h"
#include "window/flutter_window.h"
#include "window/win32_window.h"
#include "window/window_names.h"
#include "window/window_placement.h"

#include "bare_window.h"
#include "bench_clock.h"

namespace {

size_t WorkingSetKiB() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
  return counters.WorkingSetSize / 1024;
}

std::string g_line;

void Record(const std::wstring& step, double since) {
  char text[128];
  std::snprintf(text, sizeof(text), " %ls=%.2f/%zu", step.c_str(), (Now() - since) * 1e3, WorkingSetKiB());
  g_line += text;
}

// What the window does for its DPI as it is made: the non-client scaling's function looked up (and
// called, as it would be inside WM_NCCREATE) and the monitor's DPI asked of the engine.
void AskDpi(HWND window) {
  const UniqueLibrary user32(LoadLibraryA("User32.dll"));
  if (user32) {
    using EnableNonClientDpiScalingFunction = BOOL(WINAPI*)(HWND);
    if (FARPROC address = GetProcAddress(user32.get(), "EnableNonClientDpiScaling")) {
      reinterpret_cast<EnableNonClientDpiScalingFunction>(reinterpret_cast<void (*)()>(address))(window);
    }
  }
  FlutterDesktopGetDpiForMonitor(MonitorFromPoint(POINT{10, 10}, MONITOR_DEFAULTTONEAREST));
}

void WriteLine() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"KESTRELA_STEPS_LOG", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  FILE* file = _wfopen(path, L"ab");
  if (file == nullptr) return;
  std::fprintf(file, "%s\n", g_line.c_str());
  std::fclose(file);
}

}  // namespace

int APIENTRY wWinMain(HINSTANCE instance, HINSTANCE, wchar_t*, int) {
  char entry[64];
  std::snprintf(entry, sizeof(entry), "entry=%.6f", Now());
  g_line = entry;
  LimitLibrarySearchToProgramAndSystem();

  // Plain words after the program's (quoted) path; CommandLineToArgvW would bind shell32.
  std::vector<std::wstring> steps;
  const std::wstring command_line = GetCommandLineW();
  size_t at = command_line[0] == L'"' ? command_line.find(L'"', 1) + 1 : command_line.find(L' ');
  while (at != std::wstring::npos && at < command_line.size()) {
    const size_t begin = command_line.find_first_not_of(L' ', at);
    if (begin == std::wstring::npos) break;
    at = command_line.find(L' ', begin);
    steps.push_back(command_line.substr(begin, at == std::wstring::npos ? std::wstring::npos : at - begin));
  }

  std::unique_ptr<ComApartmentScope> com;
  FlutterDesktopEngineRef engine = nullptr;
  bool flutter = false;
  bool crash = false;
  std::optional<InstanceMutex> instance_mutex;
  // Steps on the bare window, run once it is made and before it shows.
  bool theme = false;
  bool dpi = false;
  for (const std::wstring& step : steps) {
    const double since = Now();
    if (step == L"system") {
      if (LoadInstanceSystemLibraries()) return 3;
    } else if (step == L"com") {
      com = std::make_unique<ComApartmentScope>();
    } else if (step == L"engine") {
      if (!LoadLibraryExW((ProgramFolder() + L"\\flutter_windows.dll").c_str(), nullptr,
                          LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        return 3;
      }
    } else if (step == L"bundle") {
      if (LoadBundleLibraries()) return 3;
    } else if (step == L"create") {
      const ProjectDescription project(L"data");
      FlutterDesktopEngineProperties properties{};
      properties.assets_path = project.asset_directory.c_str();
      properties.icu_data_path = project.icu_data_file.c_str();
      properties.aot_library_path = project.aot_library_file.c_str();
      engine = FlutterDesktopEngineCreate(&properties);
      if (engine == nullptr) return 4;
    } else if (step == L"crash") {
      InstallCrashHandlers();
      InstallCrashCapture();
      crash = true;
    } else if (step == L"handlers") {
      InstallCrashHandlers();
    } else if (step == L"capture") {
      InstallCrashCapture();
      crash = true;
    } else if (step == L"mutex") {
      instance_mutex = ClaimInstanceMutex();
    } else if (step == L"restart") {
      RegisterForRestart();
    } else if (step == L"placement") {
      if (const std::optional<WindowPlacement> placement = LoadWindowPlacement(kWindowPlacementKey)) {
        PlaceOnMonitors(*placement, CurrentMonitors());
      }
    } else if (step == L"theme") {
      theme = true;
      continue;
    } else if (step == L"dpi") {
      dpi = true;
      continue;
    } else if (step == L"log") {
      StartSupportLog();
      SupportLog("steps: a line");
    } else if (step == L"flutter") {
      flutter = true;
      continue;
    } else if (!LoadLibraryExW((step + L".dll").c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
      return 5;
    }
    Record(step, since);
  }

  const double since = Now();
  std::optional<FlutterWindow> window;
  HWND shown = nullptr;
  if (flutter) {
    window.emplace(ProjectDescription(L"data"));
    window->RememberPlacement(kWindowPlacementKey);
    if (!window->Open(kWindowTitle, LogicalPoint{10, 10}, LogicalSize{1280, 720})) return 1;
    window->SetQuitOnDestroy(true);
    Record(L"open", since);
  } else {
    shown = OpenBareWindow(instance, SW_HIDE);
    if (shown == nullptr) return 1;
    if (theme) {
      const double at = Now();
      ApplyTitleBarTheme(shown);
      Record(L"theme", at);
    }
    if (dpi) {
      const double at = Now();
      AskDpi(shown);
      Record(L"dpi", at);
    }
    ShowWindow(shown, SW_SHOWDEFAULT);
    UpdateWindow(shown);
    Record(L"window", since);
    WriteLine();
  }

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
    if (shown == nullptr && window && window->NativeHandle() != nullptr && IsWindowVisible(window->NativeHandle())) {
      shown = window->NativeHandle();
      Record(L"window", since);
      WriteLine();
    }
  }
  window.reset();
  if (engine != nullptr) FlutterDesktopEngineDestroy(engine);
  if (crash) LetCrashCaptureFinish();
  return 0;
}
