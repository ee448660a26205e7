#include "diagnostics/crash_capture.h"

#include <windows.h>

#include <atomic>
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
#include "diagnostics/error_reporting.h"
#include "diagnostics/program_folder.h"
#include "diagnostics/secret_list.h"
#include "diagnostics/support_log.h"
#include "diagnostics/user_folders.h"
#include "diagnostics/win32_handles.h"

namespace {

// How long a crashing thread waits for its dump (and the writer for the log) before the process
// ends anyway: a stuck writer must not keep a crashed program alive.
constexpr DWORD kNormalDumpBoundMs = 20000;
constexpr DWORD kFullDumpBoundMs = 120000;
constexpr SIZE_T kWriterStackBytes = SIZE_T{256} * 1024;
// The watcher is made at once but let run only once the first frame is shown, so that its start
// does not compete with the instance's; a crash before lets it run itself. An instance whose first
// frame does not come lets it run after this bound.
constexpr DWORD kWatcherRunBoundMs = 30000;
// How long the end of the process waits for a start of the watcher under way.
constexpr DWORD kWatcherStartBoundMs = 5000;

using ResumeProcessFunction = LONG(NTAPI*)(HANDLE);

// What the crashing thread hands the writer thread, when this process writes its own dump.
struct CrashRequest {
  EXCEPTION_POINTERS* pointers = nullptr;
  DWORD thread_id = 0;
};

// The crash capture's whole state. Who writes each field: [start] the thread that installs the
// capture, before the writer thread exists; [writer] the writer thread, once, before it publishes
// it; [secrets] any thread adding a secret, under `secrets_lock`; [crash] the crashing thread.
// The crashing thread may read every field and write only atomics, `request` and the block: it
// allocates nothing and takes no lock. Never destroyed (a crash late in the exit must still find
// it): the owners say who owns each handle, they do not close them at the end.
struct CrashCaptureState {
  // [start] The crash handed to the writer thread, and its dump done.
  UniqueHandle request_event;
  UniqueHandle done_event;
  // [start] Set by the first frame shown: the watcher may run.
  UniqueHandle first_frame_event;
  // [start] Set once the writer thread is done starting the watcher, whatever came of it.
  UniqueHandle watcher_start_done;
  // [start] The writer thread, kept open so that a crash can tell when it is gone, and its id.
  UniqueHandle writer;
  std::atomic<DWORD> writer_id{0};
  // [start] ntdll's NtResumeProcess (see WatcherOfAStuckStart).
  ResumeProcessFunction resume_process = nullptr;
  // [crash] Set once, before the request event.
  CrashRequest request;
  // [crash] The thread handling a crash (0: none yet), and whether one is.
  std::atomic<DWORD> handling_thread{0};
  std::atomic<bool> crash_under_way{false};
  // [writer] Whether the user asks for full dumps, once this process's writer has read it.
  std::atomic<bool> full_dump{false};

  // What this process shares with its watcher (crash_watch.h). [secrets] The block is made with the
  // first secret, or as the capture is installed, and published in `watch_block`.
  SRWLOCK secrets_lock = SRWLOCK_INIT;
  UniqueHandle watch_section;
  std::atomic<CrashWatchBlock*> watch_block{nullptr};
  SecretList* secrets = nullptr;     // [secrets]
  bool secrets_loss_logged = false;  // [secrets]
  // [secrets] A secret came while no block could be made: a block made later starts out lost.
  bool secret_not_listed = false;
  // [secrets] Whether the list's room has been kept out of Windows' own error reports.
  bool room_excluded = false;
  // [start] The watcher's request and done events.
  UniqueHandle watch_request;
  UniqueHandle watch_done;
  // [writer] The watcher's job, held from just before the watcher's start until the process ends
  // (`job_held` says it is there), and the watcher, made with its first thread suspended
  // (`watcher_made` says they are there). `watcher_let_run`: its thread was resumed [writer, crash].
  UniqueHandle watcher_job;
  std::atomic<bool> job_held{false};
  UniqueHandle watcher;
  UniqueHandle watcher_thread;
  std::atomic<bool> watcher_made{false};
  std::atomic<bool> watcher_let_run{false};

