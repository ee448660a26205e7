// Crash capture and the support log, with real kestrela.exe processes: the application stand-in
// crashes on request (KESTRELA_APP_CRASH), and the test reads the dumps and the log the program left
// in %LOCALAPPDATA%\Kestrela.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/crash_capture.h"
#include "diagnostics/crash_watch.h"
#include "diagnostics/dump_writer.h"
#include "diagnostics/error_reporting.h"
#include "diagnostics/program_folder.h"
#include "diagnostics/secret_list.h"
#include "diagnostics/support_log.h"
#include "diagnostics/user_folders.h"
#include "diagnostics/win32_handles.h"
#include "support/import_hook.h"
#include "support/kestrela_instance_test.h"
#include "support/test_support.h"

namespace testing_support {
namespace {

// Long enough for a dump on a busy machine, and for a full start after it.
constexpr DWORD kCrashTimeoutMs = 60000;
// A full dump's bound (2 minutes), and a start.
constexpr DWORD kFullDumpWaitMs = 150000;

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
  for (const std::wstring& name : FilesIn(folder, L"*")) {
    SetFileAttributesW((folder + L"\\" + name).c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW((folder + L"\\" + name).c_str());
  }
}

bool WriteBytes(const std::wstring& path, const std::string& bytes) {
  const HANDLE file =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool whole =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
  CloseHandle(file);
  return whole;
}

// The exception code a minidump records (its exception stream), or 0 when it holds none.
DWORD DumpExceptionCode(const std::string& dump) {
  auto read32 = [&dump](size_t at) -> DWORD {
    DWORD value = 0;
    if (at + 4 <= dump.size()) std::memcpy(&value, dump.data() + at, 4);
    return value;
  };
  if (dump.compare(0, 4, "MDMP") != 0) return 0;
  const DWORD streams = read32(8);
  const DWORD directory = read32(12);
  for (DWORD i = 0; i < streams; ++i) {
    const size_t entry = directory + 12u * i;
    if (read32(entry) == 6 /* ExceptionStream */) return read32(read32(entry + 8) + 8);
  }
  return 0;
}

std::string Utf16Bytes(const std::string& ascii) {
  std::string wide;
  for (const char c : ascii) {
    wide += c;
    wide += '\0';
  }
  return wide;
}

bool Holds(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

class CrashTest : public KestrelaInstanceTest {
 protected:
  void SetUp() override {
    KestrelaInstanceTest::SetUp();
    crashes_ = KestrelaUserFolder(L"Crashes");
    logs_ = KestrelaUserFolder(L"Logs");
    ASSERT_FALSE(crashes_.empty());
    ASSERT_FALSE(logs_.empty());
    EmptyFolder(crashes_);
    EmptyFolder(logs_);
  }

  std::vector<std::wstring> Dumps() const { return FilesIn(crashes_, L"kestrela-*"); }
  std::string Log() const { return ReadFileBytes(logs_ + L"\\kestrela.log"); }

  // Starts an instance that crashes as asked; its exit code, once it has ended.
  std::optional<DWORD> Crash(const std::wstring& request, const std::wstring& arguments = L"",
                             Environment environment = {}) {
    environment.emplace_back(L"KESTRELA_APP_CRASH", request);
    return Start(arguments, std::move(environment)).Wait(kCrashTimeoutMs);
  }

  std::wstring crashes_;
  std::wstring logs_;
};

struct CrashCase {
  const char* kind;
  DWORD code;
  const char* logged;  // how the support log's line names it
};

// A pure virtual call: linked by GNU ld, gcc's static C++ runtime leaves the class's table entry
// null, so the call faults; linked by lld, the entry is the runtime's handler, which reports the
// call and aborts.
#if defined(__clang__)
constexpr DWORD kPureVirtualCallCode = kCrashCodeAbort;
constexpr char kPureVirtualCallLogged[] = "abort";
#else
constexpr DWORD kPureVirtualCallCode = 0xC0000005;
constexpr char kPureVirtualCallLogged[] = "access violation";
#endif

// What each kind leaves in the dump. abort() and std::terminate in the application reach the C
// runtime's abort through the application's own C++ runtime. The ucrt- kinds go through the
// Universal C runtime, as the real engine's and plugins' crashes do: without the handlers there,
// its abort and pure call end the process with no dump, and its invalid parameter fast-fails.
constexpr CrashCase kCrashCases[] = {
    {"access-violation", 0xC0000005, "access violation"},
    {"stack-overflow", 0xC00000FD, "stack overflow"},
    {"abort", kCrashCodeAbort, "abort"},
    {"terminate", kCrashCodeAbort, "abort"},
    {"pure-virtual", kPureVirtualCallCode, kPureVirtualCallLogged},
    {"invalid-parameter", kCrashCodeInvalidParameter, "invalid C runtime parameter"},
    {"heap-corruption", kCrashCodeHeapCorruption, "heap corruption"},
    {"ucrt-abort", kCrashCodeAbort, "abort"},
    {"ucrt-invalid-parameter", kCrashCodeInvalidParameter, "invalid C runtime parameter"},
    {"ucrt-pure-call", kCrashCodePureVirtualCall, "pure virtual call"},
};

// The support log's line for a crash of that kind and code.
std::string CrashLineStart(const char* logged, DWORD code) {
  char start[96];
  std::snprintf(start, sizeof(start), "crash: %s (0x%08lX)", logged, code);
  return start;
}

// What the fake dump writer below writes: a dump's bytes with a secret among them.
constexpr char kFakeDumpBytes[] = "MDMP...ScrubSentinel-51d0...";
constexpr char kFakeSecret[] = "ScrubSentinel-51d0";

BOOL WINAPI WriteFakeDump(HANDLE, DWORD, HANDLE file, DWORD, PMINIDUMP_EXCEPTION_INFORMATION,
                          PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION) {
  DWORD written = 0;
  return WriteFile(file, kFakeDumpBytes, sizeof(kFakeDumpBytes) - 1, &written, nullptr);
}

// Lists the secret as the instance does: its size and its bytes, in memory the block points to.
void ListSecret(CrashWatchBlock& block, std::string& list, const std::string& secret) {
  const auto length = static_cast<uint32_t>(secret.size());
  list.assign(reinterpret_cast<const char*>(&length), sizeof(length));
  list += secret;
  block.secrets_address = static_cast<LONG64>(reinterpret_cast<uintptr_t>(list.data()));
  block.secrets_used = static_cast<LONG64>(list.size());
}

// A dump is kept only when it was scrubbed from a list of secrets read whole: with no list at all,
// or an empty one read while it is being changed, what it must not hold is unknown, and it goes.
TEST(DumpScrub, ADumpIsKeptOnlyWhenTheListOfSecretsIsKnown) {
  const std::wstring folder = TempFilePath(L"kcs") + L".d";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  struct Case {
    const char* what;
    bool block;
    LONG version;
    bool secret_listed;
    bool kept;
  } cases[] = {
      {"no list", false, 0, false, false},
      {"an empty list being changed", true, 1, false, false},
      {"a list with the secret being changed", true, 3, true, false},
      {"an empty list", true, 2, false, true},
      {"a list with the secret", true, 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EmptyFolder(folder);
    auto block = std::make_unique<CrashWatchBlock>();
    block->size = sizeof(CrashWatchBlock);
    block->secrets_version = c.version;
    std::string list;
    if (c.secret_listed) ListSecret(*block, list, kFakeSecret);
    EXCEPTION_RECORD record{};
    CONTEXT context{};
    EXCEPTION_POINTERS pointers{&record, &context};
    const CrashToDump crash{
        GetCurrentProcess(), GetCurrentProcessId(), GetCurrentThreadId(), &pointers, false, false, nullptr};
    const std::wstring name = WriteScrubbedDump(folder, WriteFakeDump, crash, c.block ? block.get() : nullptr);
    EXPECT_EQ(!name.empty(), c.kept);
    const std::vector<std::wstring> files = FilesIn(folder, L"*");
    EXPECT_EQ(files.size(), c.kept ? 1u : 0u);
    for (const std::wstring& file : files) {
      const std::string bytes = ReadFileBytes(folder + L"\\" + file);
      EXPECT_EQ(bytes.size(), sizeof(kFakeDumpBytes) - 1);
      EXPECT_EQ(Holds(bytes, kFakeSecret), !c.secret_listed) << bytes;
    }
  }
  EmptyFolder(folder);
  RemoveDirectoryW(folder.c_str());
}

// What the dump writer below writes.
std::string g_dump_bytes;

BOOL WINAPI WriteDumpBytes(HANDLE, DWORD, HANDLE file, DWORD, PMINIDUMP_EXCEPTION_INFORMATION,
                           PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION) {
  DWORD written = 0;
  return WriteFile(file, g_dump_bytes.data(), static_cast<DWORD>(g_dump_bytes.size()), &written, nullptr);
}

// The list takes memory as it grows: a short secret, then a long link (64 KiB, far past the first
// pages the list took), then the short one again; every one of them is still scrubbed.
TEST(DumpScrub, AListGrownPastWhatItHeldStillScrubsEverySecret) {
  const std::wstring folder = TempFilePath(L"kcg") + L".d";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  std::string long_secret = "kestrela://open?auth_token=";
  while (long_secret.size() < 64 * 1024) long_secret += "LongGrowSentinel-9e27";
  const std::vector<std::string> secrets = {"GrowSentinel-a41c", long_secret, "LateSentinel-0b5d"};
  CrashWatchBlock block{};
  block.size = sizeof(CrashWatchBlock);
  SecretList list(block);
  g_dump_bytes = "MDMP.";
  for (const std::string& secret : secrets) {
    list.Add(secret);
    g_dump_bytes += secret + ".";
  }
  EXCEPTION_RECORD record{};
  CONTEXT context{};
  EXCEPTION_POINTERS pointers{&record, &context};
  const CrashToDump crash{
      GetCurrentProcess(), GetCurrentProcessId(), GetCurrentThreadId(), &pointers, false, false, nullptr};
  const std::wstring name = WriteScrubbedDump(folder, WriteDumpBytes, crash, &block);
  ASSERT_FALSE(name.empty());
  const std::string bytes = ReadFileBytes(folder + L"\\" + name);
  EXPECT_EQ(bytes.size(), g_dump_bytes.size());
  EXPECT_TRUE(Holds(bytes, "MDMP."));
  for (const std::string& secret : secrets) EXPECT_FALSE(Holds(bytes, secret.substr(0, 40))) << secret.substr(0, 40);
  EXPECT_FALSE(Holds(bytes, "LongGrowSentinel"));
  EmptyFolder(folder);
  RemoveDirectoryW(folder.c_str());
}

TEST_F(CrashTest, EachKindOfCrashLeavesOneDumpWithItsCodeAndTheNextStartIsAFirstStart) {
  for (const char* thread : {"", ":window"}) {
    for (const CrashCase& crash : kCrashCases) {
      const std::string request = std::string(crash.kind) + thread;
      SCOPED_TRACE(request);
      EmptyFolder(crashes_);
      const std::optional<DWORD> exit_code = Crash(std::wstring(request.begin(), request.end()));
      ASSERT_TRUE(exit_code.has_value()) << "the crashed process did not end";
      EXPECT_EQ(*exit_code, crash.code);

      const std::vector<std::wstring> dumps = Dumps();
      ASSERT_EQ(dumps.size(), 1u);
      EXPECT_EQ(DumpExceptionCode(ReadFileBytes(crashes_ + L"\\" + dumps[0])), crash.code);
      EXPECT_TRUE(Holds(Log(), CrashLineStart(crash.logged, crash.code))) << Log();
      EXPECT_TRUE(Holds(Log(), Utf8(dumps[0]))) << Log();

      // The crashed instance is gone with its mutex: the next start is a first start.
      const size_t entrypoints = Events("entrypoint").size();
      StartFirst();
      EXPECT_EQ(Events("entrypoint").size(), entrypoints + 1);
      PostMessageW(FindKestrelaWindow(), WM_CLOSE, 0, 0);
      EXPECT_EQ(processes_.back().Wait(kStartTimeoutMs), std::optional<DWORD>(0));
      EXPECT_EQ(Dumps().size(), 1u);

      // Kept for the crash report's test, which reads it with the release's symbols.
      if (std::string(crash.kind) == "access-violation") {
        const std::wstring kept = BinDirectory() + L"\\..\\crash-report-test";
        CreateDirectoryW(kept.c_str(), nullptr);
        EXPECT_TRUE(
            CopyFileW((crashes_ + L"\\" + dumps[0]).c_str(), (kept + L"\\access-violation.dmp").c_str(), FALSE));
      }
      processes_.clear();
    }
  }
}

// A plugin is a module of its own, built against the Universal C runtime: its crash as it registers
// (before the first frame) leaves its dump and its line as the application's does.
TEST_F(CrashTest, APluginsCrashThroughItsRuntimeLeavesOneDumpAndALine) {
  const CrashCase cases[] = {
      {"ucrt-abort", kCrashCodeAbort, "abort"},
      {"ucrt-pure-call", kCrashCodePureVirtualCall, "pure virtual call"},
      {"ucrt-invalid-parameter", kCrashCodeInvalidParameter, "invalid C runtime parameter"},
  };
  for (const CrashCase& crash : cases) {
    SCOPED_TRACE(crash.kind);
    EmptyFolder(crashes_);
    EmptyFolder(logs_);
    const std::string request = std::string("UrlLauncherWindows:") + crash.kind;
    const std::optional<DWORD> exit_code =
        Start(L"", {{L"KESTRELA_PLUGIN_CRASH", std::wstring(request.begin(), request.end())}}).Wait(kCrashTimeoutMs);
    ASSERT_TRUE(exit_code.has_value()) << "the crashed process did not end";
    EXPECT_EQ(*exit_code, crash.code);
    const std::vector<std::wstring> dumps = Dumps();
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(DumpExceptionCode(ReadFileBytes(crashes_ + L"\\" + dumps[0])), crash.code);
    EXPECT_TRUE(Holds(Log(), CrashLineStart(crash.logged, crash.code))) << Log();
    EXPECT_TRUE(Holds(Log(), Utf8(dumps[0]))) << Log();
    processes_.clear();
  }
}

struct EnvironmentStringsKind {
  using Type = wchar_t*;
  static Type Empty() { return nullptr; }
  static void Release(Type strings) { FreeEnvironmentStringsW(strings); }
};

// This environment with the entries given added or replaced, as a block for CreateProcessW.
std::wstring EnvironmentBlockWith(const Environment& changes) {
  std::vector<std::wstring> entries;
  const UniqueResource<EnvironmentStringsKind> strings(GetEnvironmentStringsW());
  for (const wchar_t* at = strings.get(); at != nullptr && *at != L'\0'; at += wcslen(at) + 1) {
    const std::wstring entry = at;
    const bool replaced = std::any_of(changes.begin(), changes.end(), [&](const auto& change) {
      return _wcsnicmp(entry.c_str(), (change.first + L"=").c_str(), change.first.size() + 1) == 0;
    });
    if (!replaced) entries.push_back(entry);
  }
  for (const auto& [name, value] : changes) entries.push_back(name + L"=" + value);
  std::wstring block;
  for (const std::wstring& entry : entries) block += entry + L'\0';
  return block + L'\0';
}

// What Windows Error Reporting has of a crashed instance: the process held at its fast-fail, its
// crashed thread, the exception, and the module and context the instance registered.
struct HeldCrash {
  UniqueHandle job;  // ends the instance and its watcher, whatever is left of them
  UniqueHandle process;
  UniqueHandle thread;
  DWORD process_id = 0;
  DWORD thread_id = 0;
  std::wstring module;
  void* claim = nullptr;
  EXCEPTION_RECORD record{};
  CONTEXT context{};
  bool held = false;

  HeldCrash() = default;
  HeldCrash(const HeldCrash&) = delete;
  HeldCrash& operator=(const HeldCrash&) = delete;
  // Ends the instance and lets its debugger's events go until it has exited.
  ~HeldCrash() {
    if (!process) return;
    TerminateProcess(process.get(), 1);
    if (held) ContinueDebugEvent(process_id, thread_id, DBG_CONTINUE);
    const ULONGLONG deadline = GetTickCount64() + kCrashTimeoutMs;
    while (GetTickCount64() < deadline) {
      DEBUG_EVENT event{};
      if (!WaitForDebugEvent(&event, 100)) continue;
      if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT && event.u.LoadDll.hFile != nullptr) {
        CloseHandle(event.u.LoadDll.hFile);
      }
      ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
      if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) break;
    }
    if (job) TerminateJobObject(job.get(), 1);
  }
};

// Starts an instance with the test as its debugger, as Windows holds a crashed process for its error
// reporting. The instance's call to WerRegisterRuntimeExceptionModule is stopped once by a breakpoint
// (kernel32, and so the function, is at the same address in every process) to read the module and
// the context it registers; the fast-fail's exception is then held, the process as it crashed.
void HoldAtFastFail(const std::wstring& program, const std::wstring& arguments, const Environment& environment,
                    HeldCrash& crash) {
  const auto registration = reinterpret_cast<uintptr_t>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "WerRegisterRuntimeExceptionModule"));
  ASSERT_NE(registration, 0u);
  crash.job.reset(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ASSERT_TRUE(crash.job &&
              SetInformationJobObject(crash.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits)));
  std::wstring command_line = L"\"" + program + L"\" " + arguments;
  std::wstring block = EnvironmentBlockWith(environment);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                             DEBUG_ONLY_THIS_PROCESS | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, block.data(),
                             nullptr, &startup, &started))
      << GetLastError();
  crash.process.reset(started.hProcess);
  const UniqueHandle first_thread(started.hThread);
  crash.process_id = started.dwProcessId;
  ASSERT_TRUE(AssignProcessToJobObject(crash.job.get(), crash.process.get()));
  ResumeThread(first_thread.get());

  const HANDLE process = crash.process.get();
  bool loader_breakpoint_seen = false;
  unsigned char replaced = 0;
  const ULONGLONG deadline = GetTickCount64() + kCrashTimeoutMs;
  while (GetTickCount64() < deadline) {
    DEBUG_EVENT event{};
    if (!WaitForDebugEvent(&event, 100)) continue;
    DWORD status = DBG_CONTINUE;
    if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT && event.u.CreateProcessInfo.hFile != nullptr) {
      CloseHandle(event.u.CreateProcessInfo.hFile);
    } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT && event.u.LoadDll.hFile != nullptr) {
      CloseHandle(event.u.LoadDll.hFile);
    } else if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
      ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
      crash.process.reset();
      FAIL() << "the instance ended without a fast-fail: " << std::hex << event.u.ExitProcess.dwExitCode;
    } else if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
      const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
      const auto address = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
      if (record.ExceptionCode == EXCEPTION_BREAKPOINT && !loader_breakpoint_seen) {
        // The loader's: every library the program imports is mapped now.
        loader_breakpoint_seen = true;
        const unsigned char breakpoint = 0xCC;
        EXPECT_TRUE(ReadProcessMemory(process, reinterpret_cast<void*>(registration), &replaced, 1, nullptr) &&
                    WriteProcessMemory(process, reinterpret_cast<void*>(registration), &breakpoint, 1, nullptr));
        FlushInstructionCache(process, reinterpret_cast<void*>(registration), 1);
      } else if (record.ExceptionCode == EXCEPTION_BREAKPOINT && address == registration) {
        const UniqueHandle thread(OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, event.dwThreadId));
        CONTEXT registers{};
        registers.ContextFlags = CONTEXT_FULL;
        EXPECT_TRUE(thread && GetThreadContext(thread.get(), &registers));
        wchar_t module[MAX_PATH] = {};
        ReadProcessMemory(process, reinterpret_cast<void*>(registers.Rcx), module, sizeof(module) - sizeof(wchar_t),
                          nullptr);
        crash.module = module;
        crash.claim = reinterpret_cast<void*>(registers.Rdx);
        // The call goes on as if never stopped.
        WriteProcessMemory(process, reinterpret_cast<void*>(registration), &replaced, 1, nullptr);
        FlushInstructionCache(process, reinterpret_cast<void*>(registration), 1);
        registers.Rip = registration;
        SetThreadContext(thread.get(), &registers);
      } else if (record.ExceptionCode == kCrashCodeFastFail) {
        crash.held = true;
        crash.thread_id = event.dwThreadId;
        crash.record = record;
        crash.thread.reset(OpenThread(THREAD_ALL_ACCESS, FALSE, event.dwThreadId));
        crash.context.ContextFlags = CONTEXT_FULL;
        ASSERT_TRUE(crash.thread && GetThreadContext(crash.thread.get(), &crash.context));
        return;
      } else if (record.ExceptionCode != EXCEPTION_BREAKPOINT) {
        // The program's own, for its own handlers.
        status = DBG_EXCEPTION_NOT_HANDLED;
      }
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
  FAIL() << "no fast-fail in time";
}

