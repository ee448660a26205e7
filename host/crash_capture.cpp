#include "host/crash_capture.h"

#include <windows.h>
#include <dbghelp.h>
#include <psapi.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "host/support_log.h"
#include "host/user_folders.h"
#include "token/token_channel.h"

namespace {

// How long a crashing thread waits for its dump (and the writer for the log) before the process
// ends anyway: a stuck writer must not keep a crashed program alive.
constexpr DWORD kNormalDumpBoundMs = 20000;
constexpr DWORD kFullDumpBoundMs = 120000;
constexpr SIZE_T kWriterStackBytes = SIZE_T{256} * 1024;
constexpr DWORD kWriterSetUpDelayMs = 3000;
// A partial dump younger than this may still be being written by another Kestrela process.
constexpr ULONGLONG kAbandonedPartialDumpAge = 10ull * 60 * 1000 * 10000;  // in 100 ns units
// A stream of Kestrela's own in each dump (see ModuleBuildIds); tools/crash_report.py reads it.
constexpr ULONG kBuildIdStream = 0x4B420001;
// The token is scrubbed from a dump by its bytes; shorter patterns would match at random.
constexpr size_t kShortestScrubbedPattern = 4;

// The dump's type is a set of MINIDUMP_TYPE flags, passed as the DWORD it is.
using MiniDumpWriteDumpFunction = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, DWORD, PMINIDUMP_EXCEPTION_INFORMATION,
                                                PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

using SymSetOptionsFunction = DWORD(WINAPI*)(DWORD);
using SymInitializeFunction = BOOL(WINAPI*)(HANDLE, PCWSTR, BOOL);

void (*DbghelpFunction(HMODULE dbghelp, const char* name))() {
  return dbghelp != nullptr ? reinterpret_cast<void (*)()>(GetProcAddress(dbghelp, name)) : nullptr;
}

// What the crashing thread hands the writer thread. Set once, before the request event.
struct CrashRequest {
  EXCEPTION_POINTERS* pointers = nullptr;
  DWORD thread_id = 0;
};

HANDLE g_request_event = nullptr;
HANDLE g_done_event = nullptr;
CrashRequest g_request;
// The thread handling a crash (0: none yet), and the writer's own: a crash on either of them
// while a crash is being handled ends the process at once.
volatile LONG g_handling_thread = 0;
DWORD g_writer_thread = 0;
volatile LONG g_full_dump = 0;

[[noreturn]] void EndProcess(DWORD code) {
  TerminateProcess(GetCurrentProcess(), code);
  for (;;) Sleep(INFINITE);
}

const char* CodeName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "access violation";
    case EXCEPTION_STACK_OVERFLOW:
      return "stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return "illegal instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "integer division by zero";
    case kCrashCodeAbort:
      return "abort";
    case kCrashCodeInvalidParameter:
      return "invalid C runtime parameter";
    case kCrashCodeTerminate:
      return "std::terminate";
    case kCrashCodePureVirtualCall:
      return "pure virtual call";
    case kCrashCodeHeapCorruption:
      return "heap corruption";
    default:
      return "exception";
  }
}

struct DumpFile {
  std::wstring path;
  std::wstring name;
  unsigned long long bytes = 0;
  ULONGLONG time = 0;
};

bool IsDumpName(const wchar_t* name) {
  const size_t length = wcslen(name);
  return wcsncmp(name, L"kestrela-", 9) == 0 && ((length > 4 && wcscmp(name + length - 4, L".dmp") == 0) ||
                                                 (length > 8 && wcscmp(name + length - 8, L".partial") == 0));
}