  // [start] The Universal C runtime, held loaded once its handlers are ours; and the claim Windows
  // Error Reporting hands the module of error_reporting.h, which reads it from this process.
  UniqueLibrary ucrt;
  CrashReportClaim claim{};
};

static_assert(std::atomic<DWORD>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<CrashWatchBlock*>::is_always_lock_free,
              "the crash path takes no lock");

CrashCaptureState& State() {
  // Made by the first call, first thing in the program (InstallCrashHandlers), and never destroyed.
  static CrashCaptureState* const state = new CrashCaptureState();
  return *state;
}

[[noreturn]] void EndProcess(DWORD code) {
  TerminateProcess(GetCurrentProcess(), code);
  for (;;) Sleep(INFINITE);
}

// Called with `secrets_lock` held. The block lives in memory of its own taken from the system, never
// the heap, which a crash may have broken; it is a few words, the list lives apart (secret_list.h).
// Null when it could not be made.
CrashWatchBlock* EnsureWatchBlock(CrashCaptureState& state) {
  if (CrashWatchBlock* block = state.watch_block.load()) return block;
  UniqueHandle section(
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(CrashWatchBlock), nullptr));
  if (!section) return nullptr;
  auto* block = static_cast<CrashWatchBlock*>(MapViewOfFile(section.get(), FILE_MAP_WRITE, 0, 0, 0));
  if (block == nullptr) return nullptr;
  block->size = sizeof(CrashWatchBlock);
  // A list without a secret that came before it would let a dump holding that secret be kept.
  if (state.secret_not_listed) block->secrets_lost = 1;
  state.secrets = new SecretList(*block);
  state.watch_section = std::move(section);
  state.watch_block.store(block);
  return block;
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

// Makes the watcher beside the program, with what they share, its first thread suspended: it
// inherits those handles and no other, and is made inside the job (never an instant outside it: an
// instance ended before the watcher's thread was resumed would otherwise leave a watcher that never
// runs and never ends). Nullptr on success; otherwise why it could not be made (a crash then has
// this process write its own dump).
const char* StartCrashWatcher(CrashCaptureState& state) {
  CrashWatchBlock* const block = state.watch_block.load();
  if (block == nullptr || !state.watch_request || !state.watch_done) {
    return "what it shares with the instance could not be made";
  }
  const std::wstring folder = ProgramFolder();
  if (folder.empty()) return "the program's folder could not be found";
  const std::wstring path = folder + L"\\" + kCrashWatcherFileName;

  const UniqueHandle handles[kCrashWatcherHandleCount] = {
      InheritableCopy(GetCurrentProcess(),
                      PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE | SYNCHRONIZE, 0),
      InheritableCopy(state.watch_section.get(), 0, DUPLICATE_SAME_ACCESS),
      InheritableCopy(state.watch_request.get(), 0, DUPLICATE_SAME_ACCESS),
      InheritableCopy(state.watch_done.get(), 0, DUPLICATE_SAME_ACCESS),
  };
  HANDLE inherited[kCrashWatcherHandleCount];
  std::wstring command_line = L"\"" + path + L"\"";
  for (int i = 0; i < kCrashWatcherHandleCount; ++i) {
    if (!handles[i]) return "its handles could not be copied";
    inherited[i] = handles[i].get();
    wchar_t value[24];
    std::swprintf(value, ARRAYSIZE(value), L" %llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(inherited[i])));
    command_line += value;
  }
  UniqueHandle job = MakeWatcherJob();
  if (!job) return "its job could not be made";
  HANDLE jobs[] = {job.get()};
  // Held from now on, even when the start fails (it is then empty): a crash while the start is under
  // way looks in it for the watcher (WatcherOfAStuckStart).
  state.watcher_job = std::move(job);
  state.job_held.store(true);

  constexpr DWORD kAttributeCount = 2;
  SIZE_T attribute_bytes = 0;
  InitializeProcThreadAttributeList(nullptr, kAttributeCount, 0, &attribute_bytes);
  std::vector<unsigned char> attribute_storage(attribute_bytes);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
  if (!InitializeProcThreadAttributeList(attributes, kAttributeCount, 0, &attribute_bytes)) {
    return "its start's attributes could not be made";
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
                                      EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                                      folder.c_str(), &startup.StartupInfo, &started);
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!created) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? "it is missing from the program's folder"
                                                                          : "it could not be started";
  }
  state.watcher.reset(started.hProcess);
  state.watcher_thread.reset(started.hThread);
  state.watcher_made.store(true);
  return nullptr;
}