// A fast-fail reaches no handler in the process. Windows Error Reporting then calls the module the
// instance registered, from a process of its own, with the crashed process held: the test calls it
// as Windows does. It takes only a crash of a process running Kestrela's program whose registered
// claim is there and names that process, and writes the one dump, scrubbed, and the line.
TEST_F(CrashTest, AFastFailIsTakenByTheErrorReportingModuleOnly) {
  const std::string token = "FastFailTokenSentinel-3e9a0c5b71d2f8";
  const std::wstring link = L"kestrela://open?auth_token=" + std::wstring(token.begin(), token.end());
  HeldCrash crash;
  HoldAtFastFail(BundleDirectory() + L"\\kestrela.exe", L"\"" + link + L"\"",
                 {{L"KESTRELA_APP_CRASH", L"fast-fail:window"}, {L"KESTRELA_TRACE", trace_path_}}, crash);
  ASSERT_TRUE(crash.held);
  ASSERT_NE(crash.claim, nullptr) << "the instance registered no module";
  // The module the instance registered is the one beside it.
  const size_t slash = crash.module.find_last_of(L'\\');
  ASSERT_NE(slash, std::wstring::npos) << Utf8(crash.module);
  EXPECT_EQ(crash.module.substr(slash + 1), kErrorReportingModuleFileName);
  EXPECT_NE(GetFileAttributesW((crash.module.substr(0, slash) + L"\\kestrela.exe").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(Holds(ReadFileBytes(trace_path_), Hex(token)));
  EXPECT_TRUE(Dumps().empty());

  const UniqueLibrary module(LoadLibraryW(crash.module.c_str()));
  ASSERT_TRUE(module);
  const auto event = reinterpret_cast<ExceptionEventCallback>(
      reinterpret_cast<void (*)()>(GetProcAddress(module.get(), kExceptionEventCallbackName)));
  const auto signature = reinterpret_cast<ExceptionEventSignatureCallback>(
      reinterpret_cast<void (*)()>(GetProcAddress(module.get(), kExceptionEventSignatureCallbackName)));
  const auto debugger = reinterpret_cast<ExceptionEventDebuggerLaunchCallback>(
      reinterpret_cast<void (*)()>(GetProcAddress(module.get(), kExceptionEventDebuggerLaunchCallbackName)));
  ASSERT_TRUE(event != nullptr && signature != nullptr && debugger != nullptr);

  auto information = std::make_unique<RuntimeExceptionInformation>();
  information->dwSize = sizeof(RuntimeExceptionInformation);
  information->hProcess = crash.process.get();
  information->hThread = crash.thread.get();
  information->exceptionRecord = crash.record;
  information->context = crash.context;
  information->bIsFatal = TRUE;

  // A claim as the instance makes it, with its watcher's block, forged by a process that is not
  // Kestrela's program (this test) for itself.
  auto forged_block = std::make_unique<CrashWatchBlock>();
  forged_block->size = sizeof(CrashWatchBlock);
  forged_block->secrets_version = 2;
  auto forged = std::make_unique<CrashReportClaim>();
  *forged = {kCrashReportClaimMagic, sizeof(CrashReportClaim), GetCurrentProcessId(),
             reinterpret_cast<uintptr_t>(forged_block.get())};

  // Not Kestrela's: nothing claimed, nothing written.
  struct NotOurs {
    const char* what;
    void* claim;
    HANDLE process;
    DWORD size;
  } const not_ours[] = {
      {"no context", nullptr, crash.process.get(), sizeof(RuntimeExceptionInformation)},
      {"another address in the instance", static_cast<char*>(crash.claim) + 8, crash.process.get(),
       sizeof(RuntimeExceptionInformation)},
      {"the claim's address in another process", crash.claim, GetCurrentProcess(), sizeof(RuntimeExceptionInformation)},
      {"a record too short", crash.claim, crash.process.get(), sizeof(DWORD)},
      {"a whole claim in a process of another program", forged.get(), GetCurrentProcess(),
       sizeof(RuntimeExceptionInformation)},
  };
  for (const NotOurs& c : not_ours) {
    SCOPED_TRACE(c.what);
    RuntimeExceptionInformation other = *information;
    other.hProcess = c.process;
    other.dwSize = c.size;
    BOOL claimed = TRUE;
    wchar_t name[MAX_PATH] = {};
    DWORD name_size = MAX_PATH;
    DWORD signatures = 0;
    EXPECT_EQ(event(c.claim, &other, &claimed, name, &name_size, &signatures), S_OK);
    EXPECT_FALSE(claimed);
    EXPECT_TRUE(Dumps().empty());
    EXPECT_FALSE(Holds(Log(), "crash: ")) << Log();
  }

  BOOL claimed = FALSE;
  wchar_t name[MAX_PATH] = {};
  DWORD name_size = MAX_PATH;
  DWORD signatures = 0;
  EXPECT_EQ(event(crash.claim, information.get(), &claimed, name, &name_size, &signatures), S_OK);
  EXPECT_TRUE(claimed);
  EXPECT_STREQ(name, L"KestrelaCrash");
  EXPECT_EQ(signatures, 1u);
  wchar_t parameter[64] = {};
  DWORD parameter_size = ARRAYSIZE(parameter);
  wchar_t value[64] = {};
  DWORD value_size = ARRAYSIZE(value);
  EXPECT_EQ(signature(crash.claim, information.get(), 0, parameter, &parameter_size, value, &value_size), S_OK);
  EXPECT_STREQ(parameter, L"ExceptionCode");
  EXPECT_STREQ(value, L"0xC0000409");
  BOOL custom = TRUE;
  BOOL autolaunch = TRUE;
  EXPECT_EQ(debugger(crash.claim, information.get(), &custom, nullptr, nullptr, &autolaunch), S_OK);
  EXPECT_FALSE(custom);
  EXPECT_FALSE(autolaunch);

  const std::vector<std::wstring> dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  const std::string dump = ReadFileBytes(crashes_ + L"\\" + dumps[0]);
  EXPECT_EQ(DumpExceptionCode(dump), kCrashCodeFastFail);
  const std::string log = Log();
  EXPECT_TRUE(Holds(log, CrashLineStart("fast-fail", kCrashCodeFastFail))) << log;
  EXPECT_TRUE(Holds(log, Utf8(dumps[0]))) << log;
  for (const std::string& secret : {token, token.substr(1), Utf8(link)}) {
    EXPECT_FALSE(Holds(dump, secret)) << secret;
    EXPECT_FALSE(Holds(dump, Utf16Bytes(secret))) << secret;
    EXPECT_FALSE(Holds(log, secret)) << secret;
  }
}

// What the instance registers, seen through the import (Wine's error reporting calls no module).
std::wstring g_registered_module;
void* g_registered_context = nullptr;
HRESULT g_registration_result = S_OK;

HRESULT WINAPI RecordRegistration(PCWSTR module, PVOID context) {
  g_registered_module = module;
  g_registered_context = context;
  return g_registration_result;
}

TEST(ErrorReportingRegistration, NamesTheModuleBesideTheProgramAndTheInstancesClaim) {
  const ImportHook hook("WerRegisterRuntimeExceptionModule", &RecordRegistration);
  ASSERT_TRUE(hook.installed());
  for (const HRESULT result : {S_OK, E_FAIL}) {
    SCOPED_TRACE(result);
    g_registration_result = result;
    g_registered_context = nullptr;
    CrashReportClaim claim{};
    const int watch_block = 0;
    EXPECT_EQ(RegisterErrorReportingModule(claim, &watch_block), result == S_OK);
    EXPECT_EQ(g_registered_module, ProgramFolder() + L"\\" + kErrorReportingModuleFileName);
    EXPECT_EQ(g_registered_context, &claim);
    EXPECT_EQ(claim.magic, kCrashReportClaimMagic);
    EXPECT_EQ(claim.size, sizeof(CrashReportClaim));
    EXPECT_EQ(claim.process_id, GetCurrentProcessId());
    EXPECT_EQ(claim.watch_block, reinterpret_cast<uintptr_t>(&watch_block));
  }
}

// Windows' own error reports (Windows 10 1703 on) are told to leave out the list of what no dump may
// hold; Wine has no such call, so the test hands the lookup one.
const void* g_excluded_address = nullptr;
DWORD g_excluded_size = 0;
int g_exclusions = 0;
FARPROC(WINAPI* g_get_proc_address)(HMODULE, LPCSTR) = nullptr;

HRESULT WINAPI RecordExclusion(const void* address, DWORD size) {
  g_excluded_address = address;
  g_excluded_size = size;
  ++g_exclusions;
  return S_OK;
}

FARPROC WINAPI GetProcAddressWithExclusion(HMODULE module, LPCSTR name) {
  if (reinterpret_cast<uintptr_t>(name) > 0xFFFF && std::strcmp(name, "WerRegisterExcludedMemoryBlock") == 0) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&RecordExclusion));
  }
  return g_get_proc_address(module, name);
}

