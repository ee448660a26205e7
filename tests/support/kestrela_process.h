// Starting real kestrela.exe processes and reading what the stand-ins traced.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// The folder of this test program (the build's bin folder) and the bundle beside it.
std::wstring BinDirectory();
std::wstring BundleDirectory();

// A fresh, empty file under the temporary folder.
std::wstring TempFilePath(const wchar_t* prefix);

// One line of the trace: the keys of the JSON object and their values (strings unquoted; arrays
// kept as written).
using TraceEvent = std::map<std::string, std::string>;

std::vector<TraceEvent> ReadTrace(const std::wstring& path);

// The events of one kind, in order.
std::vector<TraceEvent> EventsNamed(const std::vector<TraceEvent>& events, const std::string& name);

// Polls until the predicate holds or the time is up; true when it held.
bool WaitUntil(const std::function<bool()>& predicate, DWORD timeout_ms);

// A started process, killed when the object goes if it still runs. It is started inside a job of its
// own, with every process it starts in turn (Kestrela's crash watcher): once it has ended, whatever
// is left in the job is a failure of the running test that names it, and is ended; and when this
// program ends, however it ends, the job ends them all, so nothing started here outlives the test.
// Nothing it starts gets this program's standard handles (the runner's output pipe, which it reads
// to its end), only the error file asked for.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // program is a full path; arguments the command-line tail, quoted as needed; environment
  // entries are added to (or replace those of) this process's own. Standard error is appended to
  // the file error_path names, when given. A start that CreateProcessW refuses with
  // ERROR_INTERNAL_ERROR (under Wine, a new process that ended before its start-up was done) is
  // made once more, with a line to standard error, and counted (StartRetries).
  static Process Start(const std::wstring& program, const std::wstring& arguments,
                       const std::vector<std::pair<std::wstring, std::wstring>>& environment = {},
                       const std::wstring& error_path = {});

  // Takes over a process handle obtained elsewhere (ShellExecuteExW, say); null gives a process
  // that never started.
  static Process Adopt(HANDLE process);

  bool started() const { return process_ != nullptr; }
  // Why CreateProcessW failed, when it did (ERROR_SUCCESS otherwise).
  DWORD start_error() const { return start_error_; }
  DWORD id() const { return id_; }
  // Whether the first try was refused with ERROR_INTERNAL_ERROR and this is the second.
  bool retried() const { return retried_; }

  // Hands the process handle over to the caller, who closes it; the object no longer owns it. The
  // process stays in its job, so it still ends with this program at the latest.
  HANDLE Release();

  // The exit code once the process has ended within the time, otherwise no value.
  std::optional<DWORD> Wait(DWORD timeout_ms);
  // Kills the process if it still runs, then fails the running test for each process it left
  // behind (named, with its id) and ends them.
  void Kill();
  // From the process's creation to its exit, as the system recorded them; no value while it runs.
  std::optional<ULONGLONG> LifetimeMs() const;

 private:
  static Process StartOnce(const std::wstring& program, const std::wstring& arguments,
                           const std::vector<std::pair<std::wstring, std::wstring>>& environment,
                           const std::wstring& error_path);

  void EndLeftBehind();

  HANDLE process_ = nullptr;
  HANDLE job_ = nullptr;
  DWORD id_ = 0;
  DWORD start_error_ = ERROR_SUCCESS;
  bool retried_ = false;
};

// A process running now, as the system's snapshot lists it.
struct RunningProcess {
  DWORD id;
  DWORD parent;
  std::wstring file_name;
};

// The processes of that program file name (kestrela_crash_watcher.exe, say) running now.
std::vector<RunningProcess> ProcessesNamed(const wchar_t* file_name);

// How many starts, in this process so far, were refused once and made again.
size_t StartRetries();

}  // namespace testing_support
