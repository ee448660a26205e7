// Crash capture: any crash of the process, on any thread, leaves one minidump in
// %LOCALAPPDATA%\Kestrela\Crashes\ and ends the process with the exception code. Nothing is
// re-launched.
#pragma once

#include <windows.h>

#include <string_view>

// The codes a dump records for crashes that raise no exception of their own. abort() is reported
// as Windows reports it; the others are Kestrela's own, in the range for application codes.
constexpr DWORD kCrashCodeAbort = 0x40000015;             // STATUS_FATAL_APP_EXIT
constexpr DWORD kCrashCodeInvalidParameter = 0xC0000417;  // STATUS_INVALID_CRUNTIME_PARAMETER
constexpr DWORD kCrashCodeTerminate = 0xE04B0001;         // std::terminate in the program's own runtime
constexpr DWORD kCrashCodePureVirtualCall = 0xE04B0002;   // a pure virtual call seen by the C runtime
constexpr DWORD kCrashCodeHeapCorruption = 0xC0000374;    // STATUS_HEAP_CORRUPTION
// A fast-fail (__fastfail, int 0x29): no handler in the process sees it; Windows Error Reporting
// hands it to the module of error_reporting.h.
constexpr DWORD kCrashCodeFastFail = 0xC0000409;  // STATUS_STACK_BUFFER_OVERRUN

// The newest dumps kept, and the most all of them may take together (the newest is always kept,
// whatever its size).
constexpr int kMaxCrashDumps = 5;
constexpr unsigned long long kMaxCrashDumpBytes = 64ull * 1024 * 1024;

// The per-user setting that asks for full dumps (all of the process's memory, the token included):
// a DWORD value, non-zero, under HKCU\Software\Kestrela Labs\Kestrela.
constexpr wchar_t kSettingsKey[] = L"Software\\Kestrela Labs\\Kestrela";
constexpr wchar_t kFullCrashDumpValue[] = L"FullCrashDump";

// Installs the handlers (unhandled exceptions, heap corruption and stack overflow first in line,
// abort, invalid C runtime parameters, pure virtual calls, std::terminate) without the thread that
// writes the dump: a crash ends the process at once with the exception code, and leaves no dump.
// The form for a start that may yet turn out a later one, which starts no thread. Called first thing.
void InstallCrashHandlers();

// Installs the handlers, if they are not yet, and starts the thread that makes the crash watcher
// (kestrela_crash_watcher.exe, beside the program), which writes the dump of a crash from outside
// this process; without a watcher (it could not be started, or it ended) that thread writes it.
// The watcher is made suspended and runs only from LetCrashWatcherRun (or a crash) on, and this
// process readies its own writer (dbghelp, the dumps' tidying) only once there is no watcher.
// The handlers go into the Universal C runtime too (ucrtbase.dll, the runtime of the engine and the
// plugins, loaded here from the system folder when it is not yet), and Windows Error Reporting is
// told of the module that writes the dump of a crash no handler here sees (a fast-fail).
// Called as soon as the start is the instance; once only.
void InstallCrashCapture();

// Lets the crash watcher run: for the first frame shown, so that nothing only a crash needs is on
// the way to it. Without this call it runs after a bound of its own, or at the first crash.
void LetCrashWatcherRun();

// Whether a crash is being handled on any thread: true from the first instant of its handling, well
// before its dump is written, until the process ends. Whatever the program takes in from then on
// dies with it.
bool CrashUnderWay();

// For the process's own end: while a crash is being handled on another thread, never returns (the
// crash's own bound ends the process, with its dump and its code); otherwise waits, bounded, for a
// start of the crash watcher under way, so that the end never cuts it off half-way.
void LetCrashCaptureFinish();

// Bytes no dump may hold (each form of a token or of a link the program took): every run of 8 or
// more of their bytes (a shorter pattern whole) is zeroed in each dump before the dump gets its name.
// Kept once each until the process ends, in this process's own memory apart from the heap, which the
// watcher reads at a crash; it takes only the pages the list needs (a token and its link's forms are
// a few hundred bytes). Past 4 MB in all, no dump is kept from then on. Patterns shorter than 4 bytes would
// match at random and are not looked for. Any thread; never from a crash.
void KeepOutOfCrashDumps(std::string_view secret);