// Keeps the newest `keep` dumps that fit in the size cap, and always `spare` (the dump just
// written); deletes the rest, and what a writer ended before finishing left behind.
void PruneDumps(const std::wstring& folder, int keep, const std::wstring& spare) {
  std::vector<DumpFile> dumps;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((folder + L"\\kestrela-*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !IsDumpName(found.cFileName)) continue;
    DumpFile dump;
    dump.name = found.cFileName;
    dump.path = folder + L"\\" + dump.name;
    dump.bytes = (static_cast<unsigned long long>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    dump.time =
        (static_cast<ULONGLONG>(found.ftLastWriteTime.dwHighDateTime) << 32) | found.ftLastWriteTime.dwLowDateTime;
    dumps.push_back(std::move(dump));
  } while (FindNextFileW(search, &found));
  FindClose(search);

  std::sort(dumps.begin(), dumps.end(),
            [](const DumpFile& a, const DumpFile& b) { return a.time != b.time ? a.time > b.time : a.name > b.name; });
  FILETIME now_time{};
  GetSystemTimeAsFileTime(&now_time);
  const ULONGLONG now = (static_cast<ULONGLONG>(now_time.dwHighDateTime) << 32) | now_time.dwLowDateTime;
  int kept = 0;
  unsigned long long total = 0;
  for (const DumpFile& dump : dumps) {
    if (dump.name == spare) continue;
    const bool whole = dump.name.size() > 4 && dump.name.compare(dump.name.size() - 4, 4, L".dmp") == 0;
    if (!whole && dump.time + kAbandonedPartialDumpAge > now) continue;
    if (whole && kept < keep && total + dump.bytes <= kMaxCrashDumpBytes) {
      ++kept;
      total += dump.bytes;
    } else {
      DeleteFileW(dump.path.c_str());
    }
  }
}

bool FullDumpRequested() {
  DWORD value = 0;
  DWORD size = sizeof(value);
  return RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, kFullCrashDumpValue, RRF_RT_REG_DWORD, nullptr, &value, &size) ==
             ERROR_SUCCESS &&
         value != 0;
}

// Zeroes every copy of `pattern` in the bytes, and of the pattern without its first unit (what a
// moved-from short string leaves on a stack).
void ZeroCopies(unsigned char* bytes, size_t size, const std::string& pattern, size_t unit) {
  for (size_t skip = 0; skip <= unit; skip += unit) {
    if (pattern.size() < skip + kShortestScrubbedPattern) break;
    const unsigned char* first = reinterpret_cast<const unsigned char*>(pattern.data()) + skip;
    const size_t length = pattern.size() - skip;
    for (unsigned char* at = bytes; at + length <= bytes + size;) {
      at = std::search(at, bytes + size, first, first + length);
      if (at == bytes + size) break;
      std::fill(at - std::min<size_t>(skip, static_cast<size_t>(at - bytes)), at + length, 0);
      at += length;
    }
  }
}

// The stacks in a dump may still hold the sign-in token: a copy in a frame that is live, or bytes a
// finished call left behind. Every copy of the current token, as bytes and as UTF-16 (the link's
// form), is zeroed in the file.
void ScrubToken(const wchar_t* path) {
  // Read without a copy that could allocate: the token may be changing on another thread, so its
  // bytes are taken with ReadProcessMemory, which fails rather than faults.
  const char* data = nullptr;
  size_t size = 0;
  if (g_auth_token.has_value()) {
    data = g_auth_token->data();
    size = g_auth_token->size();
  }
  if (data == nullptr || size < kShortestScrubbedPattern || size > size_t{64} * 1024) return;
  std::string token(size, '\0');
  SIZE_T read = 0;
  if (!ReadProcessMemory(GetCurrentProcess(), data, token.data(), size, &read) || read != size) return;
  std::string wide;
  for (const char byte : token) {
    wide += byte;
    wide += '\0';
  }

  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  LARGE_INTEGER file_size{};
  if (mapping != nullptr && GetFileSizeEx(file, &file_size)) {
    if (void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0)) {
      auto* bytes = static_cast<unsigned char*>(view);
      ZeroCopies(bytes, static_cast<size_t>(file_size.QuadPart), token, 1);
      ZeroCopies(bytes, static_cast<size_t>(file_size.QuadPart), wide, 2);
      FlushViewOfFile(view, 0);
      UnmapViewOfFile(view);
    }
  }
  if (mapping != nullptr) CloseHandle(mapping);
  CloseHandle(file);
}