// Lets the watcher's first thread run, once. Allocates nothing: also for a crashing thread.
void LetWatcherRun(CrashCaptureState& state) {
  if (!state.watcher_made.load() || state.watcher_let_run.exchange(true)) return;
  ResumeThread(state.watcher_thread.get());
}

// Made at start-up, so that a crashed thread (a stack overflow leaves almost no stack) only has to
// hand its crash over. Makes the watcher at once and lets it run after the first frame; readies
// this process to write its own dump (the folder tidied, dbghelp loaded) only when it may have to:
// there is no watcher, or it ended.
DWORD WINAPI DumpWriterThread(void*) {
  CrashCaptureState& state = State();
  // From this thread, so that the window's start does not wait for it.
  const char* failure = StartCrashWatcher(state);
  SetEvent(state.watcher_start_done.get());
  if (failure != nullptr) {
    SupportLog(std::string("crash capture: no crash watcher (") + failure + "); this process writes its own dumps");
  }
  const HANDLE until_running[] = {state.first_frame_event.get(), state.request_event.get()};
  WaitForMultipleObjects(ARRAYSIZE(until_running), until_running, FALSE, kWatcherRunBoundMs);
  LetWatcherRun(state);
  const std::wstring folder = KestrelaUserFolder(L"Crashes");
  if (!folder.empty()) PruneDumps(folder, kMaxCrashDumps, L"");
  if (state.watcher_made.load()) {
    const HANDLE until_needed[] = {state.request_event.get(), state.watcher.get()};
    WaitForMultipleObjects(ARRAYSIZE(until_needed), until_needed, FALSE, INFINITE);
  }
  if (FullDumpRequested()) state.full_dump.store(true);
  const MiniDumpWriteDumpFunction write_dump = LoadDumpWriter(GetCurrentProcess());

  WaitForSingleObject(state.request_event.get(), INFINITE);
  EXCEPTION_POINTERS* const pointers = state.request.pointers;
  // Set before the event; an event set by anything else is no crash.
  if (pointers == nullptr) return 0;
  const DWORD code = pointers->ExceptionRecord->ExceptionCode;
  const CrashToDump crash{GetCurrentProcess(),
                          GetCurrentProcessId(),
                          state.request.thread_id,
                          pointers,
                          false,
                          state.full_dump.load(),
                          nullptr};
  const std::wstring dump = WriteScrubbedDump(folder, write_dump, crash, state.watch_block.load());
  char line[256];
  FormatCrashLine(line, sizeof(line), code, state.request.thread_id, dump.c_str());
  SupportLogFromCrash(line);
  SetEvent(state.done_event.get());
  return 0;
}

// Whether the user asks for full dumps, as far as this process or its watcher has read the setting.
bool FullDumpKnown(const CrashCaptureState& state) {
  const CrashWatchBlock* block = state.watch_block.load();
  return state.full_dump.load() || (block != nullptr && block->full_dump != 0);
}

