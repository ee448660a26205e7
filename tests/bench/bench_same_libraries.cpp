// The first start's floor with the engine behind it: binds the system libraries, the engine and the
// plugins as kestrela.exe's instance does (delay-loaded, then loaded from the system folder and the
// program's own), and opens the same window (FlutterWindow, "Kestrela", 1280 x 720, the placement
// kept, the project in "data", the program's icon and manifest), shown on its first frame, until it
// is closed. What kestrela.exe does beyond it is left out: no instance mutex or hand-off, no crash
// capture or watcher, no support log, no token or relay, no restart registration. Laid out beside
// a copy of the bundle, since the libraries and the data folder are looked for beside the program
// file.
#include <windows.h>

#include <optional>

#include "diagnostics/win32_handles.h"
#include "host/bundle_libraries.h"
#include "host/command_line.h"
#include "window/flutter_window.h"
#include "window/window_names.h"
#include "window/window_placement.h"

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  LimitLibrarySearchToProgramAndSystem();
  if (LoadInstanceSystemLibraries()) return 3;
  const ComApartmentScope com;
  if (LoadBundleLibraries()) return 3;

  ProjectDescription project(L"data");
  project.entry_point_arguments = EntrypointArguments();
  FlutterWindow window(project);
  window.RememberPlacement(kWindowPlacementKey);
  if (!window.Open(kWindowTitle, LogicalPoint{10, 10}, LogicalSize{1280, 720})) return 1;
  window.SetQuitOnDestroy(true);

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) != 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
