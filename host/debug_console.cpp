#include "host/debug_console.h"

#include <windows.h>
#include <flutter_windows.h>

#include <cstdio>
#include <io.h>
#include <iostream>

void OpenDebugConsole() {
  if (!AllocConsole()) return;
  FILE* stream = nullptr;
  if (freopen_s(&stream, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
  // Standard error falls back to standard output's descriptor: stdout's is the one known to work.
  if (freopen_s(&stream, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
  std::ios_base::sync_with_stdio(true);
  FlutterDesktopResyncOutputStreams();
}
