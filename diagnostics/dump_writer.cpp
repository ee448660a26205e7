#include "diagnostics/dump_writer.h"

#include <windows.h>
#include <dbghelp.h>
#include <psapi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "diagnostics/crash_capture.h"
#include "diagnostics/secret_scrub.h"
#include "diagnostics/win32_handles.h"

namespace {

// A partial dump younger than this may still be being written by another Kestrela process.
constexpr ULONGLONG kAbandonedPartialDumpAge = 10ull * 60 * 1000 * 10000;  // in 100 ns units
// A stream of Kestrela's own in each dump (see ModuleBuildIds); tools/crash_report.py reads it.
constexpr ULONG kBuildIdStream = 0x4B420001;
// How long the scrub waits for the instance to finish a change of the list of secrets.
constexpr DWORD kSecretListBoundMs = 2000;

using SymSetOptionsFunction = DWORD(WINAPI*)(DWORD);
using SymInitializeFunction = BOOL(WINAPI*)(HANDLE, PCWSTR, BOOL);

void (*DbghelpFunction(HMODULE dbghelp, const char* name))() {
  return dbghelp != nullptr ? reinterpret_cast<void (*)()>(GetProcAddress(dbghelp, name)) : nullptr;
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
    case kCrashCodeFastFail:
      return "fast-fail";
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

bool GivenUp(HANDLE given_up) { return given_up != nullptr && WaitForSingleObject(given_up, 0) == WAIT_OBJECT_0; }

// Copies from the process's memory, failing rather than faulting.
bool ReadMemory(HANDLE process, const unsigned char* at, void* into, size_t size) {
  SIZE_T read = 0;
  return ReadProcessMemory(process, at, into, size, &read) && read == size;
}

bool ReadFromProcess(void* process, uint64_t address, void* into, size_t size) {
  return ReadMemory(static_cast<HANDLE>(process),
                    reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(address)), into, size);
}

bool NotGivenUp(void* given_up) { return !GivenUp(static_cast<HANDLE>(given_up)); }

// The stacks and the heap in a dump may still hold a secret: a copy in a frame that is live, bytes a
// finished call left behind, a freed block partly reused. Every piece of every secret kept out of
// dumps is zeroed in the file (secret_scrub.h), from a list that did not change while it was read.
// False when that could not be done (no list at all, no list read whole, or the file could not be
// mapped): such a dump must not be kept.
bool ScrubSecrets(HANDLE file, HANDLE process, const CrashWatchBlock* secrets, HANDLE given_up) {
  // Without the list, what the dump must not hold is unknown.
  if (secrets == nullptr) return false;
  std::vector<unsigned char> list;
  if (!ReadSecretList(*secrets, ReadFromProcess, process, list)) return false;
  const SecretPieces pieces(list);
  if (pieces.empty()) return true;
  LARGE_INTEGER file_size{};
  if (!GetFileSizeEx(file, &file_size) || file_size.QuadPart <= 0) return false;
  const UniqueHandle mapping(CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr));
  if (!mapping) return false;
  const UniqueView view(MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0));
  if (!view) return false;
  if (!pieces.Zero(static_cast<unsigned char*>(view.get()), static_cast<size_t>(file_size.QuadPart), NotGivenUp,
                   given_up)) {
    return false;
  }
  return FlushViewOfFile(view.get(), 0) != FALSE;
}

