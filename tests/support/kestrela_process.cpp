/*
 * Starts programs for tests inside Windows job objects, so that whatever a program starts in turn
 * can be found and ended with it, and reads back the trace lines they write. A Process owns a
 * process handle and usually a job; moving passes both on, and destruction goes through Kill,
 * which ends the process first and then deals with what is left in the job. Start wraps StartOnce
 * with one retry for a single error code. Released jobs go to a list shared by the whole program,
 * guarded by a lock.
 */
#include "support/kestrela_process.h"

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cwctype>
#include <fstream>
#include <mutex>

#include "support/test_support.h"

namespace testing_support {

namespace {

volatile LONG g_start_retries = 0;

// How long a process's job may take to empty once the process has ended: what it started ends with
// it (Kestrela's crash watcher goes with its instance's last handle to the watcher's job).
constexpr DWORD kLeftBehindBoundMs = 10000;

// The jobs of released processes, held until this program ends, when they end what is left in them.
std::mutex g_released_jobs_lock;
// No code here closes these handles. Closing one early would end the processes still in its job,
// because of the limit set in MakeJob.
std::vector<HANDLE> g_released_jobs;

HANDLE MakeJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Once the last handle to the job closes, Windows ends every process still in it, even if this
  // program crashes before its own clean-up.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

DWORD ActiveProcesses(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof(accounting), nullptr)) {
    // A failed query counts as an empty job, so EndLeftBehind stops waiting instead of running to
    // its bound.
    return 0;
  }
  return accounting.ActiveProcesses;
}

// "kestrela_crash_watcher.exe (process 1234)" for each process in the job.
std::vector<std::string> ProcessesIn(HANDLE job) {
  std::vector<std::string> names;
  // Room for 65 ids: one inside the structure and 64 behind it. With more processes the query
  // fails with ERROR_MORE_DATA but still fills in the ids that fit, and those are listed.
  alignas(JOBOBJECT_BASIC_PROCESS_ID_LIST) unsigned char
      buffer[sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 64 * sizeof(ULONG_PTR)] = {};
  auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer);
  if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, sizeof(buffer), nullptr) &&
      GetLastError() != ERROR_MORE_DATA) {
    return names;
  }
  for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
    const auto id = static_cast<DWORD>(list->ProcessIdList[i]);
    std::string name = "a process";
    // The process may end between the query and this call; it is then listed as "a process" with
    // its id.
    if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id)) {
      wchar_t path[MAX_PATH];
      DWORD length = MAX_PATH;
      if (QueryFullProcessImageNameW(process, 0, path, &length)) {
        const std::wstring full(path, length);
        name = Utf8(full.substr(full.find_last_of(L"\\/") + 1));
      }
      CloseHandle(process);
    }
    names.push_back(name + " (process " + std::to_string(id) + ")");
  }
  return names;
}

}  // namespace

size_t StartRetries() { return static_cast<size_t>(g_start_retries); }

std::vector<RunningProcess> ProcessesNamed(const wchar_t* file_name) {
  std::vector<RunningProcess> running;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return running;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, file_name) == 0) {
      running.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
    }
  }
  CloseHandle(snapshot);
  return running;
}

std::wstring BinDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path, length);
  return directory.substr(0, directory.find_last_of(L"\\/"));
}

std::wstring BundleDirectory() {
  const std::wstring bin = BinDirectory();
  // Swaps the last folder: a program in C:\out\bin gives C:\out\bundle.
  return bin.substr(0, bin.find_last_of(L"\\/")) + L"\\bundle";
}

std::wstring TempFilePath(const wchar_t* prefix) {
  wchar_t folder[MAX_PATH];
  wchar_t path[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  GetTempFileNameW(folder, prefix, 0, path);  // creates it, empty
  return path;
}

namespace {

// Enough JSON for the trace's flat objects: string values with \" \\ and \u00XX escapes, numbers,
// and arrays kept raw.
TraceEvent ParseLine(const std::string& line) {
  // The line {"event":"frame","pid":12,"list":[1,2]} becomes event=frame, pid=12 and list=[1,2],
  // all as text. A line without an opening brace gives an empty event, and parsing stops quietly
  // at the first thing that is not a quoted key, the closing brace included.
  TraceEvent event;
  size_t i = line.find('{');
  if (i == std::string::npos) return event;
  ++i;
  auto read_string = [&line, &i]() {
    std::string text;
    ++i;  // opening quote
    while (i < line.size() && line[i] != '"') {
      if (line[i] == '\\' && i + 1 < line.size()) {
        ++i;
        if (line[i] == 'u' && i + 4 < line.size()) {
          text += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
          i += 4;
        } else {
          text += line[i];
        }
      } else {
        text += line[i];
      }
      ++i;
    }
    ++i;  // closing quote
    return text;
  };
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ',' || line[i] == ' ')) ++i;
    if (i >= line.size() || line[i] != '"') break;
    const std::string key = read_string();
    if (i >= line.size() || line[i] != ':') break;
    ++i;
    if (i < line.size() && line[i] == '"') {
      event[key] = read_string();
    } else {
      // An array runs through its closing bracket, so the commas inside don't split it; other bare
      // values stop before the next comma or brace.
      const size_t end = line[i] == '[' ? line.find(']', i) + 1 : line.find_first_of(",}", i);
      event[key] = line.substr(i, end - i);
      i = end;
    }
  }
  return event;
}

}  // namespace

