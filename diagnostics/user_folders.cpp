#include "diagnostics/user_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>

#include <cwchar>

#include "diagnostics/win32_handles.h"

namespace {

constexpr wchar_t kProfileListKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";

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
  if (std::wcschr(folder, L'%') != nullptr) return {};
  return folder;
}

// Local AppData's place in the profile, as Windows makes it; empty when the record cannot be read.
// The user's own registry, which any program of the user can write, can move the known folder; if it
// was moved, this folder is apart from it rather than where such a program chose.
std::wstring FolderUnderRecordedProfile(const wchar_t* name) {
  const std::wstring profile = RecordedProfileFolder();
  return profile.empty() ? std::wstring() : MadeUnder(profile + L"\\AppData\\Local", name);
}

}  // namespace

std::wstring KestrelaUserFolder(const wchar_t* name) {
  // The instance loads the shell from the system folder only once its window shows, a later start
  // not at all; a call into it before that would have the loader look for it in the program's folder
  // first. The profile's record serves then, and without it the shell is loaded from the system
  // folder.
  if (GetModuleHandleW(L"shell32.dll") == nullptr) {
    std::wstring folder = FolderUnderRecordedProfile(name);
    if (!folder.empty() || LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) == nullptr) {
      return folder;
    }
  }
  // Freed also when the call fails: it may have allocated all the same.
  UniqueCoTaskMemory<wchar_t> local;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, local.receive()))) return {};
  return MadeUnder(local.get(), name);
}

std::wstring KestrelaUserFolderFromProfile(const wchar_t* name) {
  std::wstring folder = FolderUnderRecordedProfile(name);
  if (folder.empty()) folder = KestrelaUserFolder(name);
  return folder;
}