// Each loaded module's build id, as its CodeView record's signature, GUID and age: a dump records it
// for every module on Windows, but Wine's leaves the record out. Entries of the stream: the module's
// base (8 bytes), the record's size (4) and the record.
std::string ModuleBuildIds(HANDLE process) {
  std::string stream;
  HMODULE modules[512];
  DWORD needed = 0;
  if (!K32EnumProcessModules(process, modules, sizeof(modules), &needed)) return stream;
  const size_t count = std::min<size_t>(needed / sizeof(HMODULE), ARRAYSIZE(modules));
  for (size_t i = 0; i < count; ++i) {
    const auto* base = reinterpret_cast<const unsigned char*>(modules[i]);
    IMAGE_DOS_HEADER dos{};
    IMAGE_NT_HEADERS64 nt{};
    if (!ReadMemory(process, base, &dos, sizeof(dos)) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
        !ReadMemory(process, base + dos.e_lfanew, &nt, sizeof(nt)) || nt.Signature != IMAGE_NT_SIGNATURE ||
        nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
      continue;
    }
    const IMAGE_DATA_DIRECTORY directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    for (DWORD at = 0; at + sizeof(IMAGE_DEBUG_DIRECTORY) <= directory.Size; at += sizeof(IMAGE_DEBUG_DIRECTORY)) {
      IMAGE_DEBUG_DIRECTORY entry{};
      char record[24];  // "RSDS", the GUID and the age
      if (!ReadMemory(process, base + directory.VirtualAddress + at, &entry, sizeof(entry))) break;
      if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.SizeOfData < sizeof(record) || entry.AddressOfRawData == 0 ||
          !ReadMemory(process, base + entry.AddressOfRawData, record, sizeof(record))) {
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

}  // namespace

bool ReadSecretList(const CrashWatchBlock& secrets, SecretListReader read, void* context,
                    std::vector<unsigned char>& list) {
  const ULONGLONG deadline = GetTickCount64() + kSecretListBoundMs;
  for (;;) {
    const LONG version = secrets.secrets_version;
    MemoryBarrier();
    // Odd while the instance changes the list: a list read then may be anything.
    if ((version & 1) == 0) {
      if (secrets.secrets_lost != 0) return false;
      const auto used = static_cast<uint64_t>(secrets.secrets_used);
      const auto address = static_cast<uint64_t>(secrets.secrets_address);
      if (used <= kSecretListBytes) {
        list.resize(static_cast<size_t>(used));
        const bool read_whole = list.empty() || read(context, address, list.data(), list.size());
        MemoryBarrier();
        // A version that moved meanwhile means the copy may be half of one list and half of another.
        if (read_whole && secrets.secrets_version == version) return true;
      }
    }
    if (GetTickCount64() >= deadline) return false;
    Sleep(1);
  }
}

MiniDumpWriteDumpFunction LoadDumpWriter(HANDLE process) {
  const HMODULE dbghelp = LoadLibraryExW(L"dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // The dump needs no symbols: dbghelp is told to load none, here and while it writes the dump
  // (Wine's loads them all otherwise, and fails on a module whose CodeView record names no PDB).
  const auto set_options = reinterpret_cast<SymSetOptionsFunction>(DbghelpFunction(dbghelp, "SymSetOptions"));
  const auto initialize = reinterpret_cast<SymInitializeFunction>(DbghelpFunction(dbghelp, "SymInitializeW"));
  if (set_options != nullptr && initialize != nullptr) {
    set_options(SYMOPT_DEFERRED_LOADS | SYMOPT_FAIL_CRITICAL_ERRORS | SYMOPT_NO_PROMPTS);
    initialize(process, nullptr, FALSE);
  }
  return reinterpret_cast<MiniDumpWriteDumpFunction>(DbghelpFunction(dbghelp, "MiniDumpWriteDump"));
}

bool FullDumpRequested() {
  DWORD value = 0;
  DWORD size = sizeof(value);
  return RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, kFullCrashDumpValue, RRF_RT_REG_DWORD, nullptr, &value, &size) ==
             ERROR_SUCCESS &&
         value != 0;
}

void PruneDumps(const std::wstring& folder, int keep, const std::wstring& spare) {
  std::vector<DumpFile> dumps;
  WIN32_FIND_DATAW found{};
  const UniqueFindHandle search(FindFirstFileW((folder + L"\\kestrela-*").c_str(), &found));
  if (!search.valid()) return;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !IsDumpName(found.cFileName)) continue;
    DumpFile dump;
    dump.name = found.cFileName;
    dump.path = folder + L"\\" + dump.name;
    dump.bytes = (static_cast<unsigned long long>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    dump.time =
        (static_cast<ULONGLONG>(found.ftLastWriteTime.dwHighDateTime) << 32) | found.ftLastWriteTime.dwLowDateTime;
    dumps.push_back(std::move(dump));
  } while (FindNextFileW(search.get(), &found));

  std::sort(dumps.begin(), dumps.end(),
            [](const DumpFile& a, const DumpFile& b) { return a.time != b.time ? a.time > b.time : a.name > b.name; });
  FILETIME now_time{};
  GetSystemTimeAsFileTime(&now_time);
  const ULONGLONG now = (static_cast<ULONGLONG>(now_time.dwHighDateTime) << 32) | now_time.dwLowDateTime;
  int kept = 0;
  unsigned long long total = 0;
  for (const DumpFile& dump : dumps) {
    const bool whole = dump.name.size() > 4 && dump.name.compare(dump.name.size() - 4, 4, L".dmp") == 0;
    if (!whole && dump.time + kAbandonedPartialDumpAge > now) continue;
    // The newest dump (the one just written, when there is one) is kept whatever its size: it is
    // the one a report needs. It counts against the cap for the others.
    if (whole && (dump.name == spare || (spare.empty() && kept == 0))) {
      ++kept;
      total += dump.bytes;
      continue;
    }
    if (whole && kept < keep && total + dump.bytes <= kMaxCrashDumpBytes) {
      ++kept;
      total += dump.bytes;
    } else {
      DeleteFileW(dump.path.c_str());
    }
  }
}

std::wstring WriteScrubbedDump(const std::wstring& folder, MiniDumpWriteDumpFunction write_dump,
                               const CrashToDump& crash, const CrashWatchBlock* secrets) {
  if (folder.empty() || write_dump == nullptr) return {};
  SYSTEMTIME utc{};
  GetSystemTime(&utc);
  wchar_t name[80];
  std::swprintf(name, ARRAYSIZE(name), L"kestrela-%04u%02u%02u-%02u%02u%02u-%lu.dmp", utc.wYear, utc.wMonth, utc.wDay,
                utc.wHour, utc.wMinute, utc.wSecond, crash.process_id);
  const std::wstring path = folder + L"\\" + name;
  const std::wstring partial = path + L".partial";

  PruneDumps(folder, kMaxCrashDumps - 1, L"");
  HANDLE opened = CreateFileW(partial.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return {};
  const UniqueHandle file(opened);
  if (!SetDeleteOnClose(file.get(), true)) return {};
  MINIDUMP_EXCEPTION_INFORMATION exception{crash.thread_id, crash.pointers, crash.pointers_in_process ? TRUE : FALSE};
  // By default the threads, their stacks, the modules and the exception: no other memory, no
  // environment block, no handles.
  const DWORD type = crash.full ? static_cast<DWORD>(MiniDumpWithFullMemory | MiniDumpWithHandleData)
                                : static_cast<DWORD>(MiniDumpNormal);
  std::string build_ids = ModuleBuildIds(crash.process);
  MINIDUMP_USER_STREAM build_id_stream{kBuildIdStream, static_cast<ULONG>(build_ids.size()), build_ids.data()};
  MINIDUMP_USER_STREAM_INFORMATION user_streams{build_ids.empty() ? 0ul : 1ul, &build_id_stream};
  if (!write_dump(crash.process, crash.process_id, file.get(), type, &exception, &user_streams, nullptr) ||
      !ScrubSecrets(file.get(), crash.process, secrets, crash.given_up) || GivenUp(crash.given_up) ||
      !SetDeleteOnClose(file.get(), false)) {
    return {};
  }
  if (!RenameOpenFile(file.get(), path)) {
    SetDeleteOnClose(file.get(), true);
    return {};
  }
  PruneDumps(folder, kMaxCrashDumps, name);
  return name;
}

void FormatCrashLine(char* line, size_t size, DWORD code, DWORD thread_id, const wchar_t* dump) {
  if (dump == nullptr || dump[0] == L'\0') {
    std::snprintf(line, size, "crash: %s (0x%08lX) on thread %lu; no dump could be written; exit code 0x%08lX",
                  CodeName(code), code, thread_id, code);
  } else {
    std::snprintf(line, size, "crash: %s (0x%08lX) on thread %lu; dump %ls; exit code 0x%08lX", CodeName(code), code,
                  thread_id, dump, code);
  }
}