// Copies from this process's own memory, failing rather than faulting.
bool ReadOwnMemory(const unsigned char* at, void* into, size_t size) {
  SIZE_T read = 0;
  return ReadProcessMemory(GetCurrentProcess(), at, into, size, &read) && read == size;
}

// Each loaded module's build id, as its CodeView record's signature, GUID and age: a dump records it
// for every module on Windows, but Wine's leaves the record out. Entries of the stream: the module's
// base (8 bytes), the record's size (4) and the record.
std::string ModuleBuildIds() {
  std::string stream;
  HMODULE modules[512];
  DWORD needed = 0;
  if (!K32EnumProcessModules(GetCurrentProcess(), modules, sizeof(modules), &needed)) return stream;
  const size_t count = std::min<size_t>(needed / sizeof(HMODULE), ARRAYSIZE(modules));
  for (size_t i = 0; i < count; ++i) {
    const auto* base = reinterpret_cast<const unsigned char*>(modules[i]);
    IMAGE_DOS_HEADER dos{};
    IMAGE_NT_HEADERS64 nt{};
    if (!ReadOwnMemory(base, &dos, sizeof(dos)) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
        !ReadOwnMemory(base + dos.e_lfanew, &nt, sizeof(nt)) || nt.Signature != IMAGE_NT_SIGNATURE ||
        nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
      continue;
    }
    const IMAGE_DATA_DIRECTORY directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    for (DWORD at = 0; at + sizeof(IMAGE_DEBUG_DIRECTORY) <= directory.Size; at += sizeof(IMAGE_DEBUG_DIRECTORY)) {
      IMAGE_DEBUG_DIRECTORY entry{};
      char record[24];  // "RSDS", the GUID and the age
      if (!ReadOwnMemory(base + directory.VirtualAddress + at, &entry, sizeof(entry))) break;
      if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.SizeOfData < sizeof(record) || entry.AddressOfRawData == 0 ||
          !ReadOwnMemory(base + entry.AddressOfRawData, record, sizeof(record))) {
        continue;
      }
      const auto address = reinterpret_cast<ULONG64>(base);
      const auto size = static_cast<ULONG32>(sizeof(record));
      stream.append(reinterpret_cast<const char*>(&address), sizeof(address));
      stream.append(reinterpret_cast<const char*>(&size), sizeof(size));
      stream.append(record, sizeof(record));
      break;
    }
  }
  return stream;
}

// Writes the dump of the crash in g_request: to a partial file first, which becomes the dump once
// it is written and scrubbed, so that no dump is ever left holding the token. The dump's name,
// or an empty one when none could be written.
std::wstring WriteDump(const std::wstring& folder, MiniDumpWriteDumpFunction write_dump) {
  if (folder.empty() || write_dump == nullptr) return {};
  SYSTEMTIME utc{};
  GetSystemTime(&utc);
  wchar_t name[80];
  std::swprintf(name, ARRAYSIZE(name), L"kestrela-%04u%02u%02u-%02u%02u%02u-%lu.dmp", utc.wYear, utc.wMonth, utc.wDay,
                utc.wHour, utc.wMinute, utc.wSecond, GetCurrentProcessId());
  const std::wstring path = folder + L"\\" + name;
  const std::wstring partial = path + L".partial";

  PruneDumps(folder, kMaxCrashDumps - 1, L"");
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  MINIDUMP_EXCEPTION_INFORMATION exception{g_request.thread_id, g_request.pointers, FALSE};
  // By default the threads, their stacks, the modules and the exception: no other memory, no
  // environment block, no handles.
  const DWORD type = g_full_dump != 0 ? static_cast<DWORD>(MiniDumpWithFullMemory | MiniDumpWithHandleData)
                                      : static_cast<DWORD>(MiniDumpNormal);
  std::string build_ids = ModuleBuildIds();
  MINIDUMP_USER_STREAM build_id_stream{kBuildIdStream, static_cast<ULONG>(build_ids.size()), build_ids.data()};
  MINIDUMP_USER_STREAM_INFORMATION user_streams{build_ids.empty() ? 0ul : 1ul, &build_id_stream};
  const bool written =
      write_dump(GetCurrentProcess(), GetCurrentProcessId(), file, type, &exception, &user_streams, nullptr);
  CloseHandle(file);
  if (written) ScrubToken(partial.c_str());
  if (!written || !MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileW(partial.c_str());
    return {};
  }
  PruneDumps(folder, kMaxCrashDumps, name);
  return name;
}

