// The engine's and the plugins' libraries, and the system libraries only the instance uses, are
// the instance's alone: a later start never maps them. With one of the bundle's missing or damaged
// a first start names it and ends, while a later start still hands its link over.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bundle_library_names.h"
#include "diagnostics/user_folders.h"
#include "diagnostics/win32_handles.h"
#include "host/bundle_libraries.h"
#include "support/kestrela_instance_test.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

std::wstring Lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towlower(c); });
  return text;
}

std::wstring FileNameOf(const std::wstring& path) { return Lower(std::filesystem::path(path).filename().wstring()); }

// The libraries of the bundle, by file name (lower case): all of its .dll files.
std::set<std::wstring> BundleLibraries() {
  std::set<std::wstring> names;
  for (const auto& entry : std::filesystem::directory_iterator(BundleDirectory())) {
    if (Lower(entry.path().extension().wstring()) == L".dll") names.insert(FileNameOf(entry.path().wstring()));
  }
  return names;
}

// The name of a library the debugged process maps, from the file handle the event carries, or else
// from the name the process's loader points at.
std::wstring MappedLibraryName(HANDLE process, const LOAD_DLL_DEBUG_INFO& info) {
  if (info.hFile != nullptr) {
    wchar_t path[MAX_PATH * 2] = {};
    const DWORD length = GetFinalPathNameByHandleW(info.hFile, path, ARRAYSIZE(path), FILE_NAME_NORMALIZED);
    if (length > 0 && length < ARRAYSIZE(path)) return FileNameOf(path);
  }
  void* name_address = nullptr;
  if (info.lpImageName == nullptr ||
      !ReadProcessMemory(process, info.lpImageName, &name_address, sizeof(name_address), nullptr) ||
      name_address == nullptr || !info.fUnicode) {
    return L"?";
  }
  wchar_t name[MAX_PATH] = {};
  ReadProcessMemory(process, name_address, name, sizeof(name) - sizeof(wchar_t), nullptr);
  return FileNameOf(name);
}

struct DebuggedRun {
  std::vector<std::wstring> libraries;  // every library mapped into the process, as it was mapped
  std::optional<DWORD> exit_code;       // no value: it did not end in time and was ended
};

// Runs the program as its debugger, which the system tells of every library the process maps, from
// its start to its end (whatever is mapped and let go of again included). each_turn, when given, is
// called with the process's id between its debug events, while it runs.
DebuggedRun RunUnderDebugger(const std::wstring& program, const std::wstring& arguments, DWORD timeout_ms,
                             const std::function<void(DWORD)>& each_turn = nullptr) {
  DebuggedRun run;
  std::wstring command_line = L"\"" + program + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS, nullptr,
                      nullptr, &startup, &info)) {
    ADD_FAILURE() << "cannot start " << Utf8(program) << " under the debugger: " << GetLastError();
    return run;
  }
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    DEBUG_EVENT event{};
    if (!WaitForDebugEvent(&event, 100)) {
      if (GetTickCount64() < deadline) {
        if (each_turn) each_turn(info.dwProcessId);
        continue;
      }
      TerminateProcess(info.hProcess, 1);
      DebugActiveProcessStop(info.dwProcessId);
      break;
    }
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        if (event.u.CreateProcessInfo.hFile != nullptr) CloseHandle(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        run.libraries.push_back(MappedLibraryName(info.hProcess, event.u.LoadDll));
        if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
        break;
      case EXCEPTION_DEBUG_EVENT:
        // The loader's breakpoint is the debugger's; every other exception is the program's own.
        if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) status = DBG_EXCEPTION_NOT_HANDLED;
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        run.exit_code = event.u.ExitProcess.dwExitCode;
        break;
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    if (run.exit_code) break;
    if (each_turn) each_turn(info.dwProcessId);
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return run;
}

std::string Listed(const std::vector<std::wstring>& libraries) {
  std::string list;
  for (const std::wstring& library : libraries) list += (list.empty() ? "" : " ") + Utf8(library);
  return list;
}

using LaterStart = KestrelaInstanceTest;

