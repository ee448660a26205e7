// The bench's same-libraries reference stays a fair floor for kestrela.exe's first frame: when its
// window shows, it has mapped exactly the libraries an instance has mapped when its window shows,
// the engine's and every plugin's among them. A library the instance comes to bind that the
// reference does not (or the other way round) shows here, not as a quietly wrong ratio. And the
// floor with no code of the host's is one too: every engine and plugin library the bundle ships is
// mapped by its first frame, and its window has the program's icon and the instance's DPI awareness.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>

#include "bundle_library_names.h"
#include "diagnostics/win32_handles.h"
#include "support/kestrela_instance_test.h"
#include "support/test_support.h"
#include "window/app_icon.h"
#include "window/window_names.h"

using namespace testing_support;

namespace {

std::wstring FileNameOf(const std::wstring& path) {
  std::wstring name = std::filesystem::path(path).filename().wstring();
  std::transform(name.begin(), name.end(), name.begin(), [](wchar_t c) { return std::towlower(c); });
  return name;
}

constexpr wchar_t kFloorWindowClassName[] = L"BENCH_FLOOR_WINDOW";

HWND VisibleWindowOf(DWORD process_id, const wchar_t* class_name = kWindowClassName) {
  HWND window = FindWindowW(class_name, kWindowTitle);
  DWORD owner = 0;
  if (window != nullptr) GetWindowThreadProcessId(window, &owner);
  return owner == process_id && IsWindowVisible(window) ? window : nullptr;
}

bool HasVisibleWindow(DWORD process_id) { return VisibleWindowOf(process_id) != nullptr; }

// The engine's and the plugins' libraries the bundle ships, by file name (lower case). Not its error
// reporting module: the system's error reporting loads that, in a process of its own.
std::set<std::wstring> BundleLibraries() {
  std::set<std::wstring> names;
  for (const wchar_t* name : kBundleLibraryNames) names.insert(FileNameOf(name));
  return names;
}

// The bytes of a program file's resource, or empty when it has none such.
std::string ResourceOf(const std::wstring& program, const wchar_t* type, const wchar_t* name) {
  const UniqueLibrary file(
      LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  if (!file) return {};
  HRSRC found = FindResourceW(file.get(), name, type);
  HGLOBAL loaded = found != nullptr ? LoadResource(file.get(), found) : nullptr;
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  return bytes != nullptr ? std::string(static_cast<const char*>(bytes), SizeofResource(file.get(), found))
                          : std::string();
}

DPI_AWARENESS AwarenessOf(HWND window) {
  return GetAwarenessFromDpiAwarenessContext(GetWindowDpiAwarenessContext(window));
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

TEST_F(SameLibraries, TheFloorMapsTheBundlesLibrariesInAWindowLikeTheInstances) {
  const std::wstring floor =
      (std::filesystem::path(BinDirectory()).parent_path() / L"bench_bundle" / L"bench_floor.exe").wstring();
  const std::wstring program = BundleDirectory() + L"\\kestrela.exe";
  // The program's icon (its directory of images; the images follow it) and its manifest, byte for byte.
  const struct {
    const wchar_t* type;
    const wchar_t* name;
  } resources[] = {{RT_GROUP_ICON, MAKEINTRESOURCEW(IDI_APP_ICON)}, {RT_MANIFEST, CREATEPROCESS_MANIFEST_RESOURCE_ID}};
  for (const auto& resource : resources) {
    const std::string own = ResourceOf(program, resource.type, resource.name);
    EXPECT_FALSE(own.empty()) << "kestrela.exe has no such resource";
    EXPECT_EQ(ResourceOf(floor, resource.type, resource.name), own) << "the floor's resource, against kestrela.exe's";
  }

  const std::set<std::wstring> shipped = BundleLibraries();
  ASSERT_GE(shipped.size(), 10U) << "the engine and nine plugins: " << Listed(shipped);

  Process& instance = Start(L"");
  HWND instance_window = nullptr;
  ASSERT_TRUE(
      WaitUntil([&] { return (instance_window = VisibleWindowOf(instance.id())) != nullptr; }, kStartTimeoutMs));
  const DPI_AWARENESS instance_awareness = AwarenessOf(instance_window);
  PostMessageW(instance_window, WM_CLOSE, 0, 0);
  EXPECT_EQ(instance.Wait(kStartTimeoutMs), std::optional<DWORD>(0));
  ASSERT_TRUE(WaitForNoKestrelaWindow());

  Process& process = Start(L"", {}, floor);
  ASSERT_TRUE(process.started()) << Utf8(floor);
  HWND window = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (window = VisibleWindowOf(process.id(), kFloorWindowClassName)) != nullptr; },
                        kStartTimeoutMs))
      << "the floor showed no window";
  const std::set<std::wstring> mapped = MappedLibraries(process.id());
  for (const std::wstring& name : shipped)
    EXPECT_TRUE(mapped.count(name)) << Utf8(name) << " is not mapped by the floor";
  EXPECT_EQ(AwarenessOf(window), instance_awareness) << "the floor's window, against the instance's";
  EXPECT_EQ(AwarenessOf(window), DPI_AWARENESS_PER_MONITOR_AWARE) << "the program's manifest asks for it";
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(process.Wait(kStartTimeoutMs), std::optional<DWORD>(0));
}

// The application asks for its first frame before its start has returned to the engine, and the
// window's thread gets to that frame first. The floor answers none of the application's calls, so
// nothing else would ask for a frame again: the frame must still be drawn and the window shown.
TEST_F(SameLibraries, TheFloorsWindowShowsWhenTheFrameIsAskedForWhileTheApplicationStarts) {
  const std::wstring floor =
      (std::filesystem::path(BinDirectory()).parent_path() / L"bench_bundle" / L"bench_floor.exe").wstring();
  Process& process = Start(L"", {{L"KESTRELA_APP_STARTED_AFTER_MS", L"500"}}, floor);
  ASSERT_TRUE(process.started()) << Utf8(floor);
  HWND window = nullptr;
  EXPECT_TRUE(WaitUntil([&] { return (window = VisibleWindowOf(process.id(), kFloorWindowClassName)) != nullptr; },
                        kStartTimeoutMs))
      << "the floor showed no window";
  if (window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
}

}  // namespace