TEST(ErrorReportExclusion, TheListOfSecretsIsKeptOutOfWindowsOwnReports) {
  const ImportHook hook("GetProcAddress", &GetProcAddressWithExclusion);
  ASSERT_TRUE(hook.installed());
  g_get_proc_address = hook.original<FARPROC(WINAPI*)(HMODULE, LPCSTR)>();
  const std::string secrets[] = {"ExclusionSentinel-27c4e1", "ExclusionSentinel-9b03aa"};
  for (const std::string& secret : secrets) KeepOutOfCrashDumps(secret);
  // Once, for the whole room the list lives in.
  EXPECT_EQ(g_exclusions, 1);
  EXPECT_EQ(g_excluded_size, kSecretListBytes);
  ASSERT_NE(g_excluded_address, nullptr);
  MEMORY_BASIC_INFORMATION region{};
  ASSERT_NE(VirtualQuery(g_excluded_address, &region, sizeof(region)), 0u);
  ASSERT_EQ(region.State, static_cast<DWORD>(MEM_COMMIT));
  const std::string room(static_cast<const char*>(g_excluded_address), region.RegionSize);
  for (const std::string& secret : secrets) EXPECT_TRUE(Holds(room, secret)) << secret;
}

TEST_F(CrashTest, KeepsTheNewestDumpsOnly) {
  // Older dumps from earlier runs, and a partial one a writer was ended in.
  for (int i = 0; i < kMaxCrashDumps + 2; ++i) {
    ASSERT_TRUE(WriteBytes(crashes_ + L"\\kestrela-20000101-00000" + std::to_wstring(i) + L"-1.dmp", "MDMP"));
  }
  const std::wstring abandoned = crashes_ + L"\\kestrela-20000101-000000-2.dmp.partial";
  ASSERT_TRUE(WriteBytes(abandoned, "MDMP"));
  const HANDLE file = CreateFileW(abandoned.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const FILETIME long_ago{0, 30000000};  // a partial dump years old is no dump being written
  SetFileTime(file, nullptr, nullptr, &long_ago);
  CloseHandle(file);
  std::vector<std::wstring> written;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Crash(L"access-violation:window").has_value());
    const std::vector<std::wstring> dumps = Dumps();
    EXPECT_LE(dumps.size(), static_cast<size_t>(kMaxCrashDumps));
    for (const std::wstring& name : dumps) {
      if (name.compare(0, 13, L"kestrela-2000") != 0 &&
          std::find(written.begin(), written.end(), name) == written.end()) {
        written.push_back(name);
      }
    }
    // Every dump this test made is still there: they are the newest.
    for (const std::wstring& name : written) {
      EXPECT_NE(std::find(dumps.begin(), dumps.end(), name), dumps.end()) << Utf8(name);
    }
    processes_.clear();
  }
  EXPECT_EQ(written.size(), 3u);
  EXPECT_EQ(Dumps().size(), static_cast<size_t>(kMaxCrashDumps));
  EXPECT_EQ(GetFileAttributesW(abandoned.c_str()), INVALID_FILE_ATTRIBUTES);
}

