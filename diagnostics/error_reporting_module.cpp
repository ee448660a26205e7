// kestrela_error_reporting.dll: the runtime exception module of error_reporting.h. Windows Error
// Reporting loads it in a process of its own and calls it with the crashed process held as it was:
// it claims only a crash of a Kestrela instance (the process runs the kestrela.exe beside this
// module, and its registered claim read from that process names it), and then writes the scrubbed
// dump and the support log's line as the crash watcher does.
#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <string>
#include <type_traits>

#include "diagnostics/crash_watch.h"
#include "diagnostics/dump_writer.h"
#include "diagnostics/error_reporting.h"
#include "diagnostics/program_folder.h"
#include "diagnostics/support_log.h"
#include "diagnostics/user_folders.h"

extern "C" {
__declspec(dllexport) HRESULT WINAPI OutOfProcessExceptionEventCallback(PVOID context,
                                                                        const RuntimeExceptionInformation* information,
                                                                        BOOL* ownership_claimed, PWSTR event_name,
                                                                        PDWORD event_name_size, PDWORD signature_count);
__declspec(dllexport) HRESULT WINAPI
OutOfProcessExceptionEventSignatureCallback(PVOID context, const RuntimeExceptionInformation* information, DWORD index,
                                            PWSTR name, PDWORD name_size, PWSTR value, PDWORD value_size);
__declspec(dllexport) HRESULT WINAPI OutOfProcessExceptionEventDebuggerLaunchCallback(
    PVOID context, const RuntimeExceptionInformation* information, PBOOL is_custom_debugger, PWSTR debugger_launch,
    PDWORD debugger_launch_size, PBOOL is_debugger_autolaunch);
}

// The callbacks are what Windows expects.
static_assert(std::is_same_v<decltype(&OutOfProcessExceptionEventCallback), ExceptionEventCallback>);
static_assert(std::is_same_v<decltype(&OutOfProcessExceptionEventSignatureCallback), ExceptionEventSignatureCallback>);
static_assert(
    std::is_same_v<decltype(&OutOfProcessExceptionEventDebuggerLaunchCallback), ExceptionEventDebuggerLaunchCallback>);

namespace {

constexpr wchar_t kEventName[] = L"KestrelaCrash";
constexpr wchar_t kSignatureName[] = L"ExceptionCode";

// Reads exactly sizeof(T) bytes at `address` in `process`.
template <typename T>
bool ReadWhole(HANDLE process, uint64_t address, T& value) {
  SIZE_T read = 0;
  return address != 0 &&
         ReadProcessMemory(process, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), &value,
                           sizeof(value), &read) &&
         read == sizeof(value);
}

// Whether `process` runs the kestrela.exe beside this module. Any program of the user can register
// this module with a claim that names itself; only the program's own file is Kestrela. False when
// either path cannot be read.
bool RunsKestrelasProgram(HANDLE process) {
  HMODULE self = nullptr;
  // Any address inside this module names it.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          kEventName, &self)) {
    return false;
  }
  const std::wstring folder = ModuleFolder(self);
  if (folder.empty()) return false;
  const std::wstring program = folder + L"\\" + kProgramFileName;
  std::wstring image(32768, L'\0');
  auto length = static_cast<DWORD>(image.size());
  if (!QueryFullProcessImageNameW(process, 0, image.data(), &length)) return false;
  image.resize(length);
  return CompareStringOrdinal(image.c_str(), static_cast<int>(image.size()), program.c_str(),
                              static_cast<int>(program.size()), TRUE) == CSTR_EQUAL;
}

// Whether the crash is a Kestrela instance's: the process runs Kestrela's program, the context is
// the address of its claim, and the claim there names the very process that crashed. Anything else
// (another program's module context, a claim copied into another process, a claim another program
// forged for itself) is not ours to take.
bool IsKestrelasCrash(const void* context, const RuntimeExceptionInformation* information, CrashReportClaim& claim) {
  if (information == nullptr || information->dwSize < kShortestRuntimeExceptionInformation ||
      information->hProcess == nullptr || !RunsKestrelasProgram(information->hProcess)) {
    return false;
  }
  const DWORD process_id = GetProcessId(information->hProcess);
  return process_id != 0 && ReadWhole(information->hProcess, reinterpret_cast<uintptr_t>(context), claim) &&
         claim.magic == kCrashReportClaimMagic && claim.size == sizeof(CrashReportClaim) &&
         claim.process_id == process_id;
}

