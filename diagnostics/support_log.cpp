#include "diagnostics/support_log.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>

#include "diagnostics/user_folders.h"
#include "diagnostics/win32_handles.h"

namespace {

constexpr size_t kMaxQueuedLines = 256;
constexpr DWORD kDrainBoundMs = 1000;
// Several Kestrela processes may write at once (a later start beside the instance): appending and
// rotating take this, for a short while at most.
constexpr wchar_t kLogMutexName[] = L"Local\\KestrelaSupportLog";
constexpr DWORD kLogMutexBoundMs = 500;

struct QueuedLine {
  FILETIME time;
  std::string text;
};

// Who writes the queued lines to the file.
enum class LogWriter {
  kNotStarted,  // nobody yet: the lines wait for the writer thread, or for the end to write them
  kThread,      // the writer thread
  kDirect,      // the writer thread could not be made: each caller writes its line at once
};

// What the writer thread and the loggers share, and which thread writes each part.
struct SupportLogState {
  // Guards queue, dropped and stopping; `wake` tells the writer thread of a new line or of the end.
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE wake = CONDITION_VARIABLE_INIT;
  // Under the lock. Any logging thread adds; the writer thread, or a direct writer, takes.
  std::deque<QueuedLine> queue;
  // Under the lock. Any logging thread counts what it drops; whoever takes the queue takes the count.
  size_t dropped = 0;
  // Under the lock. Set by the end (StopSupportLog): later lines are dropped.
  bool stopping = false;
  // Written by StartSupportLog alone, before it sets `writer`; read only after `writer` says so.
  UniqueHandle thread;
  std::wstring direct_folder;
  // Set once, by StartSupportLog; read by every thread, the crash path included.
  std::atomic<LogWriter> writer{LogWriter::kNotStarted};
  // Lines queued and not yet written (or given up on): loggers add, whoever writes takes off. Read
  // by the crash path.
  std::atomic<long> pending{0};
  // The log's path for the crash path, which must not allocate: written once, by the writer thread
  // (or by StartSupportLog when lines are written directly), before crash_path_ready is set.
  wchar_t crash_path[MAX_PATH + 32] = {};
  std::atomic<bool> crash_path_ready{false};
};

// The crash path reads these without locking or allocating.
static_assert(std::atomic<LogWriter>::is_always_lock_free && std::atomic<long>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

// Never destroyed: the writer may still be at work while the process's exit runs destructors.
SupportLogState& State() {
  static SupportLogState* const state = new SupportLogState;
  return *state;
}

// "2026-12-15T21:33:26.123Z [1234] " in front of each line: the time and the id of the process the
// line is about.
int FormatPrefix(char* buffer, size_t size, const FILETIME& time, DWORD process_id = GetCurrentProcessId()) {
  SYSTEMTIME utc{};
  FileTimeToSystemTime(&time, &utc);
  return std::snprintf(buffer, size, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ [%lu] ", utc.wYear, utc.wMonth, utc.wDay,
                       utc.wHour, utc.wMinute, utc.wSecond, utc.wMilliseconds, process_id);
}

std::wstring LogPath(const std::wstring& folder, int generation) {
  if (generation == 0) return folder + L"\\kestrela.log";
  return folder + L"\\kestrela." + std::to_wstring(generation) + L".log";
}

// Once the log is full it becomes kestrela.1.log, the older ones move one up and the oldest goes.
void RotateIfFull(const std::wstring& folder) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(LogPath(folder, 0).c_str(), GetFileExInfoStandard, &data)) return;
  const std::uintmax_t size = (std::uintmax_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  if (size < kMaxSupportLogBytes) return;
  DeleteFileW(LogPath(folder, kKeptSupportLogFiles).c_str());
  for (int generation = kKeptSupportLogFiles - 1; generation >= 0; --generation) {
    MoveFileExW(LogPath(folder, generation).c_str(), LogPath(folder, generation + 1).c_str(), 0);
  }
}

bool AppendToFile(const wchar_t* path, const char* bytes, size_t size) {
  const UniqueFile file(CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  DWORD written = 0;
  return WriteFile(file.get(), bytes, static_cast<DWORD>(size), &written, nullptr) && written == size;
}

// The log's named mutex, created or opened; WaitForMutex on it holds it within a bound. An abandoned
// one is held too: its last holder ended (crashed) while writing.
UniqueHandle LogMutex() { return UniqueHandle(CreateMutexW(nullptr, FALSE, kLogMutexName)); }

// Appends the bytes to kestrela.log, rotating first when it is full. False when they could not be
// written (no folder, the folder cannot be written, the file is held by another program).
bool Append(const std::wstring& folder, const char* bytes, size_t size, DWORD bound_ms = kLogMutexBoundMs) {
  if (folder.empty()) return false;
  const UniqueHandle mutex = LogMutex();
  const MutexGuard held = WaitForMutex(mutex.get(), bound_ms);
  if (!held.held()) return false;
  RotateIfFull(folder);
  return AppendToFile(LogPath(folder, 0).c_str(), bytes, size);
}

std::string FormatLines(const std::deque<QueuedLine>& lines, size_t dropped) {
  std::string batch;
  char prefix[64];
  for (const QueuedLine& line : lines) {
    const int length = FormatPrefix(prefix, sizeof(prefix), line.time);
    if (length > 0) batch.append(prefix, static_cast<size_t>(length));
    batch += line.text;
    batch += "\r\n";
  }
  if (dropped > 0) batch += std::to_string(dropped) + " log lines dropped (the log could not keep up)\r\n";
  return batch;
}

// For the crash path, which must not allocate.
void KeepCrashPath(SupportLogState& state, const std::wstring& folder) {
  const std::wstring path = LogPath(folder, 0);
  if (folder.empty() || path.size() >= ARRAYSIZE(state.crash_path)) return;
  path.copy(state.crash_path, path.size());
  state.crash_path_ready.store(true);
}

// Takes what is queued and writes it at once on the calling thread, waiting kDirectSupportLogBoundMs
// at most for the log. With `stop`, no line is queued after these.
void WriteQueuedNow(SupportLogState& state, const std::wstring& folder, bool stop) {
  std::deque<QueuedLine> lines;
  size_t dropped = 0;
  {
    const ExclusiveLockGuard guard = LockExclusive(state.lock);
    lines.swap(state.queue);
    dropped = std::exchange(state.dropped, 0);
    if (stop) state.stopping = true;
  }
  if (lines.empty() && dropped == 0) return;
  const std::string batch = FormatLines(lines, dropped);
  Append(folder, batch.data(), batch.size(), kDirectSupportLogBoundMs);
  state.pending -= static_cast<long>(lines.size());
}

DWORD WINAPI LogWriterThread(void*) {
  SupportLogState& state = State();
  const std::wstring folder = KestrelaUserFolder(L"Logs");
  KeepCrashPath(state, folder);
  for (;;) {
    std::deque<QueuedLine> lines;
    size_t dropped = 0;
    {
      ExclusiveLockGuard guard = LockExclusive(state.lock);
      while (state.queue.empty() && !state.stopping) guard.Wait(state.wake);
      if (state.queue.empty()) break;
      lines.swap(state.queue);
      dropped = std::exchange(state.dropped, 0);
    }
    const std::string batch = FormatLines(lines, dropped);
    Append(folder, batch.data(), batch.size());  // a failed write is dropped: the program carries on
    state.pending -= static_cast<long>(lines.size());
  }
  return 0;
}

}  // namespace

void StartSupportLog() {
  SupportLogState& state = State();
  if (state.writer.load() != LogWriter::kNotStarted) return;
  // The folder is found by the thread: nothing here waits for the shell or the disk.
  state.thread.reset(CreateThread(nullptr, 0, LogWriterThread, nullptr, 0, nullptr));
  if (state.thread) {
    state.writer.store(LogWriter::kThread);
    return;
  }
  // Without the thread the lines are written as they come, on their callers' threads; found as a
  // later start finds the log, which works whatever this start has loaded so far.
  const DWORD error = GetLastError();
  state.direct_folder = KestrelaUserFolder(L"Logs");
  KeepCrashPath(state, state.direct_folder);
  state.writer.store(LogWriter::kDirect);
  SupportLog("support log: no writer thread (error " + std::to_string(error) +
             "); each line is written as it is logged");
}

void SupportLog(const std::string& text) {
  SupportLogState& state = State();
  QueuedLine line{{}, text};
  GetSystemTimeAsFileTime(&line.time);
  bool queued = false;
  {
    const ExclusiveLockGuard guard = LockExclusive(state.lock);
    queued = state.queue.size() < kMaxQueuedLines && !state.stopping;
    if (queued) {
      state.queue.push_back(std::move(line));
      ++state.pending;
    } else {
      ++state.dropped;
    }
  }
  if (state.writer.load() != LogWriter::kDirect) {
    WakeConditionVariable(&state.wake);
  } else if (queued) {
    WriteQueuedNow(state, state.direct_folder, false);
  }
}

void LetSupportLogDrain() {
  SupportLogState& state = State();
  // The writer may be stuck (the crash may have come while it held the lock): wait a little only.
  if (state.writer.load() != LogWriter::kThread) return;
  WakeConditionVariable(&state.wake);
  const ULONGLONG deadline = GetTickCount64() + kDrainBoundMs;
  while (state.pending.load() > 0 && GetTickCount64() < deadline) Sleep(10);
}

void SupportLogAndFlush(const std::string& text) {
  SupportLogState& state = State();
  SupportLog(text);
  switch (state.writer.load()) {
    case LogWriter::kThread:
      LetSupportLogDrain();
      break;
    case LogWriter::kDirect:
      break;  // written as it was logged
    case LogWriter::kNotStarted:
      WriteQueuedNow(state, KestrelaUserFolder(L"Logs"), false);
      break;
  }
  // Written is not yet kept: the end of the session may come before the system writes it out.
  const std::wstring folder = KestrelaUserFolder(L"Logs");
  if (folder.empty()) return;
  const UniqueHandle mutex = LogMutex();
  const MutexGuard held = WaitForMutex(mutex.get(), kLogMutexBoundMs);
  if (!held.held()) return;
  const UniqueFile file(CreateFileW(LogPath(folder, 0).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file) FlushFileBuffers(file.get());
}

void SupportLogLineOf(unsigned long process_id, const char* text) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  char prefix[64];
  const int length = FormatPrefix(prefix, sizeof(prefix), now, process_id);
  if (length < 0) return;
  const std::string line = std::string(prefix, static_cast<size_t>(length)) + text + "\r\n";
  Append(KestrelaUserFolder(L"Logs"), line.data(), line.size());
}

void SupportLogFromCrash(const char* text) {
  SupportLogState& state = State();
  LetSupportLogDrain();
  // A crash before the log's folder was found writes no line.
  if (!state.crash_path_ready.load()) return;

  char line[512];
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const int prefix = FormatPrefix(line, sizeof(line), now);
  if (prefix < 0) return;
  const int rest = std::snprintf(line + prefix, sizeof(line) - static_cast<size_t>(prefix), "%s\r\n", text);
  if (rest < 0) return;
  const size_t length = std::min(static_cast<size_t>(prefix) + static_cast<size_t>(rest), sizeof(line) - 1);
  const UniqueHandle mutex = LogMutex();
  const MutexGuard held = WaitForMutex(mutex.get(), kLogMutexBoundMs);
  if (held.held()) AppendToFile(state.crash_path, line, length);
}

void StopSupportLog() {
  SupportLogState& state = State();
  switch (state.writer.load()) {
    case LogWriter::kThread: {
      {
        const ExclusiveLockGuard guard = LockExclusive(state.lock);
        state.stopping = true;
      }
      WakeConditionVariable(&state.wake);
      WaitForSingleObject(state.thread.get(), kDrainBoundMs);
      return;
    }
    case LogWriter::kDirect:
      WriteQueuedNow(state, state.direct_folder, true);
      return;
    case LogWriter::kNotStarted:
      // An end before the writer was started (a later start, or an instance that ends early): its
      // lines are written now. Only now, the hand-off done: the folder from what the system records
      // for this process's user, never from anything another program could have made under a name
      // of the session.
      WriteQueuedNow(state, KestrelaUserFolder(L"Logs"), true);
      return;
  }
}

int SupportLogExit(int exit_code) {
  SupportLog("exit: code " + std::to_string(exit_code));
  StopSupportLog();
  return exit_code;
}