// A later start binds what handing a link over needs and nothing of the instance's: neither the
// engine nor a plugin, nor a system library only the instance uses (COM, the shell, the window's),
// nor anything else that a program which only finds the window and sends the record does not bind.
// (A system library the system binds for user32 or the C runtime, as Wine's user32 binds advapi32,
// is mapped by that program too.)
TEST_F(LaterStart, MapsOnlyWhatTheHandOffNeeds) {
  StartFirst();
  std::set<std::wstring> instance_only = BundleLibraries();
  ASSERT_TRUE(instance_only.count(L"flutter_windows.dll"));
  ASSERT_TRUE(instance_only.count(L"printing_plugin.dll"));
  for (const wchar_t* name : kInstanceSystemLibraryNames) instance_only.insert(Lower(name));

  const DebuggedRun bare =
      RunUnderDebugger(BinDirectory() + L"\\bench_handoff.exe", L"kestrela://open?auth_token=bare", kHandoffBoundMs);
  std::cout << "a bare hand-off maps: " << Listed(bare.libraries) << "\n";
  EXPECT_EQ(bare.exit_code, std::optional<DWORD>(0));
  EXPECT_TRUE(WaitForLastAnswer(Hex("bare")));
  const std::set<std::wstring> bare_libraries(bare.libraries.begin(), bare.libraries.end());
  // What the debugger is told is read, and the instance's own libraries are not among them.
  ASSERT_TRUE(bare_libraries.count(L"user32.dll"));
  for (const wchar_t* name : {L"flutter_windows.dll", L"shell32.dll", L"ole32.dll", L"dwmapi.dll"}) {
    ASSERT_FALSE(bare_libraries.count(name)) << Utf8(name);
  }

  SetEnvironmentVariableW(L"KESTRELA_TRACE", trace_path_.c_str());
  const DebuggedRun later =
      RunUnderDebugger(BundleDirectory() + L"\\kestrela.exe", L"kestrela://open?auth_token=mapped", kHandoffBoundMs);
  SetEnvironmentVariableW(L"KESTRELA_TRACE", nullptr);
  std::cout << "a later start maps: " << Listed(later.libraries) << "\n";
  EXPECT_EQ(later.exit_code, std::optional<DWORD>(0));
  EXPECT_TRUE(WaitForLastAnswer(Hex("mapped")));
  EXPECT_NE(std::find(later.libraries.begin(), later.libraries.end(), L"user32.dll"), later.libraries.end());
  for (const std::wstring& library : later.libraries) {
    if (bare_libraries.count(library)) continue;
    ADD_FAILURE() << Utf8(library) << " is mapped by a later start"
                  << (instance_only.count(library) ? ", though only the instance uses it" : " only");
  }
}

// The dialog (a message box) the process shows, or null.
HWND DialogOf(DWORD process_id) { return MessageBoxOf(process_id); }

struct BrokenLibrary {
  const wchar_t* file;
  bool damaged;  // false: taken away; true: there, but no library
  const wchar_t* line;
};

// firebase_core is part of kestrela.exe, not a file of its own.
const BrokenLibrary kBrokenLibraries[] = {
    {L"flutter_windows.dll", false, L"Kestrela cannot start: flutter_windows.dll is missing; reinstall Kestrela."},
    {L"printing_plugin.dll", false, L"Kestrela cannot start: printing_plugin.dll is missing; reinstall Kestrela."},
    {L"window_manager_plugin.dll", true,
     L"Kestrela cannot start: window_manager_plugin.dll cannot be loaded (error 193); reinstall Kestrela."},
};

