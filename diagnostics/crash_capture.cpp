#include "diagnostics/crash_capture.h"

#include <windows.h>
#include <dbghelp.h>
#include <psapi.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "diagnostics/support_log.h"
#include "diagnostics/user_folders.h"
#include "diagnostics/win32_handles.h"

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
// Secrets are scrubbed from a dump by their bytes; shorter patterns would match at random.
constexpr size_t kShortestScrubbedPattern = 4;
// The room set aside for them, and how long the dump's writer waits for a thread that is adding one.
constexpr size_t kSecretListBytes = size_t{4} * 1024 * 1024;
constexpr DWORD kSecretListBoundMs = 2000;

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
volatile LONG g_crash_under_way = 0;
DWORD g_writer_thread = 0;
HANDLE g_writer_handle = nullptr;  // kept open, so that a crash can tell when the writer is gone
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

// The bytes no dump may hold, in memory of their own taken from the system (never the heap, which a
// crash may have broken): each entry is its size (a uint32_t) and its bytes, oldest first.
struct SecretList {
  SRWLOCK lock = SRWLOCK_INIT;
  unsigned char* bytes = nullptr;
  size_t used = 0;
};
SecretList g_secrets;

// Called with the list held. False when no room could be set aside.
bool EnsureSecretRoom() {
  if (g_secrets.bytes == nullptr) {
    g_secrets.bytes =
        static_cast<unsigned char*>(VirtualAlloc(nullptr, kSecretListBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  }
  return g_secrets.bytes != nullptr;
}

// Zeroes every copy of `pattern` in the bytes, and of the pattern without its first byte or two
// (what a moved-from short string leaves on a stack: its first character, of one or two bytes,
// overwritten).
void ZeroCopies(unsigned char* bytes, size_t size, const unsigned char* pattern, size_t pattern_size) {
  for (size_t skip = 0; skip <= 2; ++skip) {
    if (pattern_size < skip + kShortestScrubbedPattern) break;
    const unsigned char* first = pattern + skip;
    const size_t length = pattern_size - skip;
    for (unsigned char* at = bytes; at + length <= bytes + size;) {
      at = std::search(at, bytes + size, first, first + length);
      if (at == bytes + size) break;
      std::fill(at - std::min<size_t>(skip, static_cast<size_t>(at - bytes)), at + length, 0);
      at += length;
    }
  }
}

// The stacks in a dump may still hold a secret: a copy in a frame that is live, or bytes a finished
// call left behind. Every copy of every secret kept out of dumps is zeroed in the file. False when
// that could not be done (the list was held by a thread the crash stopped, or the file could not
// be mapped): such a dump must not be kept.
bool ScrubSecrets(HANDLE file) {
  const ULONGLONG deadline = GetTickCount64() + kSecretListBoundMs;
  while (!TryAcquireSRWLockShared(&g_secrets.lock)) {
    if (GetTickCount64() >= deadline) return false;
    Sleep(1);
  }
  bool scrubbed = false;
  LARGE_INTEGER file_size{};
  if (g_secrets.used == 0) {
    scrubbed = true;
  } else if (GetFileSizeEx(file, &file_size) && file_size.QuadPart > 0) {
    const UniqueHandle mapping(CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr));
    const UniqueView view(mapping ? MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0) : nullptr);
    if (view) {
      auto* bytes = static_cast<unsigned char*>(view.get());
      const auto size = static_cast<size_t>(file_size.QuadPart);
      for (size_t at = 0; at + sizeof(uint32_t) <= g_secrets.used;) {
        uint32_t length = 0;
        std::memcpy(&length, g_secrets.bytes + at, sizeof(length));
        ZeroCopies(bytes, size, g_secrets.bytes + at + sizeof(length), length);
        at += sizeof(length) + length;
      }
      scrubbed = FlushViewOfFile(view.get(), 0) != FALSE;
    }
  }
  ReleaseSRWLockShared(&g_secrets.lock);
  return scrubbed;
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

// Whether the file goes when its last handle is closed, the process's end included.
bool SetDeleteOnClose(HANDLE file, bool delete_on_close) {
  FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(delete_on_close ? TRUE : FALSE)};
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition)) != FALSE;
}

// Gives the open file its name in the same folder, through its handle (no one else may open it).
bool RenameOpenFile(HANDLE file, const std::wstring& path) {
  alignas(FILE_RENAME_INFO) unsigned char buffer[sizeof(FILE_RENAME_INFO) + (MAX_PATH + 64) * sizeof(wchar_t)] = {};
  const size_t name_bytes = path.size() * sizeof(wchar_t);
  if (offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t) > sizeof(buffer)) return false;
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer);
  rename->ReplaceIfExists = TRUE;
  rename->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(rename->FileName, path.c_str(), name_bytes);
  return SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(sizeof(buffer))) != FALSE;
}

