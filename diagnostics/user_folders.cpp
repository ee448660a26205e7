#include "diagnostics/user_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

namespace {

bool FolderExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool MakeFolder(const std::wstring& path) {
  return CreateDirectoryW(path.c_str(), nullptr) || (GetLastError() == ERROR_ALREADY_EXISTS && FolderExists(path));
}

}  // namespace

std::wstring KestrelaUserFolder(const wchar_t* name) {
  wchar_t* local = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &local))) {
    CoTaskMemFree(local);
    return {};
  }
  std::wstring folder = std::wstring(local) + L"\\Kestrela";
  CoTaskMemFree(local);
  if (!MakeFolder(folder)) return {};
  folder += L"\\";
  folder += name;
  if (!MakeFolder(folder)) return {};
  return folder;
}