class BrokenBundle : public KestrelaInstanceTest, public ::testing::WithParamInterface<BrokenLibrary> {
 protected:
  void SetUp() override {
    KestrelaInstanceTest::SetUp();
    copy_ = TempFilePath(L"kbb");
    DeleteFileW(copy_.c_str());
    std::filesystem::copy(BundleDirectory(), copy_, std::filesystem::copy_options::recursive);
    const std::filesystem::path broken = std::filesystem::path(copy_) / GetParam().file;
    ASSERT_TRUE(std::filesystem::remove(broken));
    if (GetParam().damaged) {
      const HANDLE file = CreateFileW(broken.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
      ASSERT_NE(file, INVALID_HANDLE_VALUE);
      DWORD written = 0;
      WriteFile(file, "not a library", 13, &written, nullptr);
      CloseHandle(file);
    }
    error_path_ = TempFilePath(L"kbe");
  }
  void TearDown() override {
    KestrelaInstanceTest::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(copy_, ignored);
    DeleteFileW(error_path_.c_str());
  }

  std::wstring copy_;
  std::wstring error_path_;
};

TEST_P(BrokenBundle, AFirstStartNamesTheFileAndEnds) {
  const BrokenLibrary& broken = GetParam();
  processes_.push_back(Process::Start(copy_ + L"\\kestrela.exe", L"", {{L"KESTRELA_TRACE", trace_path_}}, error_path_));
  Process& first = processes_.back();
  ASSERT_TRUE(first.started());

  // The message box, for a user without a console: shown until dismissed.
  HWND box = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (box = DialogOf(first.id())) != nullptr; }, kStartTimeoutMs))
      << "exit " << first.Wait(0).value_or(12345) << " stderr " << ReadFileBytes(error_path_);
  wchar_t title[64] = {};
  GetWindowTextW(box, title, ARRAYSIZE(title));
  EXPECT_EQ(std::wstring(title), L"Kestrela");
  EXPECT_NE(TextsOf(box).find(broken.line), std::wstring::npos) << Utf8(TextsOf(box));
  EXPECT_FALSE(first.Wait(0).has_value());
  PostMessageW(box, WM_COMMAND, IDOK, 0);

  EXPECT_EQ(first.Wait(kStartTimeoutMs), std::optional<DWORD>(kExitCodeLibraryNotLoaded));
  EXPECT_EQ(ReadFileBytes(error_path_), Utf8(broken.line) + "\r\n");
  const std::string logged = "[" + std::to_string(first.id()) + "] libraries: " + Utf8(broken.line) + "\r\n";
  EXPECT_NE(ReadFileBytes(KestrelaUserFolder(L"Logs") + L"\\kestrela.log").find(logged), std::string::npos) << logged;
  EXPECT_TRUE(Events("entrypoint").empty());  // no engine was started
}

TEST_P(BrokenBundle, ALaterStartStillHandsItsLinkOver) {
  StartFirst();
  Process& later = Start(L"kestrela://open?auth_token=broken", {}, copy_ + L"\\kestrela.exe");
  EXPECT_EQ(later.Wait(kHandoffBoundMs), std::optional<DWORD>(0));
  EXPECT_TRUE(WaitForLastAnswer(Hex("broken")));
}

INSTANTIATE_TEST_SUITE_P(Table, BrokenBundle, ::testing::ValuesIn(kBrokenLibraries),
                         [](const ::testing::TestParamInfo<BrokenLibrary>& info) {
                           std::string name;
                           for (const wchar_t c : std::wstring(info.param.file)) {
                             if (std::iswalnum(c)) name += static_cast<char>(c);
                           }
                           return name + (info.param.damaged ? "Damaged" : "Missing");
                         });

// A copy of the bundle with a library of a system library's name planted beside the program: a real
// library, which exports none of the system library's functions.
class PlantedLibraryTest : public KestrelaInstanceTest {
 protected:
  void CopyBundleWith(const wchar_t* planted) {
    copy_ = TempFilePath(L"kps");
    DeleteFileW(copy_.c_str());
    std::filesystem::copy(BundleDirectory(), copy_, std::filesystem::copy_options::recursive);
    std::filesystem::copy_file(std::filesystem::path(copy_) / L"printing_plugin.dll",
                               std::filesystem::path(copy_) / planted);
  }
  void TearDown() override {
    KestrelaInstanceTest::TearDown();
    std::error_code ignored;
    if (!copy_.empty()) std::filesystem::remove_all(copy_, ignored);
  }

  std::wstring copy_;
};

// The system libraries only the instance uses are the system's: a library of the same name in the
// program's folder (left there, or put there) is never loaded in the place of one, not even by the
// thread that is first to call into it. (Wine puts its own library in the place of such a file, but
// under the file's path: the path still tells where the library was looked for first.)
class PlantedSystemLibrary : public PlantedLibraryTest, public ::testing::WithParamInterface<const wchar_t*> {
 protected:
  void SetUp() override {
    PlantedLibraryTest::SetUp();
    CopyBundleWith(GetParam());
  }
};

