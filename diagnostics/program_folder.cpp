/*
 * Gets a loaded module's folder by asking Windows for its file path, in a growing buffer, and
 * cutting off the file name.
 */
#include "diagnostics/program_folder.h"

#include <windows.h>

std::wstring ProgramFolder() { return ModuleFolder(nullptr); }

std::wstring ModuleFolder(HMODULE module) {
  std::wstring path(MAX_PATH, L'\0');
  // Long paths double the buffer, up to the longest path Windows has.
  while (path.size() <= 32768) {
    const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A truncated path returns the buffer's whole size, so 260 out of 260 means trying again with
    // 520.
    if (length < path.size()) {
      path.resize(length);
      const size_t separator = path.find_last_of(L'\\');
      return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator);
    }
    path.resize(path.size() * 2);
  }
  return {};
}
