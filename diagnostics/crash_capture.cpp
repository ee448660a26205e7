#include "diagnostics/crash_capture.h"

#include <windows.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "diagnostics/crash_watch.h"
#include "diagnostics/dump_writer.h"
#include "diagnostics/program_folder.h"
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

// What the crashing thread hands the writer thread, when this process writes its own dump. Set once,
// before the request event.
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

// What this process shares with its crash watcher (crash_watch.h). The block is made with the first
// secret, or as the capture is installed; the watcher is started by the writer thread and set once.
SRWLOCK g_secrets_lock = SRWLOCK_INIT;  // between the threads that add secrets
HANDLE g_watch_section = nullptr;
CrashWatchBlock* volatile g_watch_block = nullptr;
HANDLE g_watch_request = nullptr;
HANDLE g_watch_done = nullptr;
HANDLE volatile g_watcher = nullptr;
// The watcher's job, held (never closed) from just before the watcher's start until the process
// ends, and whether the writer thread is done starting the watcher: set once, whatever came of it.
HANDLE volatile g_watcher_job = nullptr;
HANDLE g_watcher_start_done = nullptr;
// ntdll's NtResumeProcess, found as the capture is installed (see WatcherOfAStuckStart).
using ResumeProcessFunction = LONG(NTAPI*)(HANDLE);
ResumeProcessFunction g_resume_process = nullptr;
// How long the end of the process waits for a start of the watcher under way.
constexpr DWORD kWatcherStartBoundMs = 5000;

[[noreturn]] void EndProcess(DWORD code) {
  TerminateProcess(GetCurrentProcess(), code);
  for (;;) Sleep(INFINITE);
}

// Called with g_secrets_lock held. The block lives in memory of its own taken from the system, never
// the heap, which a crash may have broken. False when it could not be made.
bool EnsureWatchBlock() {
  if (g_watch_block != nullptr) return true;
  UniqueHandle section(
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(CrashWatchBlock), nullptr));
  if (!section) return false;
  auto* block = static_cast<CrashWatchBlock*>(MapViewOfFile(section.get(), FILE_MAP_WRITE, 0, 0, 0));
  if (block == nullptr) return false;
  block->size = sizeof(CrashWatchBlock);
  g_watch_section = section.release();
  g_watch_block = block;
  return true;
}

// A copy of one of this process's handles that a process started with it can inherit, and only that
// one (see StartCrashWatcher).
UniqueHandle InheritableCopy(HANDLE handle, DWORD access, DWORD options) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, access, TRUE, options)) return {};
  return UniqueHandle(copy);
}

// A job that ends every process in it when its last handle goes: this process holds the only one,
// so whatever ends the instance (its own end, a crash, a kill) ends the watcher too. Unnamed, so no
// other program can open it or make it first.
UniqueHandle MakeWatcherJob() {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return {};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) return {};
  return job;
}