// Made at start-up, so that a crashed thread (a stack overflow leaves almost no stack) only has to
// hand its crash over. Tidies the folder and loads dbghelp first, then waits.
DWORD WINAPI WriterThread(void*) {
  // Not before the program has run a little (unless it crashes first): a later start, which hands
  // its link over and ends at once, is not slowed down by work it never needs.
  WaitForSingleObject(g_request_event, kWriterSetUpDelayMs);
  const std::wstring folder = KestrelaUserFolder(L"Crashes");
  if (!folder.empty()) PruneDumps(folder, kMaxCrashDumps, L"");
  if (FullDumpRequested()) InterlockedExchange(&g_full_dump, 1);
  // From the system folder only: never a dbghelp.dll planted beside the program.
  const HMODULE dbghelp = LoadLibraryExW(L"dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  const auto write_dump = reinterpret_cast<MiniDumpWriteDumpFunction>(DbghelpFunction(dbghelp, "MiniDumpWriteDump"));
  // The dump needs no symbols: dbghelp is told to load none, here and while it writes the dump
  // (Wine's loads them all otherwise, and fails on a module whose CodeView record names no PDB).
  const auto set_options = reinterpret_cast<SymSetOptionsFunction>(DbghelpFunction(dbghelp, "SymSetOptions"));
  const auto initialize = reinterpret_cast<SymInitializeFunction>(DbghelpFunction(dbghelp, "SymInitializeW"));
  if (set_options != nullptr && initialize != nullptr) {
    set_options(SYMOPT_DEFERRED_LOADS | SYMOPT_FAIL_CRITICAL_ERRORS | SYMOPT_NO_PROMPTS);
    initialize(GetCurrentProcess(), nullptr, FALSE);
  }

  WaitForSingleObject(g_request_event, INFINITE);
  const DWORD code = g_request.pointers->ExceptionRecord->ExceptionCode;
  const std::wstring dump = WriteDump(folder, write_dump);
  char line[256];
  if (dump.empty()) {
    std::snprintf(line, sizeof(line), "crash: %s (0x%08lX) on thread %lu; no dump could be written; exit code 0x%08lX",
                  CodeName(code), code, g_request.thread_id, code);
  } else {
    std::snprintf(line, sizeof(line), "crash: %s (0x%08lX) on thread %lu; dump %ls; exit code 0x%08lX", CodeName(code),
                  code, g_request.thread_id, dump.c_str(), code);
  }
  SupportLogFromCrash(line);
  SetEvent(g_done_event);
  return 0;
}

// Every crash ends here: the writer thread writes the dump while this thread waits (for a bounded
// time), then the process ends with the exception code. Nothing is re-launched.
[[noreturn]] void EndWithDump(EXCEPTION_POINTERS* pointers) {
  const DWORD code = pointers->ExceptionRecord->ExceptionCode;
  const DWORD self = GetCurrentThreadId();
  // The writer crashed (while writing a dump, or tidying up at start): nobody is left to write one.
  if (self == g_writer_thread) EndProcess(code);
  const LONG handling = InterlockedCompareExchange(&g_handling_thread, static_cast<LONG>(self), 0);
  if (handling != 0) {
    // A crash while writing the dump or in this handler ends the process now. Another thread's
    // crash at the same time waits: the first one ends the process.
    if (static_cast<DWORD>(handling) == self) EndProcess(code);
    Sleep(g_full_dump != 0 ? kFullDumpBoundMs : kNormalDumpBoundMs);
    EndProcess(code);
  }
  if (g_request_event != nullptr && g_done_event != nullptr) {
    g_request.pointers = pointers;
    g_request.thread_id = self;
    SetEvent(g_request_event);
    WaitForSingleObject(g_done_event, g_full_dump != 0 ? kFullDumpBoundMs : kNormalDumpBoundMs);
  }
  EndProcess(code);
}

// For the crashes that raise no exception: the record is made here, with this thread's context.
[[noreturn]] void EndWithDumpHere(DWORD code) {
  CONTEXT context{};
  RtlCaptureContext(&context);
  EXCEPTION_RECORD record{};
  record.ExceptionCode = code;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
#if defined(_M_X64) || defined(__x86_64__)
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
#endif
  EXCEPTION_POINTERS pointers{&record, &context};
  EndWithDump(&pointers);
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) { EndWithDump(pointers); }

// First in line for the two crashes that may never reach the unhandled-exception filter: Windows
// ends a process with a corrupt heap without asking it, and an overflowed stack has no room left
// for the search for a handler.
LONG CALLBACK OnFirstChanceException(EXCEPTION_POINTERS* pointers) {
  const DWORD code = pointers->ExceptionRecord->ExceptionCode;
  if (code == kCrashCodeHeapCorruption || code == EXCEPTION_STACK_OVERFLOW) EndWithDump(pointers);
  return EXCEPTION_CONTINUE_SEARCH;
}

void OnAbortSignal(int) { EndWithDumpHere(kCrashCodeAbort); }
void OnTerminate() { EndWithDumpHere(kCrashCodeTerminate); }
void __cdecl OnPureVirtualCall() { EndWithDumpHere(kCrashCodePureVirtualCall); }
void __cdecl OnInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {
  EndWithDumpHere(kCrashCodeInvalidParameter);
}

// The C runtime's handlers for the whole process (every module that uses it, the application's
// included) are set through the runtime DLL, whose exports differ between Windows versions: each
// is looked up and set when present.
template <typename Function, typename Argument>
void SetRuntimeHandler(HMODULE runtime, const char* name, Argument argument) {
  if (runtime == nullptr) return;
  if (FARPROC address = GetProcAddress(runtime, name)) {
    reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address))(argument);
  }
}

