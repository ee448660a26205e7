// What Kestrela keeps for the user, with real kestrela.exe processes: the support log and the dumps
// in one folder wherever the user's Local AppData is, no dump once the list of secrets is full, and
// the log's lines out before a session's end returns.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/crash_capture.h"
#include "diagnostics/user_folders.h"
#include "diagnostics/win32_handles.h"
#include "support/kestrela_instance_test.h"
#include "support/test_support.h"

namespace testing_support {
namespace {

constexpr wchar_t kUserShellFoldersKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr wchar_t kLocalAppDataValue[] = L"Local AppData";
// A dump on a busy machine, and a start.
constexpr DWORD kCrashTimeoutMs = 60000;
// A line the instance queued reaches the file within its writer's bounds; this is far past them.
constexpr DWORD kLineTimeoutMs = 20000;
constexpr char kLostListLine[] =
    "crash capture: what no dump may hold could not be listed; no dump is kept from now on";

std::vector<std::wstring> FilesIn(const std::wstring& folder, const wchar_t* pattern) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW((folder + L"\\" + pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.push_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

void EmptyFolder(const std::wstring& folder) {
  for (const std::wstring& name : FilesIn(folder, L"*")) DeleteFileW((folder + L"\\" + name).c_str());
}

void RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveTree(path);
      } else {
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(folder.c_str());
}

bool Holds(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Waits until the file holds the text (written by another process's thread of its own).
bool WaitForText(const std::wstring& path, const std::string& text, DWORD timeout_ms = kLineTimeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  while (!Holds(ReadFileBytes(path), text)) {
    if (GetTickCount64() >= deadline) return false;
    Sleep(20);
  }
  return true;
}

// Crashes the process from outside, as a fault of a thread of its own does: a thread started at an
// address where nothing is.
bool CrashFromOutside(DWORD process_id) {
  const UniqueHandle process(OpenProcess(
      PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_VM_READ,
      FALSE, process_id));
  if (!process) return false;
  const auto nowhere = reinterpret_cast<LPTHREAD_START_ROUTINE>(static_cast<uintptr_t>(0x10));
  const UniqueHandle thread(CreateRemoteThread(process.get(), nullptr, 0, nowhere, nullptr, 0, nullptr));
  return static_cast<bool>(thread);
}

class KeptFilesTest : public KestrelaInstanceTest {
 protected:
  void SetUp() override {
    KestrelaInstanceTest::SetUp();
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kUserShellFoldersKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                              nullptr, &opened, nullptr),
              ERROR_SUCCESS);
    key_.reset(opened);
    DWORD size = 0;
    if (RegQueryValueExW(key_.get(), kLocalAppDataValue, nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
      saved_.resize(size);
      had_value_ =
          RegQueryValueExW(key_.get(), kLocalAppDataValue, nullptr, &type_, saved_.data(), &size) == ERROR_SUCCESS;
      saved_.resize(size);
    }
  }

  void TearDown() override {
    KestrelaInstanceTest::TearDown();
    if (had_value_) {
      RegSetValueExW(key_.get(), kLocalAppDataValue, 0, type_, saved_.data(), static_cast<DWORD>(saved_.size()));
    } else {
      RegDeleteValueW(key_.get(), kLocalAppDataValue);
    }
    if (!redirected_.empty()) RemoveTree(redirected_);
  }

  // The user's Local AppData moved, as folder redirection writes it.
  void Redirect(const std::wstring& folder) {
    ASSERT_EQ(
        RegSetValueExW(key_.get(), kLocalAppDataValue, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                       static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))),
        ERROR_SUCCESS);
  }

  UniqueKey key_;
  bool had_value_ = false;
  DWORD type_ = REG_NONE;
  std::vector<BYTE> saved_;
  std::wstring redirected_;
};

// Every Kestrela process writes where the user's Local AppData is: the instance's start line, a later
// start's lines, the watcher's crash line and the dump all land in the one redirected folder, the
// dumps there are pruned, and nothing goes to the profile's own AppData\Local.
TEST_F(KeptFilesTest, ARedirectedLocalAppDataHoldsTheWholeLogAndTheDumps) {
  const std::wstring profile_logs = KestrelaUserFolder(L"Logs");
  ASSERT_FALSE(profile_logs.empty());
  const std::string profile_log_before = ReadFileBytes(profile_logs + L"\\kestrela.log");

  std::wstring redirected = TempFilePath(L"kra");
  DeleteFileW(redirected.c_str());
  ASSERT_TRUE(CreateDirectoryW(redirected.c_str(), nullptr));
  redirected_ = redirected;
  // As folder redirection writes it: a path with a trailing separator.
  Redirect(redirected + L"\\");
  ASSERT_EQ(LocalAppDataFolder(), redirected);
  const std::wstring crashes = KestrelaUserFolder(L"Crashes");
  const std::wstring logs = KestrelaUserFolder(L"Logs");
  ASSERT_FALSE(crashes.empty());
  ASSERT_FALSE(logs.empty());
  // Earlier dumps, a day apart, the oldest first: with the crash's own, one more than are kept.
  std::vector<std::wstring> planted;
  for (int day = 1; day <= kMaxCrashDumps; ++day) {
    const std::wstring name = L"kestrela-202001" + std::wstring(day < 10 ? L"0" : L"") + std::to_wstring(day) +
                              L"-000000-" + std::to_wstring(day) + L".dmp";
    const UniqueFile file(CreateFileW((crashes + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file);
    SYSTEMTIME when{2020, 1, 0, static_cast<WORD>(day), 0, 0, 0, 0};
    FILETIME time{};
    SystemTimeToFileTime(&when, &time);
    SetFileTime(file.get(), &time, &time, &time);
    planted.push_back(name);
  }

  StartFirst();
  const DWORD instance = processes_.back().id();
  Process& later = Start(L"\"kestrela://open?auth_token=RedirectedLaterStart\"");
  ASSERT_EQ(later.Wait(kHandoffBoundMs), std::optional<DWORD>(0));
  ASSERT_TRUE(CrashFromOutside(instance));
  ASSERT_EQ(processes_.front().Wait(kCrashTimeoutMs), std::optional<DWORD>(EXCEPTION_ACCESS_VIOLATION));

  const std::string log = ReadFileBytes(logs + L"\\kestrela.log");
  const std::string instance_tag = "[" + std::to_string(instance) + "] ";
  const std::string later_tag = "[" + std::to_string(later.id()) + "] ";
  EXPECT_TRUE(Holds(log, instance_tag + "start: Kestrela")) << log;
  EXPECT_TRUE(Holds(log, later_tag + "start: Kestrela")) << log;
  EXPECT_TRUE(Holds(log, later_tag + "hand-off: the running instance took it")) << log;
  EXPECT_TRUE(Holds(log, later_tag + "exit: code 0")) << log;
  EXPECT_TRUE(Holds(log, instance_tag + "crash: access violation")) << log;
  const std::vector<std::wstring> dumps = FilesIn(crashes, L"kestrela-*");
  EXPECT_EQ(dumps.size(), static_cast<size_t>(kMaxCrashDumps));
  // The crash's dump is kept, and the oldest planted one pruned to make room for it.
  const std::vector<std::wstring> kept_planted = FilesIn(crashes, L"kestrela-2020*");
  EXPECT_EQ(kept_planted.size(), planted.size() - 1);
  EXPECT_TRUE(std::find(kept_planted.begin(), kept_planted.end(), planted.front()) == kept_planted.end());
  EXPECT_EQ(dumps.size() - kept_planted.size(), 1u);
  for (const std::wstring& dump : dumps) {
    if (std::find(kept_planted.begin(), kept_planted.end(), dump) == kept_planted.end()) {
      EXPECT_TRUE(Holds(log, "dump " + Utf8(dump))) << log;
    }
  }
  // Nothing of these processes went to the profile's own folder.
  const std::string profile_log = ReadFileBytes(profile_logs + L"\\kestrela.log");
  const std::string added =
      profile_log.size() >= profile_log_before.size() ? profile_log.substr(profile_log_before.size()) : profile_log;
  EXPECT_FALSE(Holds(added, instance_tag)) << added;
  EXPECT_FALSE(Holds(added, later_tag)) << added;
}

// A value that names no folder from a drive's root of this machine (a share, a path relative to a
// current folder) is not followed: the files stay in the profile's AppData\Local.
TEST_F(KeptFilesTest, ALocalAppDataNotOnThisMachineIsNotFollowed) {
  Redirect(L"%USERPROFILE%\\AppData\\Local");
  const std::wstring profile_local = LocalAppDataFolder();
  ASSERT_FALSE(profile_local.empty());
  for (const wchar_t* value : {L"\\\\kestrela-redirect.invalid\\share\\Local", L"Relative\\Local", L"C:Local"}) {
    SCOPED_TRACE(Utf8(value));
    Redirect(value);
    EXPECT_EQ(LocalAppDataFolder(), profile_local);
  }
}

// The list of secrets never lets one go: later starts hand over links long enough to fill it, and
// then the instance crashes. No dump is kept (none could be scrubbed of the first token), and the log
// says why.
TEST_F(KeptFilesTest, AFullListOfSecretsKeepsNoDumpAndTheLogSaysWhy) {
  const std::wstring crashes = KestrelaUserFolder(L"Crashes");
  const std::wstring logs = KestrelaUserFolder(L"Logs");
  ASSERT_FALSE(crashes.empty());
  ASSERT_FALSE(logs.empty());
  EmptyFolder(crashes);
  EmptyFolder(logs);
  StartFirst(L"\"kestrela://open?auth_token=FIRSTTOKENZq9xW3vB7nQ\"");
  const DWORD instance = processes_.back().id();
  const std::wstring log_path = logs + L"\\kestrela.log";
  // Each link: a token of 3-byte characters written escaped, about 300 KB of forms in all.
  constexpr int kMostLinks = 40;
  const wchar_t hex[] = L"0123456789ABCDEF";
  int handed = 0;
  for (; handed < kMostLinks && !Holds(ReadFileBytes(log_path), kLostListLine); ++handed) {
    std::wstring link = L"kestrela://open?auth_token=";
    unsigned state = 0x9E37u + static_cast<unsigned>(handed) * 7919u;
    while (link.size() + 9 < 30000) {
      state = state * 1103515245u + 12345u;
      link += L"%E9%8";
      link += hex[(state >> 16) % 16];
      link += L"%8";
      link += hex[(state >> 20) % 16];
    }
    Process& later = Start(L"\"" + link + L"\"");
    ASSERT_EQ(later.Wait(kHandoffBoundMs), std::optional<DWORD>(0)) << "link " << handed;
    // Its forms were listed as the instance took the record, before the later start ended; the line
    // a full list writes may still be on its way.
    WaitForText(log_path, kLostListLine, 200);
  }
  ASSERT_TRUE(WaitForText(log_path, kLostListLine)) << "the list was not full after " << handed << " links";
  ASSERT_TRUE(CrashFromOutside(instance));
  ASSERT_EQ(processes_.front().Wait(kCrashTimeoutMs), std::optional<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_TRUE(FilesIn(crashes, L"*").empty());
  const std::string log = ReadFileBytes(log_path);
  const std::string instance_tag = "[" + std::to_string(instance) + "] ";
  EXPECT_TRUE(Holds(log, instance_tag + kLostListLine)) << log;
  EXPECT_TRUE(Holds(log, instance_tag + "crash: access violation")) << log;
  EXPECT_TRUE(Holds(log, "no dump could be written")) << log;
}

// At a real sign-out the process may be ended the moment WM_ENDSESSION has returned: the lines the
// instance logged until then, its session-end line included, are in the file by then.
TEST_F(KeptFilesTest, TheLogIsWrittenBeforeTheSessionEndReturns) {
  const std::wstring logs = KestrelaUserFolder(L"Logs");
  ASSERT_FALSE(logs.empty());
  EmptyFolder(logs);
  const HWND window = StartFirst();
  ASSERT_NE(window, nullptr);
  const DWORD instance = processes_.back().id();
  const UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, instance));
  ASSERT_TRUE(process);
  DWORD_PTR answer = 0;
  ASSERT_TRUE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, kHandoffBoundMs, &answer));
  ASSERT_TRUE(SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, kHandoffBoundMs, &answer));
  // The session ends now.
  TerminateProcess(process.get(), 0);
  ASSERT_EQ(WaitForSingleObject(process.get(), kCrashTimeoutMs), WAIT_OBJECT_0);
  const std::string log = ReadFileBytes(logs + L"\\kestrela.log");
  const std::string instance_tag = "[" + std::to_string(instance) + "] ";
  EXPECT_TRUE(Holds(log, instance_tag + "start: Kestrela")) << log;
  EXPECT_TRUE(Holds(log, instance_tag + "end: the session ends")) << log;
}

}  // namespace
}  // namespace testing_support