// Less advapi32, which the system binds before the program runs (Wine's own libraries do): where it
// comes from is the system's choice, not the program's.
std::vector<const wchar_t*> InstanceSystemLibraries() {
  std::vector<const wchar_t*> names(std::begin(kInstanceSystemLibraryNames), std::end(kInstanceSystemLibraryNames));
  names.erase(
      std::remove_if(names.begin(), names.end(), [](const wchar_t* name) { return Lower(name) == L"advapi32.dll"; }),
      names.end());
  return names;
}

TEST_P(PlantedSystemLibrary, IsNeverLoadedInTheSystemsPlace) {
  Process& first = Start(L"", {}, copy_ + L"\\kestrela.exe");
  ASSERT_TRUE(first.started());
  HWND window = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        window = FindKestrelaWindow();
        DWORD owner = 0;
        if (window != nullptr) GetWindowThreadProcessId(window, &owner);
        return owner == first.id() && IsWindowVisible(window);
      },
      kStartTimeoutMs))
      << "no window; exit " << first.Wait(0).value_or(12345);
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, first.id()));
  ASSERT_TRUE(process);
  // Where the library was loaded from, once it is.
  const auto loaded_from = [&]() -> std::wstring {
    HMODULE modules[1024];
    DWORD needed = 0;
    if (!EnumProcessModules(process.get(), modules, sizeof(modules), &needed)) return {};
    for (size_t i = 0; i < std::min<size_t>(needed / sizeof(HMODULE), ARRAYSIZE(modules)); ++i) {
      wchar_t path[MAX_PATH * 2] = {};
      if (GetModuleFileNameExW(process.get(), modules[i], path, ARRAYSIZE(path)) == 0) continue;
      if (FileNameOf(path) == Lower(GetParam())) return Lower(path);
    }
    return {};
  };
  std::wstring path;
  EXPECT_TRUE(WaitUntil([&] { return !(path = loaded_from()).empty(); }, kStartTimeoutMs))
      << Utf8(GetParam()) << " is not loaded at all";
  const std::wstring planted = Lower((std::filesystem::path(copy_) / GetParam()).wstring());
  EXPECT_NE(path, planted) << "the program's folder's " << Utf8(GetParam()) << " is loaded";
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(first.Wait(kStartTimeoutMs), std::optional<DWORD>(0));
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedSystemLibrary, ::testing::ValuesIn(InstanceSystemLibraries()),
                         [](const ::testing::TestParamInfo<const wchar_t*>& info) {
                           std::string name;
                           for (const wchar_t* c = info.param; *c != L'.'; ++c) name += static_cast<char>(*c);
                           return name;
                         });

// The shell's library is no library of the instance's: the log's and the dumps' folders come from the
// registry, and only their fallback (the profile's record unreadable, which it never is in the tests'
// prefix) calls into the shell. So an instance maps it at no time of its life, its first frame and
// its end included, and least of all a shell32.dll planted beside the program.
using PlantedShellLibrary = PlantedLibraryTest;

TEST_F(PlantedShellLibrary, IsNeverMappedByAnInstance) {
  CopyBundleWith(L"shell32.dll");
  bool shown = false;
  const DebuggedRun run = RunUnderDebugger(copy_ + L"\\kestrela.exe", L"", 2 * kStartTimeoutMs, [&](DWORD id) {
    if (shown) return;
    const HWND window = FindKestrelaWindow();
    DWORD owner = 0;
    if (window != nullptr) GetWindowThreadProcessId(window, &owner);
    // Shown at its first frame, and its first frame's work done before the close is read.
    if (owner != id || !IsWindowVisible(window)) return;
    shown = true;
    PostMessageW(window, WM_CLOSE, 0, 0);
  });
  std::cout << "an instance maps: " << Listed(run.libraries) << "\n";
  EXPECT_TRUE(shown) << "no window";
  EXPECT_EQ(run.exit_code, std::optional<DWORD>(0));
  // What the debugger is told is read.
  ASSERT_NE(std::find(run.libraries.begin(), run.libraries.end(), L"flutter_windows.dll"), run.libraries.end());
  EXPECT_TRUE(std::find(run.libraries.begin(), run.libraries.end(), L"shell32.dll") == run.libraries.end())
      << "shell32.dll is mapped";
}

}  // namespace