// Waits on the writer's done event and on the writer itself (a thread or the watcher's process),
// which may end without setting it: for the normal bound, then, once a full dump turns out to be
// asked for, the rest of the longer one. Whether a full dump was asked for is read as the writer sets
// up, which may be only now.
DWORD WaitForWriter(const CrashCaptureState& state, HANDLE done, HANDLE writer) {
  const HANDLE waited[] = {done, writer};
  DWORD woke = WaitForMultipleObjects(ARRAYSIZE(waited), waited, FALSE, kNormalDumpBoundMs);
  if (woke == WAIT_TIMEOUT && FullDumpKnown(state)) {
    woke = WaitForMultipleObjects(ARRAYSIZE(waited), waited, FALSE, kFullDumpBoundMs - kNormalDumpBoundMs);
  }
  return woke;
}

// The watcher of a start that has not returned, let run; null when it was not made. A crash on a
// broken heap may hold the heap's lock, and Wine's CreateProcessW takes it after it has made the
// process and before it returns: that start never returns, and the watcher, made and in its job
// with what it shares, never runs. It is the one process in the job (which only this process can
// open), and is let run from here. Allocates nothing.
HANDLE WatcherOfAStuckStart(const CrashCaptureState& state) {
  if (!state.job_held.load() || state.resume_process == nullptr) return nullptr;
  JOBOBJECT_BASIC_PROCESS_ID_LIST in_job{};
  if (!QueryInformationJobObject(state.watcher_job.get(), JobObjectBasicProcessIdList, &in_job, sizeof(in_job),
                                 nullptr) ||
      in_job.NumberOfProcessIdsInList != 1) {
    return nullptr;
  }
  // Left open: the process ends next.
  HANDLE watcher =
      OpenProcess(SYNCHRONIZE | PROCESS_SUSPEND_RESUME, FALSE, static_cast<DWORD>(in_job.ProcessIdList[0]));
  if (watcher == nullptr) return nullptr;
  // A thread already running stays as it is.
  state.resume_process(watcher);
  return watcher;
}

// Hands the crash to the watcher, which writes the dump and the log's line from outside, and waits
// for it. Nothing here allocates or takes a lock: the crash may have broken the heap. False when
// there is no watcher or it ended before it was done: the dump is then this process's to write.
bool HandOverToWatcher(CrashCaptureState& state, EXCEPTION_POINTERS* pointers, DWORD thread_id) {
  CrashWatchBlock* const block = state.watch_block.load();
  HANDLE watcher = nullptr;
  if (state.watcher_made.load()) {
    // Not yet let run when the crash comes before the first frame.
    LetWatcherRun(state);
    watcher = state.watcher.get();
  } else if (state.watcher_start_done && WaitForSingleObject(state.watcher_start_done.get(), 0) == WAIT_TIMEOUT) {
    // The start still under way after its bound: it may be stuck on the heap (see above).
    watcher = WatcherOfAStuckStart(state);
  }
  if (block == nullptr || watcher == nullptr) return false;
  // The lines logged before the crash go into the log before the crash's.
  LetSupportLogDrain();
  block->exception_pointers = reinterpret_cast<uintptr_t>(pointers);
  block->thread_id = thread_id;
  block->exception_code = pointers->ExceptionRecord->ExceptionCode;
  MemoryBarrier();
  SetEvent(state.watch_request.get());
  return WaitForWriter(state, state.watch_done.get(), watcher) != WAIT_OBJECT_0 + 1;
}