// Writes the dump and the log's line. The list of what no dump may hold is read from the instance
// through its block; without the block, no dump is kept.
void WriteDumpAndLine(const RuntimeExceptionInformation& information, const CrashReportClaim& claim) {
  HANDLE process = information.hProcess;
  const auto process_id = static_cast<DWORD>(claim.process_id);
  const DWORD thread_id = information.hThread != nullptr ? GetThreadId(information.hThread) : 0;
  CrashWatchBlock block{};
  const bool block_read = ReadWhole(process, claim.watch_block, block) && block.size == sizeof(CrashWatchBlock);
  // The record and the context are Windows Error Reporting's copies, in this process.
  EXCEPTION_RECORD record = information.exceptionRecord;
  CONTEXT context = information.context;
  EXCEPTION_POINTERS pointers{&record, &context};
  std::wstring dump;
  const std::wstring folder = KestrelaUserFolder(L"Crashes");
  const MiniDumpWriteDumpFunction write_dump = LoadDumpWriter(process);
  if (!folder.empty() && write_dump != nullptr) {
    const CrashToDump crash{process, process_id, thread_id, &pointers, false, FullDumpRequested(), nullptr};
    dump = WriteScrubbedDump(folder, write_dump, crash, block_read ? &block : nullptr);
  }
  char line[256];
  FormatCrashLine(line, sizeof(line), record.ExceptionCode, thread_id, dump.c_str());
  SupportLogLineOf(process_id, line);
}

// Copies `text` into a buffer of `*size` characters; says how many it needs when it does not fit.
HRESULT CopyOut(const wchar_t* text, PWSTR buffer, PDWORD size) {
  const auto needed = static_cast<DWORD>(std::wcslen(text) + 1);
  if (buffer == nullptr || size == nullptr || *size < needed) {
    if (size != nullptr) *size = needed;
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  }
  std::wmemcpy(buffer, text, needed);
  *size = needed;
  return S_OK;
}

}  // namespace

HRESULT WINAPI OutOfProcessExceptionEventCallback(PVOID context, const RuntimeExceptionInformation* information,
                                                  BOOL* ownership_claimed, PWSTR event_name, PDWORD event_name_size,
                                                  PDWORD signature_count) {
  if (ownership_claimed == nullptr) return E_INVALIDARG;
  *ownership_claimed = FALSE;
  CrashReportClaim claim{};
  // Not ours: S_OK all the same, so that Windows goes on to the other modules and its own report.
  if (!IsKestrelasCrash(context, information, claim)) return S_OK;
  WriteDumpAndLine(*information, claim);
  *ownership_claimed = TRUE;
  if (signature_count != nullptr) *signature_count = 1;
  return CopyOut(kEventName, event_name, event_name_size);
}

HRESULT WINAPI OutOfProcessExceptionEventSignatureCallback(PVOID context,
                                                           const RuntimeExceptionInformation* information, DWORD index,
                                                           PWSTR name, PDWORD name_size, PWSTR value,
                                                           PDWORD value_size) {
  CrashReportClaim claim{};
  if (index != 0 || !IsKestrelasCrash(context, information, claim)) return E_INVALIDARG;
  wchar_t code[16];
  std::swprintf(code, ARRAYSIZE(code), L"0x%08lX", information->exceptionRecord.ExceptionCode);
  const HRESULT named = CopyOut(kSignatureName, name, name_size);
  const HRESULT valued = CopyOut(code, value, value_size);
  return FAILED(named) ? named : valued;
}

HRESULT WINAPI OutOfProcessExceptionEventDebuggerLaunchCallback(PVOID, const RuntimeExceptionInformation*,
                                                                PBOOL is_custom_debugger, PWSTR, PDWORD,
                                                                PBOOL is_debugger_autolaunch) {
  // Kestrela names no debugger of its own: Windows' settings decide.
  if (is_custom_debugger != nullptr) *is_custom_debugger = FALSE;
  if (is_debugger_autolaunch != nullptr) *is_debugger_autolaunch = FALSE;
  return S_OK;
}
