#include "host/debug_console.h"

#include <windows.h>

#include <cstdio>
#include <io.h>
#include <iostream>
#include <string>

#include "diagnostics/win32_handles.h"
#include "host/command_line.h"

namespace {

// Opens a console and sends this program's standard output and error there; true when it did. Does
// nothing when a console cannot be opened (for example when there is one).
bool OpenDebugConsole() {
  if (!AllocConsole()) return false;
  FILE* stream = nullptr;
  if (freopen_s(&stream, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
  // Standard error falls back to standard output's descriptor: stdout's is the one known to work.
  if (freopen_s(&stream, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
  std::ios_base::sync_with_stdio(true);
  return true;
}

}  // namespace

ConsoleKind AttachConsoleForLines() {
  if (AttachConsole(ATTACH_PARENT_PROCESS)) return ConsoleKind::kParents;
  if (IsDebuggerPresent() && OpenDebugConsole()) return ConsoleKind::kOpenedToDebug;
  return ConsoleKind::kNone;
}

void WriteConsoleLine(std::wstring_view line) {
  const std::wstring text = std::wstring(line) + L"\r\n";
  const auto units = static_cast<DWORD>(text.size());
  DWORD written = 0;
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error != nullptr && error != INVALID_HANDLE_VALUE) {
    DWORD mode = 0;
    if (GetConsoleMode(error, &mode)) {
      WriteConsoleW(error, text.c_str(), units, &written, nullptr);
      return;
    }
    // Redirected to a file or a pipe: as UTF-8, which is what such a reader expects.
    const std::string utf8 = ToUtf8(text.c_str());
    WriteFile(error, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    return;
  }
  const UniqueFile console(
      CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!console) return;
  WriteConsoleW(console.get(), text.c_str(), units, &written, nullptr);
}