// The newest dump is the one a report needs: kept at the start's tidying however large it is, the
// older ones going to keep within the cap.
TEST_F(CrashTest, TheNewestDumpIsKeptWhateverItsSize) {
  const std::wstring older = crashes_ + L"\\kestrela-20000101-000000-1.dmp";
  const std::wstring newest = crashes_ + L"\\kestrela-20000102-000000-2.dmp";
  ASSERT_TRUE(WriteBytes(older, "MDMP"));
  // Larger than the cap on its own (sparse: no disk is taken for it).
  const HANDLE file =
      CreateFileW(newest.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  LARGE_INTEGER size{};
  size.QuadPart = static_cast<LONGLONG>(kMaxCrashDumpBytes + 1);
  EXPECT_TRUE(SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && SetEndOfFile(file));
  const FILETIME day_one{0, 30000000};
  const FILETIME day_two{0, 30000001};
  SetFileTime(file, nullptr, nullptr, &day_two);
  CloseHandle(file);
  const HANDLE older_file = CreateFileW(older.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(older_file, INVALID_HANDLE_VALUE);
  SetFileTime(older_file, nullptr, nullptr, &day_one);
  CloseHandle(older_file);

  StartFirst();
  // The start tidies the folder a few seconds in: the older dump no longer fits beside the newest.
  EXPECT_TRUE(WaitUntil([&] { return GetFileAttributesW(older.c_str()) == INVALID_FILE_ATTRIBUTES; }, kCrashTimeoutMs))
      << "the folder was not tidied";
  EXPECT_NE(GetFileAttributesW(newest.c_str()), INVALID_FILE_ATTRIBUTES) << "the newest dump was deleted";
  PostMessageW(FindKestrelaWindow(), WM_CLOSE, 0, 0);
  EXPECT_EQ(processes_.back().Wait(kStartTimeoutMs), std::optional<DWORD>(0));
}

TEST_F(CrashTest, NeitherTheDumpNorTheLogHoldsTheTokenOrTheEnvironment) {
  const std::string environment_sentinel = "EnvironmentSentinel-5d1c7a9e3b";
  // A long token lives on the heap; a short one can live inside a string's own storage.
  for (const std::string& token :
       {std::string("LongTokenSentinel-8f3a6c2e9d417b05e2c8a1f6d3b9e7c4"), std::string("ShortTok-7c1e")}) {
    SCOPED_TRACE(token);
    EmptyFolder(crashes_);
    EmptyFolder(logs_);
    const std::wstring link =
        L"kestrela://open?auth_token=" + std::wstring(token.begin(), token.end()) + L"&state=QuerySentinel";
    const std::optional<DWORD> exit_code =
        Crash(L"access-violation:window", L"\"" + link + L"\"",
              {{L"KESTRELA_SUPPORT_SENTINEL", std::wstring(environment_sentinel.begin(), environment_sentinel.end())}});
    ASSERT_EQ(exit_code, std::optional<DWORD>(0xC0000005));
    // The token went to the application before the crash (the trace shows it, in hex).
    EXPECT_TRUE(Holds(ReadFileBytes(trace_path_), Hex(token)));
    const std::vector<std::wstring> dumps = Dumps();
    ASSERT_EQ(dumps.size(), 1u);
    const std::string dump = ReadFileBytes(crashes_ + L"\\" + dumps[0]);
    const std::string log = Log();
    // Without its first character too: a moved-from short string keeps the rest.
    for (const std::string& secret : {token, token.substr(1), environment_sentinel, std::string("QuerySentinel")}) {
      EXPECT_FALSE(Holds(dump, secret)) << secret;
      EXPECT_FALSE(Holds(dump, Utf16Bytes(secret))) << secret;
      EXPECT_FALSE(Holds(log, secret)) << secret;
      EXPECT_FALSE(Holds(log, Utf16Bytes(secret))) << secret;
    }
    EXPECT_FALSE(Holds(log, "auth_token")) << log;
    EXPECT_FALSE(Holds(log, Hex(token))) << log;
    processes_.clear();
  }
}

// The UTF-16 (little-endian) bytes of UTF-8 text, converted by Windows.
std::string Utf16BytesOf(const std::string& utf8) {
  const int units =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), wide.data(), units);
  return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
}

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX, with the given hex digits.
std::string Escaped(const std::string& bytes, const char* digits) {
  std::string escaped;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      escaped += c;
    } else {
      escaped += {'%', digits[byte >> 4], digits[byte & 0x0F]};
    }
  }
  return escaped;
}