void InstallRuntimeHandlers() {
  std::signal(SIGABRT, OnAbortSignal);
  std::set_terminate(OnTerminate);
#if defined(_MSC_VER)
  _set_abort_behavior(0, _WRITE_ABORT_MSG | _CALL_REPORTFAULT);
  _set_purecall_handler(OnPureVirtualCall);
  _set_invalid_parameter_handler(OnInvalidParameter);
#else
  const HMODULE runtime = GetModuleHandleW(L"msvcrt.dll");
  using AbortBehavior = unsigned int(__cdecl*)(unsigned int, unsigned int);
  if (runtime != nullptr) {
    if (FARPROC address = GetProcAddress(runtime, "_set_abort_behavior")) {
      reinterpret_cast<AbortBehavior>(reinterpret_cast<void (*)()>(address))(0, _WRITE_ABORT_MSG | _CALL_REPORTFAULT);
    }
  }
  SetRuntimeHandler<_purecall_handler(__cdecl*)(_purecall_handler)>(runtime, "_set_purecall_handler",
                                                                    &OnPureVirtualCall);
  SetRuntimeHandler<_invalid_parameter_handler(__cdecl*)(_invalid_parameter_handler)>(
      runtime, "_set_invalid_parameter_handler", &OnInvalidParameter);
#endif
}

}  // namespace

void InstallCrashHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  SetUnhandledExceptionFilter(OnUnhandledException);
  AddVectoredExceptionHandler(1, OnFirstChanceException);
  InstallRuntimeHandlers();
}

void InstallCrashCapture() {
  if (g_request_event != nullptr) return;
  g_request_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_done_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_request_event == nullptr || g_done_event == nullptr) return;
  // A small stack: it is all the writer needs, and Wine puts the writer's whole stack in the dump.
  if (HANDLE writer = CreateThread(nullptr, kWriterStackBytes, WriterThread, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                   &g_writer_thread)) {
    CloseHandle(writer);
  } else {
    // Without a writer a crash still ends the process, at once.
    CloseHandle(g_request_event);
    g_request_event = nullptr;
  }
  InstallCrashHandlers();
}
