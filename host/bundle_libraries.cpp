#include "host/bundle_libraries.h"

#include "bundle_library_names.h"
#include "diagnostics/program_folder.h"

void LimitLibrarySearchToProgramAndSystem() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

std::optional<LibraryLoadFailure> LoadInstanceSystemLibraries() {
  for (const wchar_t* name : kInstanceSystemLibraryNames) {
    // By name, not by path: the system may redirect a library of its own (side by side).
    if (LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) continue;
    return LibraryLoadFailure{name, false, GetLastError(), true};
  }
  return std::nullopt;
}

std::optional<LibraryLoadFailure> LoadBundleLibraries() {
  const std::wstring folder = ProgramFolder();
  for (const wchar_t* name : kBundleLibraryNames) {
    if (folder.empty()) return LibraryLoadFailure{name, false, GetLastError()};
    const std::wstring path = folder + L"\\" + name;
    // Loaded under the name the program's delay-load records give, so that its first call finds it
    // already there. What the library binds comes from its own folder or the system folder.
    if (LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)) {
      continue;
    }
    const DWORD error = GetLastError();
    const bool missing = GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
    return LibraryLoadFailure{name, missing, error};
  }
  return std::nullopt;
}

std::wstring DescribeLibraryLoadFailure(const LibraryLoadFailure& failure) {
  if (failure.system) {
    return L"Kestrela cannot start: the system's " + failure.file + L" cannot be loaded (error " +
           std::to_wstring(failure.error) + L").";
  }
  if (failure.missing) return L"Kestrela cannot start: " + failure.file + L" is missing; reinstall Kestrela.";
  return L"Kestrela cannot start: " + failure.file + L" cannot be loaded (error " + std::to_wstring(failure.error) +
         L"); reinstall Kestrela.";
}