// A token as a link writes it (escapes in both cases, characters beyond ASCII as they are) and as
// the application receives it, decoded.
struct Sentinel {
  const wchar_t* written;
  const char* decoded;  // UTF-8
};

// Short enough to live inside a string's own storage (on a stack), and long enough for the heap.
const Sentinel kSentinels[] = {
    {L"Q%2b%C3%a9%2F\u20AC%3dz7", "Q+\xC3\xA9/\xE2\x82\xAC=z7"},
    {L"LongSentinel%2B\u00DCn%C3%AFc%c3%b6d%C3%A9%2f\u20AC%F0%9F%98%80%3Dtail-3b8e91f0c2",
     "LongSentinel+\xC3\x9Cn\xC3\xAF"
     "c\xC3\xB6"
     "d\xC3\xA9/\xE2\x82\xAC\xF0\x9F\x98\x80=tail-3b8e91f0c2"},
};

// Every form the sentinel's token and link can take in memory: decoded, as written, escaped with
// upper- and with lower-case digits, each as UTF-8 and UTF-16, and the whole link; each also without
// its first character (what a moved-from short string leaves).
std::vector<std::string> SecretFormsOf(const Sentinel& sentinel, const std::wstring& link) {
  const std::wstring written_wide(sentinel.written);
  const std::string written(Utf8(written_wide));
  const std::string decoded(sentinel.decoded);
  std::vector<std::string> forms;
  for (const std::string& utf8 :
       {decoded, written, Escaped(decoded, "0123456789ABCDEF"), Escaped(decoded, "0123456789abcdef"), Utf8(link)}) {
    forms.push_back(utf8);
    forms.push_back(utf8.substr(1));
    forms.push_back(Utf16BytesOf(utf8));
    forms.push_back(Utf16BytesOf(utf8).substr(2));
  }
  return forms;
}