// Starts the watcher beside the program, with what they share: it inherits those handles and no
// other, and is made inside the job (never an instant outside it: a process is created with its
// first thread suspended, and an instance ended before that thread was resumed would otherwise
// leave a watcher that never runs and never ends). Null, with why in `failure`, when it could not
// be started (a crash then has this process write its own dump).
HANDLE StartCrashWatcher(const char*& failure) {
  if (g_watch_block == nullptr || g_watch_request == nullptr || g_watch_done == nullptr) {
    failure = "what it shares with the instance could not be made";
    return nullptr;
  }
  const std::wstring folder = ProgramFolder();
  if (folder.empty()) {
    failure = "the program's folder could not be found";
    return nullptr;
  }
  const std::wstring path = folder + L"\\" + kCrashWatcherFileName;

  const UniqueHandle handles[kCrashWatcherHandleCount] = {
      InheritableCopy(GetCurrentProcess(),
                      PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE | SYNCHRONIZE, 0),
      InheritableCopy(g_watch_section, 0, DUPLICATE_SAME_ACCESS),
      InheritableCopy(g_watch_request, 0, DUPLICATE_SAME_ACCESS),
      InheritableCopy(g_watch_done, 0, DUPLICATE_SAME_ACCESS),
  };
  HANDLE inherited[kCrashWatcherHandleCount];
  std::wstring command_line = L"\"" + path + L"\"";
  for (int i = 0; i < kCrashWatcherHandleCount; ++i) {
    if (!handles[i]) {
      failure = "its handles could not be copied";
      return nullptr;
    }
    inherited[i] = handles[i].get();
    wchar_t value[24];
    std::swprintf(value, ARRAYSIZE(value), L" %llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(inherited[i])));
    command_line += value;
  }
  UniqueHandle job = MakeWatcherJob();
  if (!job) {
    failure = "its job could not be made";
    return nullptr;
  }
  HANDLE jobs[] = {job.get()};
  // Held from now on, even when the start fails (it is then empty): a crash while the start is under
  // way looks in it for the watcher (WatcherOfAStuckStart).
  g_watcher_job = job.release();

  constexpr DWORD kAttributeCount = 2;
  SIZE_T attribute_bytes = 0;
  InitializeProcThreadAttributeList(nullptr, kAttributeCount, 0, &attribute_bytes);
  std::vector<unsigned char> attribute_storage(attribute_bytes);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
  if (!InitializeProcThreadAttributeList(attributes, kAttributeCount, 0, &attribute_bytes)) {
    failure = "its start's attributes could not be made";
    return nullptr;
  }
  // No standard handles: the watcher writes to none, and one inherited from whoever started the
  // instance (a pipe a runner reads to its end) must not be held open by it.
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION started{};
  const bool created = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                 static_cast<void*>(inherited), sizeof(inherited), nullptr, nullptr) &&
                       UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST,
                                                 static_cast<void*>(jobs), sizeof(jobs), nullptr, nullptr) &&
                       CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, folder.c_str(),
                                      &startup.StartupInfo, &started);
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!created) {
    failure = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? "it is missing from the program's folder"
                                                                             : "it could not be started";
    return nullptr;
  }
  const UniqueHandle thread(started.hThread);
  return started.hProcess;
}

// Made at start-up, so that a crashed thread (a stack overflow leaves almost no stack) only has to
// hand its crash over. Starts the watcher at once, then readies this process to write its own dump
// should there be no watcher (the folder tidied, dbghelp loaded), and waits.
DWORD WINAPI DumpWriterThread(void*) {
  // From this thread, so that the window's start does not wait for it.
  const char* failure = "";
  g_watcher = StartCrashWatcher(failure);
  SetEvent(g_watcher_start_done);
  if (g_watcher == nullptr) {
    SupportLog(std::string("crash capture: no crash watcher (") + failure + "); this process writes its own dumps");
  }
  // Not before the program has run a little (unless it crashes first): a later start, which hands
  // its link over and ends at once, is not slowed down by work it never needs.
  WaitForSingleObject(g_request_event, kWriterSetUpDelayMs);
  const std::wstring folder = KestrelaUserFolder(L"Crashes");
  if (!folder.empty()) PruneDumps(folder, kMaxCrashDumps, L"");
  if (FullDumpRequested()) InterlockedExchange(&g_full_dump, 1);
  const MiniDumpWriteDumpFunction write_dump = LoadDumpWriter(GetCurrentProcess());

  WaitForSingleObject(g_request_event, INFINITE);
  const DWORD code = g_request.pointers->ExceptionRecord->ExceptionCode;
  const CrashToDump crash{GetCurrentProcess(),
                          GetCurrentProcessId(),
                          g_request.thread_id,
                          g_request.pointers,
                          false,
                          g_full_dump != 0,
                          nullptr};
  const std::wstring dump = WriteScrubbedDump(folder, write_dump, crash, g_watch_block);
  char line[256];
  FormatCrashLine(line, sizeof(line), code, g_request.thread_id, dump.c_str());
  SupportLogFromCrash(line);
  SetEvent(g_done_event);
  return 0;
}