// Writes the dump of the crash in g_request. It is written to a partial file that goes with its
// handle (and so with this process, however it ends) until it has been scrubbed; only then is it
// kept and given its name, so that no dump is ever left holding a secret. The dump's name, or an
// empty one when none could be written.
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
  HANDLE opened = CreateFileW(partial.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return {};
  const UniqueHandle file(opened);
  if (!SetDeleteOnClose(file.get(), true)) return {};
  MINIDUMP_EXCEPTION_INFORMATION exception{g_request.thread_id, g_request.pointers, FALSE};
  // By default the threads, their stacks, the modules and the exception: no other memory, no
  // environment block, no handles.
  const DWORD type = g_full_dump != 0 ? static_cast<DWORD>(MiniDumpWithFullMemory | MiniDumpWithHandleData)
                                      : static_cast<DWORD>(MiniDumpNormal);
  std::string build_ids = ModuleBuildIds();
  MINIDUMP_USER_STREAM build_id_stream{kBuildIdStream, static_cast<ULONG>(build_ids.size()), build_ids.data()};
  MINIDUMP_USER_STREAM_INFORMATION user_streams{build_ids.empty() ? 0ul : 1ul, &build_id_stream};
  if (!write_dump(GetCurrentProcess(), GetCurrentProcessId(), file.get(), type, &exception, &user_streams, nullptr) ||
      !ScrubSecrets(file.get()) || !SetDeleteOnClose(file.get(), false)) {
    return {};
  }
  if (!RenameOpenFile(file.get(), path)) {
    SetDeleteOnClose(file.get(), true);
    return {};
  }
  PruneDumps(folder, kMaxCrashDumps, name);
  return name;
}

// Made at start-up, so that a crashed thread (a stack overflow leaves almost no stack) only has to
// hand its crash over. Tidies the folder and loads dbghelp first, then waits.
DWORD WINAPI DumpWriterThread(void*) {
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
  InterlockedExchange(&g_crash_under_way, 1);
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
    // The writer itself too: a crash late in the process's exit (a DLL's detach) comes after the
    // writer's thread has been ended, and nobody is left to say the dump is done.
    const HANDLE waited[] = {g_done_event, g_writer_handle};
    // Whether a full dump was asked for is read by the writer as it sets up, which may be only now:
    // the longer bound counts once that is known.
    if (WaitForMultipleObjects(ARRAYSIZE(waited), waited, FALSE, kNormalDumpBoundMs) == WAIT_TIMEOUT &&
        g_full_dump != 0) {
      WaitForMultipleObjects(ARRAYSIZE(waited), waited, FALSE, kFullDumpBoundMs - kNormalDumpBoundMs);
    }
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
  g_writer_handle = CreateThread(nullptr, kWriterStackBytes, DumpWriterThread, nullptr,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, &g_writer_thread);
  if (g_writer_handle == nullptr) {
    // Without a writer a crash still ends the process, at once.
    CloseHandle(g_request_event);
    g_request_event = nullptr;
  }
  InstallCrashHandlers();
}

bool CrashUnderWay() { return InterlockedCompareExchange(&g_crash_under_way, 0, 0) != 0; }

void KeepOutOfCrashDumps(std::string_view secret) {
  if (secret.size() < kShortestScrubbedPattern) return;
  const size_t entry = sizeof(uint32_t) + secret.size();
  AcquireSRWLockExclusive(&g_secrets.lock);
  if (EnsureSecretRoom() && entry <= kSecretListBytes) {
    // The oldest go first when the room is used up.
    size_t dropped = 0;
    while (g_secrets.used - dropped + entry > kSecretListBytes) {
      uint32_t length = 0;
      std::memcpy(&length, g_secrets.bytes + dropped, sizeof(length));
      dropped += sizeof(length) + length;
    }
    if (dropped > 0) {
      std::memmove(g_secrets.bytes, g_secrets.bytes + dropped, g_secrets.used - dropped);
      SecureZeroMemory(g_secrets.bytes + g_secrets.used - dropped, dropped);
      g_secrets.used -= dropped;
    }
    const auto length = static_cast<uint32_t>(secret.size());
    std::memcpy(g_secrets.bytes + g_secrets.used, &length, sizeof(length));
    std::memcpy(g_secrets.bytes + g_secrets.used + sizeof(length), secret.data(), secret.size());
    g_secrets.used += entry;
  }
  ReleaseSRWLockExclusive(&g_secrets.lock);
}
