#include "diagnostics/user_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>

#include <cwchar>
#include <cwctype>

#include "diagnostics/win32_handles.h"

namespace {

constexpr wchar_t kProfileListKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
constexpr wchar_t kUserShellFoldersKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr wchar_t kLocalAppDataValue[] = L"Local AppData";
constexpr wchar_t kUserProfileVariable[] = L"%USERPROFILE%";
constexpr wchar_t kDefaultLocalAppData[] = L"\\AppData\\Local";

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

// A path on a drive of this machine from its root ("D:\..."): not a share, not relative to a current
// folder, no device path.
bool IsLocalAbsolutePath(const std::wstring& path) {
  return path.size() >= 3 && std::iswalpha(path[0]) != 0 && path[0] < 0x80 && path[1] == L':' && path[2] == L'\\' &&
         path.find(L'%') == std::wstring::npos;
}

// The profile folder the system's profile list (written by the system and administrators only)
// records for the user of this process's token; empty when it cannot be read or is not a plain path.
std::wstring RecordedProfileFolder() {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive())) return {};
  alignas(TOKEN_USER) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, user, sizeof(user), &size)) return {};
  UniqueLocalMemory<wchar_t> sid;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, sid.receive())) return {};
  const std::wstring key = kProfileListKey + std::wstring(sid.get());
  wchar_t folder[MAX_PATH] = {};
  DWORD bytes = sizeof(folder);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath",
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, folder, &bytes) != ERROR_SUCCESS) {
    return {};
  }
  // Expanding it would take this process's environment, which whoever started it chose.
  const std::wstring path = folder;
  return IsLocalAbsolutePath(path) ? path : std::wstring();
}

// The user's own setting of where Local AppData is (folder redirection writes it, and so may the user):
// empty when there is none, or none a path on this machine.
std::wstring UserShellFolderValue(const std::wstring& profile) {
  wchar_t value[MAX_PATH] = {};
  DWORD bytes = sizeof(value);
  if (RegGetValueW(HKEY_CURRENT_USER, kUserShellFoldersKey, kLocalAppDataValue,
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, value, &bytes) != ERROR_SUCCESS) {
    return {};
  }
  std::wstring path = value;
  // %USERPROFILE% is the profile as the system records it, never this process's environment.
  const size_t variable = std::wcslen(kUserProfileVariable);
  if (path.size() >= variable && _wcsnicmp(path.c_str(), kUserProfileVariable, variable) == 0) {
    if (profile.empty()) return {};
    path.replace(0, variable, profile);
  }
  while (path.size() > 3 && path.back() == L'\\') path.pop_back();
  return IsLocalAbsolutePath(path) ? path : std::wstring();
}

// Asked of the shell, loaded from the system folder: only where the profile's record cannot be read.
std::wstring KnownLocalAppData() {
  if (GetModuleHandleW(L"shell32.dll") == nullptr &&
      LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) == nullptr) {
    return {};
  }
  // Freed also when the call fails: it may have allocated all the same.
  UniqueCoTaskMemory<wchar_t> local;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, local.receive()))) return {};
  return local.get();
}

}  // namespace

std::wstring LocalAppDataFolder() {
  const std::wstring profile = RecordedProfileFolder();
  std::wstring local = UserShellFolderValue(profile);
  if (local.empty() && !profile.empty()) local = profile + kDefaultLocalAppData;
  if (local.empty()) local = KnownLocalAppData();
  return local;
}

std::wstring KestrelaUserFolder(const wchar_t* name) {
  const std::wstring local = LocalAppDataFolder();
  return local.empty() ? std::wstring() : MadeUnder(local, name);
}