// Every crash ends here: the watcher (without one, the writer thread) writes the dump while this
// thread waits (for a bounded time), then the process ends with the exception code. Nothing is
// re-launched.
[[noreturn]] void EndWithDump(EXCEPTION_POINTERS* pointers) {
  CrashCaptureState& state = State();
  state.crash_under_way.store(true);
  const DWORD code = pointers->ExceptionRecord->ExceptionCode;
  const DWORD self = GetCurrentThreadId();
  // The writer crashed (while writing a dump, or tidying up at start): nobody is left to write one.
  if (self == state.writer_id.load()) EndProcess(code);
  DWORD handling = 0;
  if (!state.handling_thread.compare_exchange_strong(handling, self)) {
    // A crash while writing the dump or in this handler ends the process now. Another thread's
    // crash at the same time waits: the first one ends the process.
    if (handling == self) EndProcess(code);
    Sleep(FullDumpKnown(state) ? kFullDumpBoundMs : kNormalDumpBoundMs);
    EndProcess(code);
  }
  // A crash while the watcher is being made waits for it (on a loaded machine a new process takes a
  // while): the writer in this process needs the heap, which the crash may have broken.
  if (!state.watcher_made.load() && state.watcher_start_done) {
    WaitForSingleObject(state.watcher_start_done.get(), kWatcherStartBoundMs);
  }
  if (HandOverToWatcher(state, pointers, self)) EndProcess(code);
  // No watcher: the writer thread writes the dump in this process.
  if (state.request_event && state.done_event && state.writer) {
    state.request.pointers = pointers;
    state.request.thread_id = self;
    SetEvent(state.request_event.get());
    // The writer itself too: a crash late in the process's exit (a DLL's detach) comes after the
    // writer's thread has been ended, and nobody is left to say the dump is done.
    WaitForWriter(state, state.done_event.get(), state.writer.get());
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

// The engine and the plugins are built against the Universal C runtime, whose abort, invalid
// parameters and pure calls go through handlers of its own, apart from the program's runtime's:
// they are set there too. Its abort is told not to fast-fail (which no handler sees) but to raise
// SIGABRT. Loaded from the system folder only; a runtime already mapped is the one found.
void InstallUcrtHandlers(CrashCaptureState& state) {
  state.ucrt.reset(LoadLibraryExW(L"ucrtbase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  const HMODULE ucrt = state.ucrt.get();
  using AbortHandler = void(__cdecl*)(int);
  using SetSignalFunction = AbortHandler(__cdecl*)(int, AbortHandler);
  using AbortBehavior = unsigned int(__cdecl*)(unsigned int, unsigned int);
  const FARPROC set_signal = ucrt != nullptr ? GetProcAddress(ucrt, "signal") : nullptr;
  const FARPROC abort_behavior = ucrt != nullptr ? GetProcAddress(ucrt, "_set_abort_behavior") : nullptr;
  const FARPROC purecall = ucrt != nullptr ? GetProcAddress(ucrt, "_set_purecall_handler") : nullptr;
  const FARPROC invalid_parameter = ucrt != nullptr ? GetProcAddress(ucrt, "_set_invalid_parameter_handler") : nullptr;
  if (set_signal == nullptr || abort_behavior == nullptr || purecall == nullptr || invalid_parameter == nullptr) {
    SupportLog(
        "crash capture: the engine's C runtime (ucrtbase.dll) could not be had; its aborts, invalid parameters "
        "and pure calls end the process without a dump");
    return;
  }
  reinterpret_cast<SetSignalFunction>(reinterpret_cast<void (*)()>(set_signal))(SIGABRT, OnAbortSignal);
  reinterpret_cast<AbortBehavior>(reinterpret_cast<void (*)()>(abort_behavior))(0,
                                                                                _WRITE_ABORT_MSG | _CALL_REPORTFAULT);
  reinterpret_cast<_purecall_handler(__cdecl*)(_purecall_handler)>(reinterpret_cast<void (*)()>(purecall))(
      &OnPureVirtualCall);
  reinterpret_cast<_invalid_parameter_handler(__cdecl*)(_invalid_parameter_handler)>(
      reinterpret_cast<void (*)()>(invalid_parameter))(&OnInvalidParameter);
}

// Windows' own error reports hold the process's memory: the list of what no dump may hold is kept
// out of them where Windows lets a program choose (Windows 10 1703 on), looked up as it may be missing.
void ExcludeFromErrorReports(const void* room) {
  using ExcludeFunction = HRESULT(WINAPI*)(const void*, DWORD);
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  const FARPROC exclude = kernel32 != nullptr ? GetProcAddress(kernel32, "WerRegisterExcludedMemoryBlock") : nullptr;
  if (exclude == nullptr || FAILED(reinterpret_cast<ExcludeFunction>(reinterpret_cast<void (*)()>(exclude))(
                                room, static_cast<DWORD>(kSecretListBytes)))) {
    SupportLog("crash capture: Windows' own error reports could not be told to leave out what no dump may hold");
  }
}

}  // namespace

void InstallCrashHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  State();
  SetUnhandledExceptionFilter(OnUnhandledException);
  AddVectoredExceptionHandler(1, OnFirstChanceException);
  InstallRuntimeHandlers();
}

void InstallCrashCapture() {
  CrashCaptureState& state = State();
  if (state.request_event) return;
  state.request_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  state.done_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  state.first_frame_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  state.watcher_start_done.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state.request_event || !state.done_event || !state.first_frame_event || !state.watcher_start_done) {
    SupportLog("crash capture: not installed (its events could not be made); a crash ends the process without a dump");
    state.watcher_start_done.reset();
    InstallCrashHandlers();
    InstallUcrtHandlers(state);
    return;
  }
  // Found now: a crash looks nothing up (the loader's lock may be held, by the crashed thread too).
  if (const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    state.resume_process =
        reinterpret_cast<ResumeProcessFunction>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtResumeProcess")));
  }
  // What the watcher will share; without it, this process writes its own dumps.
  state.watch_request.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  state.watch_done.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  {
    const ExclusiveLockGuard lock = LockExclusive(state.secrets_lock);
    EnsureWatchBlock(state);
  }
  // A small stack: it is all the writer needs, and Wine puts the writer's whole stack in the dump.
  DWORD writer_id = 0;
  state.writer.reset(CreateThread(nullptr, kWriterStackBytes, DumpWriterThread, nullptr,
                                  STACK_SIZE_PARAM_IS_A_RESERVATION | CREATE_SUSPENDED, &writer_id));
  if (!state.writer) {
    // Without a writer a crash still ends the process, at once.
    SupportLog(
        "crash capture: not installed (the dump writer's thread could not be made); a crash ends the "
        "process without a dump");
    SetEvent(state.watcher_start_done.get());
  } else {
    // Its id known before it runs: a crash of its own is told apart from the first instant.
    state.writer_id.store(writer_id);
    ResumeThread(state.writer.get());
  }
  InstallCrashHandlers();
  InstallUcrtHandlers(state);
  if (!RegisterErrorReportingModule(state.claim, state.watch_block.load())) {
    SupportLog("crash capture: Windows Error Reporting could not be told of its module; a fast-fail leaves no dump");
  }
}

void LetCrashWatcherRun() {
  const CrashCaptureState& state = State();
  if (state.first_frame_event) SetEvent(state.first_frame_event.get());
}

bool CrashUnderWay() { return State().crash_under_way.load(); }

void LetCrashCaptureFinish() {
  const CrashCaptureState& state = State();
  // A crash on another thread is being handled: its own bound ends the process, with its code.
  if (CrashUnderWay()) {
    for (;;) Sleep(INFINITE);
  }
  // An end that came while the watcher was being started waits for it, so that the start is never
  // cut off half-way (the watcher is in its job either way).
  if (state.watcher_start_done) WaitForSingleObject(state.watcher_start_done.get(), kWatcherStartBoundMs);
}

void KeepOutOfCrashDumps(std::string_view secret) {
  CrashCaptureState& state = State();
  const ExclusiveLockGuard lock = LockExclusive(state.secrets_lock);
  CrashWatchBlock* const block = EnsureWatchBlock(state);
  if (block != nullptr) {
    state.secrets->Add(secret);
    if (!state.room_excluded && state.secrets->room() != nullptr) {
      state.room_excluded = true;
      ExcludeFromErrorReports(state.secrets->room());
    }
  } else if (secret.size() >= kShortestScrubbedPattern) {
    state.secret_not_listed = true;
  }
  // Once: without the list, what a dump must not hold is unknown, and none is kept.
  if (!state.secrets_loss_logged && (block == nullptr || block->secrets_lost != 0)) {
    state.secrets_loss_logged = true;
    SupportLog("crash capture: what no dump may hold could not be listed; no dump is kept from now on");
  }
}