// Whether the user asks for full dumps, as far as this process or its watcher has read the setting.
bool FullDumpKnown() {
  const CrashWatchBlock* block = g_watch_block;
  return g_full_dump != 0 || (block != nullptr && block->full_dump != 0);
}

// Waits on the writer's done event and on the writer itself (a thread or the watcher's process),
// which may end without setting it: for the normal bound, then, once a full dump turns out to be
// asked for, the rest of the longer one. Whether a full dump was asked for is read as the writer sets
// up, which may be only now.
DWORD WaitForWriter(HANDLE done, HANDLE writer) {
  const HANDLE waited[] = {done, writer};
  DWORD woke = WaitForMultipleObjects(ARRAYSIZE(waited), waited, FALSE, kNormalDumpBoundMs);
  if (woke == WAIT_TIMEOUT && FullDumpKnown()) {
    woke = WaitForMultipleObjects(ARRAYSIZE(waited), waited, FALSE, kFullDumpBoundMs - kNormalDumpBoundMs);
  }
  return woke;
}

// The watcher of a start that has not returned, let run; null when it was not made. A crash on a
// broken heap may hold the heap's lock, and Wine's CreateProcessW takes it after it has made the
// process and before it lets the process's first thread run: that start never returns, and the
// watcher, made and in its job with what it shares, never runs. It is the one process in the job
// (which only this process can open), and is let run from here. Allocates nothing.
HANDLE WatcherOfAStuckStart() {
  HANDLE job = g_watcher_job;
  if (job == nullptr || g_resume_process == nullptr) return nullptr;
  JOBOBJECT_BASIC_PROCESS_ID_LIST in_job{};
  if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &in_job, sizeof(in_job), nullptr) ||
      in_job.NumberOfProcessIdsInList != 1) {
    return nullptr;
  }
  // Left open: the process ends next.
  HANDLE watcher =
      OpenProcess(SYNCHRONIZE | PROCESS_SUSPEND_RESUME, FALSE, static_cast<DWORD>(in_job.ProcessIdList[0]));
  if (watcher == nullptr) return nullptr;
  // A thread already running stays as it is.
  g_resume_process(watcher);
  return watcher;
}

// Hands the crash to the watcher, which writes the dump and the log's line from outside, and waits
// for it. Nothing here allocates or takes a lock: the crash may have broken the heap. False when
// there is no watcher or it ended before it was done: the dump is then this process's to write.
bool HandOverToWatcher(EXCEPTION_POINTERS* pointers, DWORD thread_id) {
  CrashWatchBlock* const block = g_watch_block;
  HANDLE watcher = g_watcher;
  // The start still under way after its bound: it may be stuck on the heap (see above).
  if (watcher == nullptr && g_watcher_start_done != nullptr &&
      WaitForSingleObject(g_watcher_start_done, 0) == WAIT_TIMEOUT) {
    watcher = WatcherOfAStuckStart();
  }
  if (block == nullptr || watcher == nullptr) return false;
  // The lines logged before the crash go into the log before the crash's.
  LetSupportLogDrain();
  block->exception_pointers = reinterpret_cast<uintptr_t>(pointers);
  block->thread_id = thread_id;
  block->exception_code = pointers->ExceptionRecord->ExceptionCode;
  MemoryBarrier();
  SetEvent(g_watch_request);
  return WaitForWriter(g_watch_done, watcher) != WAIT_OBJECT_0 + 1;
}

