// The runtime exception module that Windows Error Reporting calls, in a process of its own, for a
// crash no handler in Kestrela sees (a fast-fail: __fastfail, a stack cookie, a bad call target, the
// C runtime's own fatal paths). The instance registers it with the address of its claim; the
// module takes only a crash of a process that runs the kestrela.exe beside it and whose claim, read
// from that process, is there and names it; it then writes the scrubbed dump and the support log's
// line itself.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

constexpr wchar_t kErrorReportingModuleFileName[] = L"kestrela_error_reporting.dll";

// In the instance's memory, at the address it registered as the module's context. Only the
// instance writes it, once, before it registers; the module reads it with ReadProcessMemory.
struct CrashReportClaim {
  uint64_t magic;       // kCrashReportClaimMagic
  uint64_t size;        // sizeof(CrashReportClaim)
  uint64_t process_id;  // the instance's own
  // The address, in the instance, of the block it shares with its watcher (crash_watch.h): where
  // its list of what no dump may hold is.
  uint64_t watch_block;
};

constexpr uint64_t kCrashReportClaimMagic = 0x4B45535452434C4Dull;  // "KESTRCLM"

// What Windows Error Reporting hands the module's callbacks (WER_RUNTIME_EXCEPTION_INFORMATION, as
// Microsoft documents it; the compiler's werapi.h cannot be included). Older Windows gives it
// without the last two fields. Its fields keep Microsoft's names, as the documentation spells them.
// NOLINTBEGIN(readability-identifier-naming)
struct RuntimeExceptionInformation {
  DWORD dwSize;
  HANDLE hProcess;
  HANDLE hThread;
  EXCEPTION_RECORD exceptionRecord;
  CONTEXT context;
  PCWSTR pwszReportId;
  BOOL bIsFatal;
  DWORD dwReserved;
};
// NOLINTEND(readability-identifier-naming)
constexpr size_t kShortestRuntimeExceptionInformation = offsetof(RuntimeExceptionInformation, bIsFatal);

// The module's three callbacks, by the names Windows looks up.
using ExceptionEventCallback = HRESULT(WINAPI*)(PVOID context, const RuntimeExceptionInformation* information,
                                                BOOL* ownership_claimed, PWSTR event_name, PDWORD event_name_size,
                                                PDWORD signature_count);
using ExceptionEventSignatureCallback = HRESULT(WINAPI*)(PVOID context, const RuntimeExceptionInformation* information,
                                                         DWORD index, PWSTR name, PDWORD name_size, PWSTR value,
                                                         PDWORD value_size);
using ExceptionEventDebuggerLaunchCallback = HRESULT(WINAPI*)(PVOID context,
                                                              const RuntimeExceptionInformation* information,
                                                              PBOOL is_custom_debugger, PWSTR debugger_launch,
                                                              PDWORD debugger_launch_size,
                                                              PBOOL is_debugger_autolaunch);
constexpr char kExceptionEventCallbackName[] = "OutOfProcessExceptionEventCallback";
constexpr char kExceptionEventSignatureCallbackName[] = "OutOfProcessExceptionEventSignatureCallback";
constexpr char kExceptionEventDebuggerLaunchCallbackName[] = "OutOfProcessExceptionEventDebuggerLaunchCallback";

// Fills in `claim` (which must live until the process ends) and registers the module beside the
// program with Windows Error Reporting, the claim's address as its context. False when it could not.
bool RegisterErrorReportingModule(CrashReportClaim& claim, const void* watch_block);