std::vector<TraceEvent> ReadTrace(const std::wstring& path) {
  std::vector<TraceEvent> events;
  const std::string content = ReadFileBytes(path);
  size_t start = 0;
  // Text after the last newline is left out: a process may still be writing that line, and a later
  // read will find it whole.
  for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    events.push_back(ParseLine(content.substr(start, end - start)));
  }
  return events;
}

std::vector<TraceEvent> EventsNamed(const std::vector<TraceEvent>& events, const std::string& name) {
  std::vector<TraceEvent> named;
  for (const TraceEvent& event : events) {
    auto kind = event.find("event");
    if (kind != event.end() && kind->second == name) named.push_back(event);
  }
  return named;
}

bool WaitUntil(const std::function<bool()>& predicate, DWORD timeout_ms) {
  // The predicate is tried before the clock is looked at, so a timeout of 0 still gives one try,
  // and a deadline that passes during the sleep is followed by a last try.
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    if (predicate()) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(20);
  }
}

Process::Process(Process&& other) noexcept
    : process_(other.process_),
      job_(other.job_),
      id_(other.id_),
      start_error_(other.start_error_),
      retried_(other.retried_) {
  // With both handles null, the destructor of the moved-from object has nothing to end or close.
  other.process_ = nullptr;
  other.job_ = nullptr;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended before its handles are overwritten, so an assignment can
    // block while that process and its job wind down.
    Kill();
    process_ = other.process_;
    job_ = other.job_;
    id_ = other.id_;
    start_error_ = other.start_error_;
    retried_ = other.retried_;
    other.process_ = nullptr;
    other.job_ = nullptr;
  }
  return *this;
}

Process::~Process() { Kill(); }

Process Process::Start(const std::wstring& program, const std::wstring& arguments,
                       const std::vector<std::pair<std::wstring, std::wstring>>& environment,
                       const std::wstring& error_path) {
  Process process = StartOnce(program, arguments, environment, error_path);
  if (process.start_error_ != ERROR_INTERNAL_ERROR) return process;
  // Under Wine, CreateProcessW says ERROR_INTERNAL_ERROR when the new process ended before its
  // start-up was done: before any of the program's code ran (see the README's soak section). Such
  // a start is made once more, and said.
  std::fprintf(stderr,
               "kestrela_process: CreateProcessW refused to start %s with error %lu (Wine: the new process "
               "ended before its start-up was done); starting it once more\n",
               Utf8(program).c_str(), process.start_error_);
  std::fflush(stderr);
  InterlockedIncrement(&g_start_retries);
  // The assignment also closes the refused attempt's empty job.
  process = StartOnce(program, arguments, environment, error_path);
  // Set after the assignment, which overwrites this field with the new attempt's value.
  process.retried_ = true;
  return process;
}