// Every crash ends here: the watcher (without one, the writer thread) writes the dump while this
// thread waits (for a bounded time), then the process ends with the exception code. Nothing is
// re-launched.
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
    Sleep(FullDumpKnown() ? kFullDumpBoundMs : kNormalDumpBoundMs);
    EndProcess(code);
  }
  // A crash while the watcher is being started waits for it (on a loaded machine a new process takes
  // a while): the writer in this process needs the heap, which the crash may have broken.
  if (g_watcher == nullptr && g_watcher_start_done != nullptr) {
    WaitForSingleObject(g_watcher_start_done, kWatcherStartBoundMs);
  }
  if (HandOverToWatcher(pointers, self)) EndProcess(code);
  // No watcher: the writer thread writes the dump in this process.
  if (g_request_event != nullptr && g_done_event != nullptr && g_writer_handle != nullptr) {
    g_request.pointers = pointers;
    g_request.thread_id = self;
    SetEvent(g_request_event);
    // The writer itself too: a crash late in the process's exit (a DLL's detach) comes after the
    // writer's thread has been ended, and nobody is left to say the dump is done.
    WaitForWriter(g_done_event, g_writer_handle);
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
  g_watcher_start_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_request_event == nullptr || g_done_event == nullptr || g_watcher_start_done == nullptr) {
    SupportLog("crash capture: not installed (its events could not be made); a crash ends the process without a dump");
    InstallCrashHandlers();
    return;
  }
  // Found now: a crash looks nothing up (the loader's lock may be held, by the crashed thread too).
  if (const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    g_resume_process =
        reinterpret_cast<ResumeProcessFunction>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtResumeProcess")));
  }
  // What the watcher will share; without it, this process writes its own dumps.
  g_watch_request = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_watch_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  AcquireSRWLockExclusive(&g_secrets_lock);
  EnsureWatchBlock();
  ReleaseSRWLockExclusive(&g_secrets_lock);
  // A small stack: it is all the writer needs, and Wine puts the writer's whole stack in the dump.
  g_writer_handle = CreateThread(nullptr, kWriterStackBytes, DumpWriterThread, nullptr,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, &g_writer_thread);
  if (g_writer_handle == nullptr) {
    // Without a writer a crash still ends the process, at once.
    SupportLog(
        "crash capture: not installed (the dump writer's thread could not be made); a crash ends the "
        "process without a dump");
    SetEvent(g_watcher_start_done);
  }
  InstallCrashHandlers();
}

bool CrashUnderWay() { return InterlockedCompareExchange(&g_crash_under_way, 0, 0) != 0; }

void LetCrashCaptureFinish() {
  // A crash on another thread is being handled: its own bound ends the process, with its code.
  if (CrashUnderWay()) {
    for (;;) Sleep(INFINITE);
  }
  // An end that came while the watcher was being started waits for it, so that the start is never
  // cut off half-way (the watcher is in its job either way).
  if (g_watcher_start_done != nullptr) WaitForSingleObject(g_watcher_start_done, kWatcherStartBoundMs);
}

void KeepOutOfCrashDumps(std::string_view secret) {
  if (secret.size() < kShortestScrubbedPattern) return;
  const size_t entry = sizeof(uint32_t) + secret.size();
  AcquireSRWLockExclusive(&g_secrets_lock);
  if (EnsureWatchBlock() && entry <= kSecretListBytes) {
    CrashWatchBlock& block = *g_watch_block;
    // Odd while the list changes: a scrub reading it meanwhile reads it again.
    InterlockedIncrement(&block.secrets_version);
    auto used = static_cast<size_t>(block.secrets_used);
    // The oldest go first when the room is used up.
    size_t dropped = 0;
    while (used - dropped + entry > kSecretListBytes) {
      uint32_t length = 0;
      std::memcpy(&length, block.secrets + dropped, sizeof(length));
      dropped += sizeof(length) + length;
    }
    if (dropped > 0) {
      std::memmove(block.secrets, block.secrets + dropped, used - dropped);
      SecureZeroMemory(block.secrets + used - dropped, dropped);
      used -= dropped;
    }
    const auto length = static_cast<uint32_t>(secret.size());
    std::memcpy(block.secrets + used, &length, sizeof(length));
    std::memcpy(block.secrets + used + sizeof(length), secret.data(), secret.size());
    block.secrets_used = static_cast<LONG>(used + entry);
    InterlockedIncrement(&block.secrets_version);
  }
  ReleaseSRWLockExclusive(&g_secrets_lock);
}
