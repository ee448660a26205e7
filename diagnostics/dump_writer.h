// Writing the dump of a crash, into %LOCALAPPDATA%\Kestrela\Crashes\: by the crash watcher from
// outside the crashed process, or, when there is no watcher, by the crashed process itself. Nothing
// here is for a crashing thread: it all allocates.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/crash_watch.h"

// The dump's type is a set of MINIDUMP_TYPE flags, passed as the DWORD it is.
using MiniDumpWriteDumpFunction = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, DWORD, PMINIDUMP_EXCEPTION_INFORMATION,
                                                PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

// dbghelp's MiniDumpWriteDump, from the system folder only (never a dbghelp.dll planted beside the
// program), told to load no symbols for `process`; null when it cannot be had.
MiniDumpWriteDumpFunction LoadDumpWriter(HANDLE process);

// Whether the user asks for full dumps (the setting in crash_capture.h).
bool FullDumpRequested();

// Keeps the newest `keep` dumps in the folder that fit in the size cap, always counting in the
// newest (`spare`, the dump just written, when given) whatever its size; deletes the rest, and
// partial dumps old enough that no writer is still at them.
void PruneDumps(const std::wstring& folder, int keep, const std::wstring& spare);

// The crash to write.
struct CrashToDump {
  HANDLE process;  // with PROCESS_QUERY_INFORMATION, PROCESS_VM_READ and PROCESS_DUP_HANDLE
  DWORD process_id;
  DWORD thread_id;
  EXCEPTION_POINTERS* pointers;
  bool pointers_in_process;  // the pointers are addresses in `process`, not in this one
  bool full;                 // all memory and the handles, not only the threads and modules
  // Set when the crashed process has ended (its bound, a kill) before its dump was done: the dump is
  // given up, as it is when the process writes its own. Null: never.
  HANDLE given_up;
};

// Writes the dump to a partial file that goes with its handle (and so with this process, however it
// ends) until every piece of every secret in the list has been zeroed in it (secret_scrub.h); only
// then is it kept and given its name, so that no dump is ever left holding a secret or a piece of
// one; the list is read from `crash.process` where `secrets` says it is. Null `secrets` (the block
// could not be made), or a list lost or never read whole, keeps no dump: what it must not hold is
// unknown. The dump's name, or empty when none could be written or scrubbed.
std::wstring WriteScrubbedDump(const std::wstring& folder, MiniDumpWriteDumpFunction write_dump,
                               const CrashToDump& crash, const CrashWatchBlock* secrets);

// Copies `size` bytes at `address` of the crashed process; false when they could not all be read.
using SecretListReader = bool (*)(void* context, uint64_t address, void* into, size_t size);

// The list of secrets as the instance holds it where `secrets` says, copied whole through `read` from
// a moment it was not being changed (its version even, and the same before and after the copy):
// false when that could not be had in time (the list was being changed by a thread the crash
// stopped, or it could not be read), or when the list is lost.
bool ReadSecretList(const CrashWatchBlock& secrets, SecretListReader read, void* context,
                    std::vector<unsigned char>& list);

// The support log's line for a crash: "crash: <what> (<code>) on thread <id>; dump <name>; exit code
// <code>", or "no dump could be written" for an empty name.
void FormatCrashLine(char* line, size_t size, DWORD code, DWORD thread_id, const wchar_t* dump);