Process Process::StartOnce(const std::wstring& program, const std::wstring& arguments,
                           const std::vector<std::pair<std::wstring, std::wstring>>& environment,
                           const std::wstring& error_path) {
  // This process's environment with the given entries replaced or added.
  std::map<std::wstring, std::wstring> variables;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of zero-ended strings closed by an empty one.
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring text(entry);
      // The search skips the first character because Windows keeps entries such as =C:=C:\work,
      // whose name itself begins with an equals sign; this one splits into =C: and C:\work.
      const size_t equals = text.find(L'=', 1);
      if (equals != std::wstring::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : environment) {
    for (auto it = variables.begin(); it != variables.end();) {
      // Windows ignores case in variable names but the map does not: without this, setting PATH
      // beside an inherited Path would leave both in the block.
      it = _wcsicmp(it->first.c_str(), name.c_str()) == 0 ? variables.erase(it) : std::next(it);
    }
    variables[name] = value;
  }
  std::wstring block;
  for (const auto& [name, value] : variables) block += name + L"=" + value + L'\0';
  block += L'\0';

  // The program path is quoted here, but the arguments are passed on as given, so callers quote
  // those that contain spaces.
  std::wstring command_line = L"\"" + program + L"\"";
  if (!arguments.empty()) command_line += L" " + arguments;
  const std::wstring directory = program.substr(0, program.find_last_of(L"\\/"));

  // No standard handle of this program's: the error file only, when asked for, and it alone is
  // inherited.
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  HANDLE error_file = INVALID_HANDLE_VALUE;
  if (!error_path.empty()) {
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    // Append access with OPEN_ALWAYS keeps what the file already holds, so a second attempt writes
    // after the first one's output.
    error_file = CreateFileW(error_path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (error_file == INVALID_HANDLE_VALUE) return Process();
    startup.StartupInfo.hStdError = error_file;
  }
  Process process;
  process.job_ = MakeJob();
  if (process.job_ == nullptr) {
    if (error_file != INVALID_HANDLE_VALUE) CloseHandle(error_file);
    process.start_error_ = GetLastError();
    return process;
  }
  // Made inside its job: there is no instant at which it, or anything it starts, is outside it.
  HANDLE jobs[] = {process.job_};
  HANDLE inherited[] = {error_file};
  const bool inherit = error_file != INVALID_HANDLE_VALUE;
  SIZE_T attribute_bytes = 0;
  // This first call is expected to fail; it only reports how many bytes a list of two attributes
  // needs.
  InitializeProcThreadAttributeList(nullptr, 2, 0, &attribute_bytes);
  std::vector<unsigned char> attribute_storage(attribute_bytes);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
  BOOL started =
      InitializeProcThreadAttributeList(attributes, 2, 0, &attribute_bytes) &&
      UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs, sizeof(jobs), nullptr, nullptr) &&
      (!inherit || UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                             sizeof(inherited), nullptr, nullptr));
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  if (started) {
    // The command line must be a writable buffer, as CreateProcessW may change it in place.
    // Inheritance is switched on only with an error file, and the handle list then limits it to
    // that one handle.
    started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, inherit ? TRUE : FALSE,
                             CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, block.data(), directory.c_str(),
                             &startup.StartupInfo, &info);
  }
  // Read before the clean-up calls below, which could overwrite the last error.
  const DWORD start_error = started ? ERROR_SUCCESS : GetLastError();
  DeleteProcThreadAttributeList(attributes);
  // The child has its own inherited copy by now, so this one can go whether or not the start
  // succeeded.
  if (error_file != INVALID_HANDLE_VALUE) CloseHandle(error_file);
  process.start_error_ = start_error;
  if (started) {
    CloseHandle(info.hThread);
    process.process_ = info.hProcess;
    process.id_ = info.dwProcessId;
  }
  return process;
}

Process Process::Adopt(HANDLE process) {
  Process adopted;
  adopted.process_ = process;
  // An adopted process has no job, so Kill ends the process itself but can't see anything it
  // started. The handle now belongs to this object.
  adopted.id_ = process != nullptr ? GetProcessId(process) : 0;
  return adopted;
}

HANDLE Process::Release() {
  HANDLE process = process_;
  process_ = nullptr;
  // The caller takes over the process handle, but the job can't simply be closed: that would kill
  // the process just released.
  if (job_ != nullptr) {
    const std::lock_guard<std::mutex> lock(g_released_jobs_lock);
    g_released_jobs.push_back(job_);
    job_ = nullptr;
  }
  return process;
}

std::optional<DWORD> Process::Wait(DWORD timeout_ms) {
  // No value means either that there is no process or that it is still running when the time is
  // up; a timeout of 0 makes this a plain poll.
  if (process_ == nullptr || WaitForSingleObject(process_, timeout_ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return code;
}

void Process::Kill() {
  if (process_ != nullptr) {
    // A process that has already ended is not terminated. Otherwise TerminateProcess only begins
    // the end, hence the wait after it.
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
      TerminateProcess(process_, 99);
      WaitForSingleObject(process_, 10000);
    }
    CloseHandle(process_);
    process_ = nullptr;
  }
  // Runs even without a process handle, since a refused start still owns a job. Both handles are
  // null afterwards, so a second Kill does nothing.
  EndLeftBehind();
}

void Process::EndLeftBehind() {
  if (job_ == nullptr) return;
  // What the process started gets up to 10 seconds to end by itself; anything still there is
  // reported by name as a test failure before it is terminated.
  if (!WaitUntil([this] { return ActiveProcesses(job_) == 0; }, kLeftBehindBoundMs)) {
    for (const std::string& left : ProcessesIn(job_)) {
      std::fprintf(stderr, "kestrela_process: left running by process %lu after it ended: %s\n", id_, left.c_str());
      std::fflush(stderr);
      ADD_FAILURE() << "left running by process " << id_ << " after it ended: " << left;
    }
    TerminateJobObject(job_, 99);
  }
  CloseHandle(job_);
  job_ = nullptr;
}

std::optional<ULONGLONG> Process::LifetimeMs() const {
  FILETIME created, exited, kernel, user;
  // The exit time has no meaning until the process has ended, so a running one gives no value.
  if (process_ == nullptr || WaitForSingleObject(process_, 0) != WAIT_OBJECT_0 ||
      !GetProcessTimes(process_, &created, &exited, &kernel, &user)) {
    return std::nullopt;
  }
  const auto ticks = [](const FILETIME& time) {
    // The cast comes before the shift: shifting the 32-bit half by 32 would be undefined.
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  // A difference of 25,000,000 units is 2500 ms; the remainder is dropped.
  return (ticks(exited) - ticks(created)) / 10000;  // 100 ns units
}

}  // namespace testing_support
