#include "diagnostics/user_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>

#include "diagnostics/win32_handles.h"

namespace {

constexpr wchar_t kProfileListKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
constexpr wchar_t kUserShellFoldersKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr wchar_t kDefaultLocalAppData[] = L"%USERPROFILE%\\AppData\\Local";

bool FolderExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool MakeFolder(const std::wstring& path) {
  return CreateDirectoryW(path.c_str(), nullptr) || (GetLastError() == ERROR_ALREADY_EXISTS && FolderExists(path));
}

// <local>\Kestrela\<name>, made when missing; empty when it cannot be made.
std::wstring MadeUnder(const std::wstring& local, const wchar_t* name) {
  std::wstring folder = local + L"\\Kestrela";
  if (!MakeFolder(folder)) return {};
  folder += L"\\";
  folder += name;
  if (!MakeFolder(folder)) return {};
  return folder;
}

// A string value as stored, unexpanded, into `text`: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND when there
// is none, or why it could not be read (ERROR_MORE_DATA: longer than a path).
LSTATUS ReadRegistryText(HKEY root, const wchar_t* key, const wchar_t* value, std::wstring& text) {
  wchar_t buffer[MAX_PATH] = {};
  DWORD bytes = sizeof(buffer);
  const LSTATUS status =
      RegGetValueW(root, key, value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buffer, &bytes);
  if (status == ERROR_SUCCESS) text = buffer;
  return status;
}

// The profile folder the system's profile list (written by the system and administrators only)
// records for the user of this process's token; empty when it cannot be read or is not a plain path.
std::wstring RecordedProfileFolder() {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return {};
  const UniqueHandle token(raw_token);
  alignas(TOKEN_USER) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, user, sizeof(user), &size)) return {};
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &sid)) return {};
  const std::wstring key = kProfileListKey + std::wstring(sid);
  LocalFree(sid);
  std::wstring folder;
  if (ReadRegistryText(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath", folder) != ERROR_SUCCESS) return {};
  // Expanding it would take this process's environment, which whoever started it chose.
  if (folder.find(L'%') != std::wstring::npos) return {};
  return folder;
}

// Whether the user's local application data is where Windows puts it: the shell records no other
// place for it (the value the known folder itself is found from).
bool LocalAppDataIsInTheProfile() {
  std::wstring place;
  const LSTATUS status = ReadRegistryText(HKEY_CURRENT_USER, kUserShellFoldersKey, L"Local AppData", place);
  if (status == ERROR_FILE_NOT_FOUND) return true;
  return status == ERROR_SUCCESS &&
         CompareStringOrdinal(place.c_str(), -1, kDefaultLocalAppData, -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

std::wstring KestrelaUserFolder(const wchar_t* name) {
  wchar_t* local = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &local))) {
    CoTaskMemFree(local);
    return {};
  }
  const std::wstring folder(local);
  CoTaskMemFree(local);
  return MadeUnder(folder, name);
}

std::wstring KestrelaUserFolderFromProfile(const wchar_t* name) {
  if (LocalAppDataIsInTheProfile()) {
    const std::wstring profile = RecordedProfileFolder();
    if (!profile.empty()) return MadeUnder(profile + L"\\AppData\\Local", name);
  }
  return KestrelaUserFolder(name);
}