// A crash at first start (the link on the command line) and while a hand-off is taken (the window's
// thread in the middle of the record, or the application's as the token reaches it), on either
// thread: the dump holds no form of the token or its link, and the log none either.
TEST_F(CrashTest, NoFormOfATokenOrItsLinkIsLeftInTheDump) {
  // Wine's dispatcher of messages sent from another process swallows an access violation in the
  // window's procedure (the window's thread goes on): in the middle of a record the window's thread
  // crashes with a corrupt heap, which is caught first in line.
  const struct {
    const char* name;
    const wchar_t* crash;
    DWORD code;
    bool handed_over;
  } scenarios[] = {
      {"first start, window's thread", L"access-violation:window", 0xC0000005, false},
      {"first start, application's thread", L"access-violation", 0xC0000005, false},
      {"hand-off, window's thread taking the record", L"heap-corruption:token-sent", kCrashCodeHeapCorruption, true},
      {"hand-off, application's thread receiving the token", L"access-violation:token-received", 0xC0000005, true},
  };
  for (const auto& scenario : scenarios) {
    for (const Sentinel& sentinel : kSentinels) {
      SCOPED_TRACE(std::string(scenario.name) + ", " + sentinel.decoded);
      EmptyFolder(crashes_);
      EmptyFolder(logs_);
      const std::wstring link = std::wstring(L"kestrela://open?auth_token=") + sentinel.written + L"&state=q";
      const std::wstring argument = L"\"" + link + L"\"";
      std::optional<DWORD> exit_code;
      if (scenario.handed_over) {
        StartFirst(L"", {{L"KESTRELA_APP_CRASH", scenario.crash}});
        Process& crashing = processes_.back();
        // The later start sees the instance end under it and takes its place; it is closed after.
        Start(argument);
        exit_code = crashing.Wait(kCrashTimeoutMs);
      } else {
        exit_code = Crash(scenario.crash, argument);
      }
      ASSERT_EQ(exit_code, std::optional<DWORD>(scenario.code));
      const std::vector<std::wstring> dumps = Dumps();
      ASSERT_EQ(dumps.size(), 1u);
      const std::string dump = ReadFileBytes(crashes_ + L"\\" + dumps[0]);
      EXPECT_EQ(DumpExceptionCode(dump), scenario.code);
      const std::string log = Log();
      const std::vector<std::string> forms = SecretFormsOf(sentinel, link);
      for (size_t i = 0; i < forms.size(); ++i) {
        EXPECT_FALSE(Holds(dump, forms[i])) << "form " << i << ": " << Hex(forms[i]);
        EXPECT_FALSE(Holds(log, forms[i])) << "form " << i << ": " << Hex(forms[i]);
      }
      if (scenario.handed_over) {
        if (HWND window = FindKestrelaWindow()) PostMessageW(window, WM_CLOSE, 0, 0);
        processes_.back().Wait(kStartTimeoutMs);
      }
      processes_.clear();
    }
  }
}

// The crash watchers the process started (at most one).
std::vector<DWORD> WatchersOf(DWORD parent) {
  std::vector<DWORD> watchers;
  for (const RunningProcess& watcher : ProcessesNamed(kCrashWatcherFileName)) {
    if (watcher.parent == parent) watchers.push_back(watcher.id);
  }
  return watchers;
}

// Whether every thread of the process is suspended: each is suspended once more and let go again,
// which tells how it was. False when none of its threads can be seen.
bool EveryThreadSuspended(DWORD process_id) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  bool seen = false;
  bool suspended = true;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != process_id) continue;
    const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    const DWORD count = SuspendThread(thread);
    if (count != static_cast<DWORD>(-1)) ResumeThread(thread);
    CloseHandle(thread);
    seen = true;
    suspended = suspended && count != static_cast<DWORD>(-1) && count > 0;
  }
  CloseHandle(snapshot);
  return seen && suspended;
}

// Nothing only a crash needs is on the way to the first frame: the watcher is made at once, but
// runs only once the window shows the first frame (a crash before that lets it run itself).
TEST_F(CrashTest, TheWatcherRunsOnlyOnceTheFirstFrameIsShown) {
  for (const bool shown : {false, true}) {
    SCOPED_TRACE(shown ? "the first frame shown" : "no frame yet");
    const size_t entrypoints = Events("entrypoint").size();
    if (shown) {
      StartFirst();
    } else {
      Start(L"", {{L"KESTRELA_APP_FRAMES", L"never"}});
      ASSERT_TRUE(WaitForEvents("entrypoint", entrypoints + 1));
    }
    Process& instance = processes_.back();
    std::vector<DWORD> watchers;
    ASSERT_TRUE(WaitUntil([&] { return (watchers = WatchersOf(instance.id())).size() == 1; }, kStartTimeoutMs));
    if (shown) {
      EXPECT_TRUE(WaitUntil([&] { return !EveryThreadSuspended(watchers[0]); }, kStartTimeoutMs));
    } else {
      EXPECT_TRUE(EveryThreadSuspended(watchers[0])) << "the watcher runs before the first frame";
    }
    instance.Kill();
    processes_.clear();
  }
}

