#include "diagnostics/support_log.h"

#include <windows.h>

#include <algorithm>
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

// What the writer thread and the loggers share.
struct SupportLogState {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE wake = CONDITION_VARIABLE_INIT;
  std::deque<QueuedLine> queue;
  size_t dropped = 0;
  bool stopping = false;
  HANDLE thread = nullptr;
  // Lines queued and not yet written (or given up on), read without the lock by the crash path.
  volatile LONG pending = 0;
  // The log's path for the crash path, which must not allocate: set once by the writer.
  wchar_t crash_path[MAX_PATH + 32] = {};
  volatile LONG crash_path_ready = 0;
};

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
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool whole = WriteFile(file, bytes, static_cast<DWORD>(size), &written, nullptr) && written == size;
  CloseHandle(file);
  return whole;
}

// Holds the log's named mutex when it could be had within the bound.
class LogMutexScope {
 public:
  explicit LogMutexScope(DWORD bound_ms = kLogMutexBoundMs) : mutex_(CreateMutexW(nullptr, FALSE, kLogMutexName)) {
    if (!mutex_) return;
    const DWORD result = WaitForSingleObject(mutex_.get(), bound_ms);
    // An abandoned mutex is ours now: its last holder ended (crashed) while writing.
    held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
  }
  ~LogMutexScope() {
    if (held_) ReleaseMutex(mutex_.get());
  }
  LogMutexScope(const LogMutexScope&) = delete;
  LogMutexScope& operator=(const LogMutexScope&) = delete;
  bool held() const { return held_; }

 private:
  UniqueHandle mutex_;
  bool held_ = false;
};

// Appends the bytes to kestrela.log, rotating first when it is full. False when they could not be
// written (no folder, the folder cannot be written, the file is held by another program).
bool Append(const std::wstring& folder, const char* bytes, size_t size, DWORD bound_ms = kLogMutexBoundMs) {
  if (folder.empty()) return false;
  const LogMutexScope mutex(bound_ms);
  if (!mutex.held()) return false;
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

DWORD WINAPI LogWriterThread(void*) {
  SupportLogState& state = State();
  const std::wstring folder = KestrelaUserFolder(L"Logs");
  const std::wstring path = LogPath(folder, 0);
  if (!folder.empty() && path.size() < ARRAYSIZE(state.crash_path)) {
    path.copy(state.crash_path, path.size());
    InterlockedExchange(&state.crash_path_ready, 1);
  }
  AcquireSRWLockExclusive(&state.lock);
  for (;;) {
    while (state.queue.empty() && !state.stopping) SleepConditionVariableSRW(&state.wake, &state.lock, INFINITE, 0);
    if (state.queue.empty()) break;
    std::deque<QueuedLine> lines;
    lines.swap(state.queue);
    const size_t dropped = std::exchange(state.dropped, 0);
    ReleaseSRWLockExclusive(&state.lock);

    const std::string batch = FormatLines(lines, dropped);
    Append(folder, batch.data(), batch.size());  // a failed write is dropped: the program carries on
    InterlockedExchangeAdd(&state.pending, -static_cast<LONG>(lines.size()));

    AcquireSRWLockExclusive(&state.lock);
  }
  ReleaseSRWLockExclusive(&state.lock);
  return 0;
}

}  // namespace

void StartSupportLog() {
  SupportLogState& state = State();
  if (state.thread != nullptr) return;
  state.thread = CreateThread(nullptr, 0, LogWriterThread, nullptr, 0, nullptr);
}

void SupportLog(const std::string& text) {
  SupportLogState& state = State();
  QueuedLine line{{}, text};
  GetSystemTimeAsFileTime(&line.time);
  AcquireSRWLockExclusive(&state.lock);
  if (state.queue.size() >= kMaxQueuedLines || state.stopping) {
    ++state.dropped;
  } else {
    state.queue.push_back(std::move(line));
    InterlockedIncrement(&state.pending);
  }
  ReleaseSRWLockExclusive(&state.lock);
  WakeConditionVariable(&state.wake);
}

void LetSupportLogDrain() {
  SupportLogState& state = State();
  // The writer may be stuck (the crash may have come while it held the lock): wait a little only.
  if (state.thread == nullptr) return;
  WakeConditionVariable(&state.wake);
  const ULONGLONG deadline = GetTickCount64() + kDrainBoundMs;
  while (InterlockedCompareExchange(&state.pending, 0, 0) > 0 && GetTickCount64() < deadline) Sleep(10);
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
  // A crash before the writer found the folder writes no line.
  if (InterlockedCompareExchange(&state.crash_path_ready, 0, 0) == 0) return;

  char line[512];
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const int prefix = FormatPrefix(line, sizeof(line), now);
  if (prefix < 0) return;
  const int rest = std::snprintf(line + prefix, sizeof(line) - static_cast<size_t>(prefix), "%s\r\n", text);
  if (rest < 0) return;
  const size_t length = std::min(static_cast<size_t>(prefix) + static_cast<size_t>(rest), sizeof(line) - 1);
  const LogMutexScope mutex;
  if (mutex.held()) AppendToFile(state.crash_path, line, length);
}

void StopSupportLog() {
  SupportLogState& state = State();
  if (state.thread == nullptr) return;
  AcquireSRWLockExclusive(&state.lock);
  state.stopping = true;
  ReleaseSRWLockExclusive(&state.lock);
  WakeConditionVariable(&state.wake);
  WaitForSingleObject(state.thread, kDrainBoundMs);
}

int SupportLogExit(int exit_code) {
  SupportLog("exit: code " + std::to_string(exit_code));
  StopSupportLog();
  return exit_code;
}

int SupportLogExitDirectly(int exit_code) {
  SupportLogState& state = State();
  if (state.thread != nullptr) return SupportLogExit(exit_code);
  SupportLog("exit: code " + std::to_string(exit_code));
  AcquireSRWLockExclusive(&state.lock);
  std::deque<QueuedLine> lines;
  lines.swap(state.queue);
  const size_t dropped = std::exchange(state.dropped, 0);
  state.stopping = true;
  ReleaseSRWLockExclusive(&state.lock);
  const std::string batch = FormatLines(lines, dropped);
  // Only now, the hand-off done: the folder from what the system records for this process's user,
  // never from anything another program could have made under a name of the session.
  Append(KestrelaUserFolderFromProfile(L"Logs"), batch.data(), batch.size(), kDirectSupportLogBoundMs);
  InterlockedExchangeAdd(&state.pending, -static_cast<LONG>(lines.size()));
  return exit_code;
}
