// The bench's same-libraries reference stays a fair floor for kestrela.exe's first frame: when its
// window shows, it has mapped exactly the libraries an instance has mapped when its window shows,
// the engine's and every plugin's among them. A library the instance comes to bind that the
// reference does not (or the other way round) shows here, not as a quietly wrong ratio.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>

#include "diagnostics/win32_handles.h"
#include "support/kestrela_instance_test.h"
#include "support/test_support.h"
#include "window/window_names.h"

using namespace testing_support;

namespace {

std::wstring FileNameOf(const std::wstring& path) {
  std::wstring name = std::filesystem::path(path).filename().wstring();
  std::transform(name.begin(), name.end(), name.begin(), [](wchar_t c) { return std::towlower(c); });
  return name;
}

bool HasVisibleWindow(DWORD process_id) {
  HWND window = FindWindowW(kWindowClassName, kWindowTitle);
  DWORD owner = 0;
  if (window != nullptr) GetWindowThreadProcessId(window, &owner);
  return owner == process_id && IsWindowVisible(window);
}

// The libraries mapped into the process now, by file name (lower case), its program file left out.
std::set<std::wstring> MappedLibraries(DWORD process_id) {
  std::set<std::wstring> names;
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id));
  if (!process) {
    ADD_FAILURE() << "cannot open process " << process_id << ": " << GetLastError();
    return names;
  }
  HMODULE modules[1024];
  DWORD needed = 0;
  if (!EnumProcessModules(process.get(), modules, sizeof(modules), &needed)) {
    ADD_FAILURE() << "cannot list the modules of process " << process_id << ": " << GetLastError();
    return names;
  }
  const size_t count = std::min<size_t>(needed / sizeof(HMODULE), ARRAYSIZE(modules));
  for (size_t i = 1; i < count; ++i) {  // the first is the program file
    wchar_t path[MAX_PATH * 2] = {};
    if (GetModuleFileNameExW(process.get(), modules[i], path, ARRAYSIZE(path)) > 0) names.insert(FileNameOf(path));
  }
  return names;
}

std::string Listed(const std::set<std::wstring>& names) {
  std::string list;
  for (const std::wstring& name : names) list += (list.empty() ? "" : " ") + Utf8(name);
  return list;
}

using SameLibraries = KestrelaInstanceTest;

TEST_F(SameLibraries, MapsWhatAnInstanceMapsByItsFirstFrame) {
  const std::wstring reference =
      (std::filesystem::path(BinDirectory()).parent_path() / L"bench_bundle" / L"bench_same_libraries.exe").wstring();
  std::set<std::wstring> mapped[2];
  const std::wstring programs[2] = {BundleDirectory() + L"\\kestrela.exe", reference};
  for (int i = 0; i < 2; ++i) {
    Process& process = Start(L"", {}, programs[i]);
    ASSERT_TRUE(process.started()) << Utf8(programs[i]);
    ASSERT_TRUE(WaitUntil([&] { return HasVisibleWindow(process.id()); }, kStartTimeoutMs))
        << Utf8(programs[i]) << " showed no window";
    // Both load the shell's library right after their first frame: read once it is there.
    ASSERT_TRUE(WaitUntil([&] { return MappedLibraries(process.id()).count(L"shell32.dll") != 0; }, kStartTimeoutMs))
        << Utf8(programs[i]) << " did not load shell32.dll after its first frame";
    mapped[i] = MappedLibraries(process.id());
    PostMessageW(FindWindowW(kWindowClassName, kWindowTitle), WM_CLOSE, 0, 0);
    EXPECT_EQ(process.Wait(kStartTimeoutMs), std::optional<DWORD>(0)) << Utf8(programs[i]);
    ASSERT_TRUE(WaitForNoKestrelaWindow());
  }
  std::cout << "an instance maps by its first frame: " << Listed(mapped[0]) << "\n";
  for (const wchar_t* name : {L"flutter_windows.dll", L"printing_plugin.dll", L"window_manager_plugin.dll"}) {
    EXPECT_TRUE(mapped[1].count(name)) << Utf8(name) << " is not mapped by the reference";
  }
  EXPECT_EQ(Listed(mapped[1]), Listed(mapped[0])) << "the reference, then an instance of kestrela.exe";
}

}  // namespace