// Copies the folder and everything in it, but for the files of that name.
bool CopyTree(const std::wstring& from, const std::wstring& to, const wchar_t* left_out) {
  if (!CreateDirectoryW(to.c_str(), nullptr)) return false;
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW((from + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool copied = true;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L".." || name == left_out) continue;
    copied = copied && ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                            ? CopyTree(from + L"\\" + name, to + L"\\" + name, left_out)
                            : CopyFileW((from + L"\\" + name).c_str(), (to + L"\\" + name).c_str(), TRUE) != FALSE);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return copied;
}

void RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveTree(folder + L"\\" + name);
      } else {
        DeleteFileW((folder + L"\\" + name).c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(folder.c_str());
}

// Without its watcher the instance carries on: the log says why there is none, and a crash still
// leaves its dump, written by the instance itself.
TEST_F(CrashTest, WithoutItsWatcherTheInstanceWritesItsOwnDumpAndTheLogSaysWhy) {
  const std::wstring bundle = TempFilePath(L"kcb") + L".d";
  ASSERT_TRUE(CopyTree(BundleDirectory(), bundle, kCrashWatcherFileName));
  const std::optional<DWORD> exit_code =
      Start(L"", {{L"KESTRELA_APP_CRASH", L"access-violation:window"}}, bundle + L"\\kestrela.exe")
          .Wait(kCrashTimeoutMs);
  EXPECT_EQ(exit_code, std::optional<DWORD>(0xC0000005));
  const std::vector<std::wstring> dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u) << Log();
  EXPECT_EQ(DumpExceptionCode(ReadFileBytes(crashes_ + L"\\" + dumps[0])), 0xC0000005);
  const std::string log = Log();
  EXPECT_TRUE(Holds(log, "crash capture: no crash watcher (it is missing from the program's folder)")) << log;
  EXPECT_TRUE(Holds(log, Utf8(dumps[0]))) << log;
  processes_.clear();
  RemoveTree(bundle);
}

// A writer cut off while it writes leaves no file behind: the dump goes with its handle until it has
// been scrubbed. The crashed process killed (its bound would do the same): the watcher gives its dump
// up. Both killed, as a sign-out does: the watcher's file goes with it. A full dump, which takes a
// while, is cut off as soon as its file appears.
TEST_F(CrashTest, AWriterCutOffMidWriteLeavesNoFile) {
  const DWORD full = 1;
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, kFullCrashDumpValue, REG_DWORD, &full, sizeof(full)),
            ERROR_SUCCESS);
  for (const bool watcher_killed : {false, true}) {
    SCOPED_TRACE(watcher_killed ? "the crashed process and its watcher killed" : "the crashed process killed");
    EmptyFolder(crashes_);
    Process& crashing = Start(L"\"kestrela://open?auth_token=CutOffSentinel-5e0b\"",
                              {{L"KESTRELA_APP_CRASH", L"access-violation:window"}});
    bool seen = false;
    const ULONGLONG deadline = GetTickCount64() + kCrashTimeoutMs;
    while (!seen && GetTickCount64() < deadline && !crashing.Wait(0).has_value()) {
      seen = !FilesIn(crashes_, L"*.partial").empty();
      if (!seen) Sleep(1);
    }
    std::vector<DWORD> watchers = WatchersOf(crashing.id());
    if (seen) {
      EXPECT_EQ(watchers.size(), 1u) << "no watcher writes the dump";
      // Once the watcher is gone, the crashed process writes one itself: it is killed right after.
      for (const DWORD watcher : watchers) {
        const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, watcher);
        if (process != nullptr && watcher_killed) TerminateProcess(process, 1);
        if (process != nullptr) CloseHandle(process);
      }
      crashing.Kill();
    }
    crashing.Wait(kCrashTimeoutMs);
    EXPECT_TRUE(seen) << "the dump was written before the test could cut its writer off";
    if (!seen) break;
    // The file goes once the system has closed the ended process's handles, or the watcher its own.
    EXPECT_TRUE(WaitUntil([&] { return Dumps().empty(); }, 10000));
    EXPECT_EQ(Dumps(), std::vector<std::wstring>{});
    processes_.clear();
  }
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettingsKey, kFullCrashDumpValue);
}

// The instance's crash watcher ends with it, however the instance ends: it is never left behind.
TEST_F(CrashTest, TheWatcherEndsWithTheInstance) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "closed");
    StartFirst();
    Process& instance = processes_.back();
    std::vector<DWORD> watchers;
    EXPECT_TRUE(WaitUntil([&] { return (watchers = WatchersOf(instance.id())).size() == 1; }, kStartTimeoutMs));
    if (killed) {
      instance.Kill();
    } else {
      PostMessageW(FindKestrelaWindow(), WM_CLOSE, 0, 0);
      EXPECT_EQ(instance.Wait(kStartTimeoutMs), std::optional<DWORD>(0));
    }
    for (const DWORD watcher : watchers) {
      const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, watcher);
      if (process == nullptr) continue;  // already gone
      EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0) << "the watcher is still running";
      CloseHandle(process);
    }
    processes_.clear();
  }
}

// A crash late in the process's exit (a module's detach), once the process's own threads, its dump
// writer's included, have been ended: the watcher is still there to write the dump.
TEST_F(CrashTest, ACrashAsTheProcessExitsStillLeavesADump) {
  StartFirst(L"", {{L"KESTRELA_APP_CRASH", L"heap-corruption:exit"}});
  Process& instance = processes_.back();
  PostMessageW(FindKestrelaWindow(), WM_CLOSE, 0, 0);
  EXPECT_EQ(instance.Wait(kCrashTimeoutMs), std::optional<DWORD>(kCrashCodeHeapCorruption));
  const std::vector<std::wstring> dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(DumpExceptionCode(ReadFileBytes(crashes_ + L"\\" + dumps[0])), kCrashCodeHeapCorruption);
  EXPECT_TRUE(Holds(Log(), Utf8(dumps[0]))) << Log();
}

// A full dump, asked for by the user, takes longer than a normal one: a crash soon after the start,
// before the writer has read the setting, still waits for it, and it holds no copy of the token.
TEST_F(CrashTest, AnEarlyCrashStillGetsItsFullDump) {
  const DWORD full = 1;
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, kFullCrashDumpValue, REG_DWORD, &full, sizeof(full)),
            ERROR_SUCCESS);
  // Its bound, and a start: a full dump on a busy machine takes most of a minute.
  const std::optional<DWORD> exit_code = Start(L"\"kestrela://open?auth_token=FullDumpSentinel-77e1\"",
                                               {{L"KESTRELA_APP_CRASH", L"access-violation:window"}})
                                             .Wait(kFullDumpWaitMs);
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettingsKey, kFullCrashDumpValue);
  EXPECT_EQ(exit_code, std::optional<DWORD>(0xC0000005));
  const std::vector<std::wstring> dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  const std::string dump = ReadFileBytes(crashes_ + L"\\" + dumps[0]);
  EXPECT_EQ(DumpExceptionCode(dump), 0xC0000005);
  EXPECT_FALSE(Holds(dump, "FullDumpSentinel-77e1"));
  EXPECT_FALSE(Holds(dump, Utf16Bytes("FullDumpSentinel-77e1")));
  EXPECT_TRUE(Holds(Log(), Utf8(dumps[0]))) << Log();
}

// A crash while the instance ends (the user closed the window as the application, listening late,
// got its token and crashed): the end's bound gives way to the crash's own, so the full dump, which
// takes longer than what is left of the end's 5 seconds, is written, and the process ends with the
// exception's code, not the end's.
TEST_F(CrashTest, ACrashDuringTheEndKeepsItsDumpAndItsCode) {
  const DWORD full = 1;
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, kFullCrashDumpValue, REG_DWORD, &full, sizeof(full)),
            ERROR_SUCCESS);
  Process& instance =
      Start(L"\"kestrela://open?auth_token=EndCrashSentinel-3f2a\"",
            {{L"KESTRELA_APP_LISTEN_AFTER_MS", L"2500"}, {L"KESTRELA_APP_CRASH", L"access-violation:token-received"}});
  ASSERT_TRUE(WaitForEvents("frame", 1));
  PostMessageW(FindKestrelaWindow(), WM_CLOSE, 0, 0);
  const std::optional<DWORD> exit_code = instance.Wait(kFullDumpWaitMs);
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettingsKey, kFullCrashDumpValue);
  EXPECT_EQ(exit_code, std::optional<DWORD>(0xC0000005));
  const std::vector<std::wstring> dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u) << Log();
  EXPECT_EQ(DumpExceptionCode(ReadFileBytes(crashes_ + L"\\" + dumps[0])), 0xC0000005);
  const std::string log = Log();
  EXPECT_TRUE(Holds(log, Utf8(dumps[0]))) << log;
  EXPECT_FALSE(Holds(log, "exit: code 4")) << log;
}

// The process's heap broken for real (its free lists written over), then a crash: the dump and the
// log line still come, from the watcher, which needs nothing of the crashed process's heap (a writer
// in the crashed process hangs until its bound and leaves neither).
TEST_F(CrashTest, ABrokenProcessHeapStillLeavesADumpAndALogLine) {
  for (const wchar_t* crash : {L"corrupt-process-heap", L"corrupt-process-heap:window"}) {
    SCOPED_TRACE(Utf8(crash));
    EmptyFolder(crashes_);
    EmptyFolder(logs_);
    EXPECT_EQ(Crash(crash), std::optional<DWORD>(0xC0000005));
    const std::vector<std::wstring> dumps = Dumps();
    // The log says whether the watcher was started, and what became of the dump.
    ASSERT_EQ(dumps.size(), 1u) << Log();
    EXPECT_EQ(DumpExceptionCode(ReadFileBytes(crashes_ + L"\\" + dumps[0])), 0xC0000005);
    EXPECT_TRUE(Holds(Log(), "crash: access violation (0xC0000005)")) << Log();
    EXPECT_TRUE(Holds(Log(), Utf8(dumps[0]))) << Log();
    processes_.clear();
  }
}

TEST_F(CrashTest, TheLogSaysWhatEachStartDid) {
  StartFirst(L"\"kestrela://open?auth_token=LogTokenSentinel-41c9\"");
  Process& later = Start(L"\"kestrela://open?auth_token=LaterTokenSentinel-77ab\"");
  EXPECT_EQ(later.Wait(kHandoffBoundMs), std::optional<DWORD>(0));
  PostMessageW(FindKestrelaWindow(), WM_CLOSE, 0, 0);
  EXPECT_EQ(processes_.front().Wait(kStartTimeoutMs), std::optional<DWORD>(0));

  const std::string log = Log();
  for (const char* line :
       {"start: Kestrela 1.0.0, first start, with a link", "start: Kestrela 1.0.0, later start, with a link",
        "hand-off: the running instance took it", "exit: code 0"}) {
    EXPECT_TRUE(Holds(log, line)) << line << "\n" << log;
  }
  for (const char* secret : {"LogTokenSentinel", "LaterTokenSentinel", "auth_token", "kestrela://"}) {
    EXPECT_FALSE(Holds(log, secret)) << secret << "\n" << log;
  }
}

TEST_F(CrashTest, TheLogRotatesBySizeAndKeepsThePreviousRuns) {
  // A full log from earlier runs, and three older ones.
  std::string full;
  while (full.size() < kMaxSupportLogBytes) full += "an earlier run's line\r\n";
  ASSERT_TRUE(WriteBytes(logs_ + L"\\kestrela.log", full));
  for (int generation = 1; generation <= kKeptSupportLogFiles; ++generation) {
    ASSERT_TRUE(WriteBytes(logs_ + L"\\kestrela." + std::to_wstring(generation) + L".log",
                           "generation " + std::to_string(generation) + "\r\n"));
  }

  StartFirst();
  PostMessageW(FindKestrelaWindow(), WM_CLOSE, 0, 0);
  EXPECT_EQ(processes_.back().Wait(kStartTimeoutMs), std::optional<DWORD>(0));

  EXPECT_EQ(ReadFileBytes(logs_ + L"\\kestrela.1.log"), full);
  EXPECT_EQ(ReadFileBytes(logs_ + L"\\kestrela.2.log"), "generation 1\r\n");
  EXPECT_EQ(ReadFileBytes(logs_ + L"\\kestrela.3.log"), "generation 2\r\n");
  EXPECT_EQ(GetFileAttributesW((logs_ + L"\\kestrela.4.log").c_str()), INVALID_FILE_ATTRIBUTES);
  const std::string log = Log();
  EXPECT_TRUE(Holds(log, "start: Kestrela")) << log;
  EXPECT_TRUE(Holds(log, "exit: code 0")) << log;
  EXPECT_LT(log.size(), 4096u);

  // A log that is not full is appended to: the next run's lines follow this one's.
  StartFirst();
  PostMessageW(FindKestrelaWindow(), WM_CLOSE, 0, 0);
  EXPECT_EQ(processes_.back().Wait(kStartTimeoutMs), std::optional<DWORD>(0));
  EXPECT_EQ(Log().compare(0, log.size(), log), 0);
  EXPECT_GT(Log().size(), log.size());
  EXPECT_EQ(ReadFileBytes(logs_ + L"\\kestrela.1.log"), full);
}

TEST_F(CrashTest, AnUnwritableLogStopsNothing) {
  struct {
    const char* name;
    bool folder_is_a_file;
  } cases[] = {{"the log folder cannot be made", true}, {"another program holds the log", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE held = INVALID_HANDLE_VALUE;
    if (c.folder_is_a_file) {
      EmptyFolder(logs_);
      ASSERT_TRUE(RemoveDirectoryW(logs_.c_str()));
      ASSERT_TRUE(WriteBytes(logs_, "not a folder"));
    } else {
      held = CreateFileW((logs_ + L"\\kestrela.log").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }
    StartFirst(L"\"kestrela://open?auth_token=first\"");
    EXPECT_EQ(Start(L"\"kestrela://open?auth_token=second\"").Wait(kHandoffBoundMs), std::optional<DWORD>(0));
    EXPECT_TRUE(WaitForLastAnswer(Hex("second")));
    PostMessageW(FindKestrelaWindow(), WM_CLOSE, 0, 0);
    EXPECT_EQ(processes_.front().Wait(kStartTimeoutMs), std::optional<DWORD>(0));

    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    if (c.folder_is_a_file) {
      DeleteFileW(logs_.c_str());
      CreateDirectoryW(logs_.c_str(), nullptr);
    }
    processes_.clear();
  }
}

}  // namespace
}  // namespace testing_support
