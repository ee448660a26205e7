#include "soak/driver.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "host/instance_handoff.h"
#include "support/kestrela_process.h"
#include "window/window_names.h"

namespace soak {

namespace {

using testing_support::Process;
using testing_support::TraceEvent;

// A WM_COPYDATA tag other than the hand-off's.
constexpr ULONG_PTR kOtherTag = 2;
constexpr UINT kSendTimeoutMs = 10000;
constexpr DWORD kMonitorIntervalMs = 20;
// The trace has to stay quiet this long before things count as settled: a push the relay has
// queued is still on its way.
constexpr ULONGLONG kQuietMs = 300;
// How long a check point gives the foreground to follow a window that was brought forward.
constexpr DWORD kForegroundLagMs = 3000;

// Looking for a shorter failing prefix stops after this long (a replay that does not settle takes a
// minute).
constexpr ULONGLONG kShrinkBudgetMs = 150000;

bool IsKestrelaWindow(HWND window) {
  wchar_t text[64] = {};
  if (GetClassNameW(window, text, 64) == 0 || wcscmp(text, kWindowClassName) != 0) return false;
  GetWindowTextW(window, text, 64);
  return wcscmp(text, kWindowTitle) == 0;
}

struct OwnedWindow {
  HWND window;
  DWORD pid;
};

std::vector<OwnedWindow> KestrelaWindows() {
  std::vector<OwnedWindow> windows;
  EnumWindows(
      [](HWND window, LPARAM found) -> BOOL {
        if (IsKestrelaWindow(window)) {
          DWORD pid = 0;
          GetWindowThreadProcessId(window, &pid);
          reinterpret_cast<std::vector<OwnedWindow>*>(found)->push_back({window, pid});
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&windows));
  return windows;
}

// Another program's window titled "Kestrela", of a class of its own, on a thread of its own that
// answers its messages as any live program does. Every record it gets is reported.
class ForeignWindow {
 public:
  explicit ForeignWindow(std::function<void(const std::string&)> on_record) : on_record_(std::move(on_record)) {
    ready_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    thread_ = std::thread([this] { Loop(); });
    WaitForSingleObject(ready_, INFINITE);
  }
  ~ForeignWindow() {
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
    CloseHandle(ready_);
  }
  ForeignWindow(const ForeignWindow&) = delete;
  ForeignWindow& operator=(const ForeignWindow&) = delete;

  void Make() { Ask(kMake); }
  void Remove() { Ask(kRemove); }

 private:
  static constexpr UINT kMake = WM_APP + 1;
  static constexpr UINT kRemove = WM_APP + 2;
  static constexpr wchar_t kClass[] = L"KestrelaSoakForeignWindow";

  void Ask(UINT request) {
    PostThreadMessageW(thread_id_, request, 0, 0);
    WaitForSingleObject(ready_, 10000);
  }

  void Loop() {
    thread_id_ = GetCurrentThreadId();
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = Procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kClass;
    RegisterClassW(&window_class);  // fails harmlessly when a previous run registered it
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before anyone posts to it
    SetEvent(ready_);
    HWND window = nullptr;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      if (message.hwnd == nullptr && message.message == kMake) {
        if (window == nullptr) {
          window = CreateWindowExW(0, kClass, kWindowTitle, WS_OVERLAPPEDWINDOW, 200, 200, 480, 320, nullptr, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
          SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
          ShowWindow(window, SW_SHOW);
        }
        SetEvent(ready_);
      } else if (message.hwnd == nullptr && message.message == kRemove) {
        if (window != nullptr) DestroyWindow(window);
        window = nullptr;
        SetEvent(ready_);
      } else {
        DispatchMessageW(&message);
      }
    }
    if (window != nullptr) DestroyWindow(window);
  }

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_COPYDATA) {
      auto* self = reinterpret_cast<ForeignWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
      const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      if (self != nullptr && record != nullptr) {
        self->on_record_("another program's window titled \"Kestrela\" received a record (tag " +
                         std::to_string(record->dwData) + ", " + std::to_string(record->cbData) + " bytes)");
      }
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  std::function<void(const std::string&)> on_record_;
  HANDLE ready_ = nullptr;
  DWORD thread_id_ = 0;
  std::thread thread_;
};

class Run {
 public:
  Run(const Schedule& schedule, size_t count) : count_(std::min(count, schedule.operations.size())) {
    log_.schedule = schedule;
    log_.schedule.operations.resize(count_);
    if (count_ > 0) log_.schedule.operations.back().settle = true;
    trace_path_ = testing_support::TempFilePath(L"ksk");
  }

  ~Run() {
    if (!keep_trace_) DeleteFileW(trace_path_.c_str());
  }

  Outcome Go() {
    begin_ = GetTickCount64();
    foreign_ = std::make_unique<ForeignWindow>([this](const std::string& what) { Report(what); });
    monitor_ = std::thread([this] { Monitor(); });
    Outcome outcome;
    for (size_t index = 0; index < count_; ++index) {
      Perform(index);
      if (!log_.schedule.operations[index].settle) continue;
      Settle(index);
      outcome.verdict = Judge(Snapshot(), testing_support::ReadTrace(trace_path_));
      if (!outcome.verdict.findings.empty()) {
        outcome.failed = true;
        outcome.failed_after = index;
        outcome.kept_trace = trace_path_;
        keep_trace_ = true;
        break;
      }
    }
    Teardown();
    outcome.log = Snapshot();
    return outcome;
  }

 private:
  ULONGLONG Now() const { return GetTickCount64() - begin_; }

  RunLog Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

  void Report(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.violations.push_back({Promise::kForeignWindowGetsNothing, Now(), what});
  }

  StartedProcess* Find(DWORD pid) {
    for (StartedProcess& process : log_.processes) {
      if (process.pid == pid) return &process;
    }
    return nullptr;
  }

  // Notes processes that have ended. Called with the lock held.
  void Reap() {
    for (size_t i = 0; i < log_.processes.size(); ++i) {
      StartedProcess& process = log_.processes[i];
      if (process.ended_ms) continue;
      if (const std::optional<DWORD> code = handles_[i].Wait(0)) {
        process.ended_ms = Now();
        process.exit_code = code;
      }
    }
  }

  // The Kestrela window of a running process (a dead process's window lingers a moment), or null.
  HWND InstanceWindow(DWORD* owner) {
    const std::vector<OwnedWindow> windows = KestrelaWindows();
    std::lock_guard<std::mutex> lock(mutex_);
    Reap();
    for (const OwnedWindow& window : windows) {
      const StartedProcess* process = Find(window.pid);
      if (process != nullptr && process->ended_ms) continue;
      if (owner) *owner = window.pid;
      return window.window;
    }
    if (owner) *owner = 0;
    return nullptr;
  }

  // Whether the process has shown its first frame. A user closes a window once it has shown
  // something, and an application quits once it has started: a window closed before that takes its
  // start-up token with it, which is no fault of the hand-off.
  bool HasShownAFrame(DWORD pid) {
    const std::string text = std::to_string(pid);
    for (const TraceEvent& event : testing_support::EventsNamed(testing_support::ReadTrace(trace_path_), "frame")) {
      const auto found = event.find("pid");
      if (found != event.end() && found->second == text) return true;
    }
    return false;
  }

  // Watches what a check point cannot see: two windows at once, a process left without a window.
  void Monitor() {
    bool reported_two = false;
    while (!stop_) {
      const std::vector<OwnedWindow> windows = KestrelaWindows();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        Reap();
        const ULONGLONG now = Now();
        std::set<DWORD> owners;
        for (const OwnedWindow& window : windows) {
          const StartedProcess* process = Find(window.pid);
          if (process == nullptr || !process->ended_ms) owners.insert(window.pid);
        }
        if (owners.size() > 1 && !reported_two) {
          reported_two = true;
          std::string pids;
          for (DWORD pid : owners) pids += " " + std::to_string(pid);
          log_.violations.push_back({Promise::kOneWindow, now, "two Kestrela windows at once, of pids" + pids});
        }
        for (StartedProcess& process : log_.processes) {
          if (process.ended_ms) continue;
          if (owners.count(process.pid) != 0) {
            process.last_window_ms = now;
          } else if (!process.reported_windowless &&
                     now - std::max(process.started_ms, process.last_window_ms) > kWindowlessBoundMs) {
            process.reported_windowless = true;
            log_.violations.push_back({Promise::kNoWindowlessProcess, now,
                                       "pid " + std::to_string(process.pid) + " has run without a window for " +
                                           std::to_string(kWindowlessBoundMs) + " ms"});
          }
        }
      }
      Sleep(kMonitorIntervalMs);
    }
  }

  std::string StartOne(size_t index, const StartSpec& spec) {
    std::vector<std::pair<std::wstring, std::wstring>> environment{{L"KESTRELA_TRACE", trace_path_},
                                                                   {L"KESTRELA_TRACE_PID", L"1"}};
    if (!spec.app_posts_quit) environment.emplace_back(L"KESTRELA_APP_QUIT", L"none");
    for (auto& entry : MoodEnvironment(spec.mood)) environment.push_back(std::move(entry));
    const std::wstring link = LinkFor(log_.schedule.seed, spec);
    Process process = Process::Start(testing_support::BundleDirectory() + L"\\kestrela.exe",
                                     link.empty() ? L"" : L"\"" + link + L"\"", environment);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!process.started()) {
      log_.violations.push_back(
          {Promise::kSettles, Now(),
           "kestrela.exe could not be started (error " + std::to_string(process.start_error()) + ")"});
      return "(not started)";
    }
    StartedProcess started;
    started.pid = process.id();
    started.operation = index;
    started.spec = spec;
    started.started_ms = Now();
    log_.processes.push_back(started);
    const bool retried = process.retried();
    handles_.push_back(std::move(process));
    // Wine refused the first try before any of kestrela.exe ran; Process::Start made it again.
    return "pid " + std::to_string(started.pid) + (retried ? " (on the second try: Wine refused the first)" : "");
  }

  std::string SendRecord(size_t index, const Operation& op) {
    DWORD owner = 0;
    HWND window = InstanceWindow(&owner);
    RecordSent record;
    record.operation = index;
    record.kind = op.kind;
    record.token = op.token;
    if (window == nullptr) {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.records.push_back(record);
      return "no window";
    }
    std::string text = "kestrela://open?auth_token=" + TokenText(log_.schedule.seed, op.token, true);
    if (op.record_units > text.size()) text += "&pad=" + std::string(op.record_units - text.size() - 5, 'x');
    const std::wstring link(text.begin(), text.end());
    COPYDATASTRUCT copy{};
    copy.dwData = op.kind == OpKind::kRecordOtherTag ? kOtherTag : kTokenHandoffTag;
    copy.cbData = static_cast<DWORD>((link.size() + 1) * sizeof(wchar_t));
    copy.lpData = const_cast<wchar_t*>(link.c_str());
    record.target_pid = owner;
    record.sent_ms = Now();
    DWORD_PTR result = 0;
    // Taken only when the instance says so: it answers FALSE to a record it refuses.
    record.taken = SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_ABORTIFHUNG,
                                       kSendTimeoutMs, &result) != 0 &&
                   result != FALSE;
    record.returned_ms = Now();
    std::lock_guard<std::mutex> lock(mutex_);
    log_.records.push_back(record);
    return "to pid " + std::to_string(owner) + (record.taken ? "" : ", not taken");
  }

  std::string Kill() {
    DWORD target = 0;
    InstanceWindow(&target);
    if (target == 0) {
      // An instance still starting has no window yet: the one whose engine has started.
      for (const TraceEvent& event :
           testing_support::EventsNamed(testing_support::ReadTrace(trace_path_), "entrypoint")) {
        const DWORD pid = static_cast<DWORD>(std::strtoul(event.at("pid").c_str(), nullptr, 10));
        std::lock_guard<std::mutex> lock(mutex_);
        if (const StartedProcess* process = Find(pid); process != nullptr && !process->ended_ms) target = pid;
      }
    }
    if (target == 0) return "no instance";
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < log_.processes.size(); ++i) {
      StartedProcess& process = log_.processes[i];
      if (process.pid != target || process.ended_ms) continue;
      process.killed_ms = Now();
      handles_[i].Kill();
      process.ended_ms = Now();
      process.exit_code = 99;
    }
    return "pid " + std::to_string(target);
  }

  void Perform(size_t index) {
    const Operation& op = log_.schedule.operations[index];
    LoggedOperation entry;
    entry.index = index;
    entry.at_ms = Now();
    HWND window = InstanceWindow(&entry.instance_before);
    const std::string on = window ? "on pid " + std::to_string(entry.instance_before) : "no window";
    switch (op.kind) {
      case OpKind::kStart:
      case OpKind::kBurst:
        for (const StartSpec& spec : op.starts) entry.note += (entry.note.empty() ? "" : ", ") + StartOne(index, spec);
        break;
      case OpKind::kClose:
      case OpKind::kQuit:
        if (window && !HasShownAFrame(entry.instance_before)) {
          entry.note = "pid " + std::to_string(entry.instance_before) + " has shown nothing yet";
        } else {
          if (window && op.kind == OpKind::kClose) PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
          if (window && op.kind == OpKind::kQuit) PostMessageW(window, WM_QUIT, 0, 0);
          entry.note = on;
        }
        break;
      case OpKind::kHide:
        if (window) ShowWindow(window, SW_HIDE);
        entry.note = on;
        break;
      case OpKind::kMinimise:
        if (window) ShowWindow(window, SW_MINIMIZE);
        entry.note = on;
        break;
      case OpKind::kForeignMake:
        foreign_->Make();
        break;
      case OpKind::kForeignRemove:
        foreign_->Remove();
        break;
      case OpKind::kRecordGood:
      case OpKind::kRecordOversized:
      case OpKind::kRecordOtherTag:
        entry.note = SendRecord(index, op);
        break;
      case OpKind::kKill:
        entry.note = Kill();
        break;
    }
    entry.done_ms = Now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.operations.push_back(entry);
    }
    Sleep(op.pause_ms);
  }

  // Whether at most one process runs and, if one does, it is an instance with its window, its first
  // frame, and (if its application asks for the token again after each) an answer to every token
  // pushed to it. `what` says what is still going on.
  bool Settled(const std::vector<TraceEvent>& trace, DWORD* instance, std::string* what) {
    std::set<DWORD> engines;
    std::set<DWORD> framed;
    std::map<DWORD, long> unanswered;
    // A token is answered once a push of it is handled; until then the host pushes it again.
    std::set<std::pair<DWORD, std::string>> pushed;
    for (const TraceEvent& event : trace) {
      const auto name = event.find("event");
      const auto pid_field = event.find("pid");
      if (name == event.end() || pid_field == event.end()) continue;
      const DWORD pid = static_cast<DWORD>(std::strtoul(pid_field->second.c_str(), nullptr, 10));
      if (name->second == "entrypoint") engines.insert(pid), ++unanswered[pid];
      if (name->second == "frame") framed.insert(pid);
      if (name->second == "to_app") {
        const auto value = event.find("args_hex");
        if (pushed.emplace(pid, value != event.end() ? value->second : std::string()).second) ++unanswered[pid];
      }
      if (name->second == "reply") --unanswered[pid];
    }
    DWORD owner = 0;
    InstanceWindow(&owner);
    std::lock_guard<std::mutex> lock(mutex_);
    Reap();
    std::vector<DWORD> running;
    AppMood mood = AppMood::kKind;
    for (const StartedProcess& process : log_.processes) {
      if (!process.ended_ms) running.push_back(process.pid), mood = process.spec.mood;
    }
    *instance = 0;
    *what = "";
    if (running.size() > 1) {
      *what = std::to_string(running.size()) + " processes running:";
      for (DWORD pid : running) *what += " " + std::to_string(pid);
      return false;
    }
    if (running.empty()) return true;
    const DWORD pid = running[0];
    *what = "pid " + std::to_string(pid);
    if (engines.count(pid) == 0) return *what += " runs without an engine", false;
    if (owner != pid) return *what += " runs without its window", false;
    if (framed.count(pid) == 0) return *what += " has shown no frame", false;
    // An application that does not ask for the token again after one (or never answers) is settled
    // once it has shown its frame.
    if (AsksForTheTokenAgain(mood) && unanswered[pid] > 0) return *what += " has calls unanswered", false;
    *instance = pid;
    return true;
  }

  void Settle(size_t index) {
    CheckPoint check;
    check.after_operation = index;
    const ULONGLONG deadline = Now() + kSettleBoundMs;
    size_t quiet_lines = 0;
    ULONGLONG quiet_since = 0;
    for (;;) {
      const std::vector<TraceEvent> trace = testing_support::ReadTrace(trace_path_);
      DWORD instance = 0;
      if (Settled(trace, &instance, &check.unsettled)) {
        if (trace.size() != quiet_lines || quiet_since == 0) {
          quiet_lines = trace.size();
          quiet_since = Now();
        } else if (Now() - quiet_since >= kQuietMs) {
          check.settled = true;
          check.instance = instance;
          break;
        }
      } else {
        quiet_since = 0;
      }
      if (Now() >= deadline) break;
      Sleep(50);
    }
    if (check.settled && check.instance != 0) {
      HWND window = InstanceWindow(nullptr);
      check.visible = IsWindowVisible(window) != FALSE;
      check.minimised = IsIconic(window) != FALSE;
      // Under Wine the foreground follows the X server's focus events, which come a moment later:
      // a window that was brought forward may take that long to show as the foreground one.
      check.in_front = testing_support::WaitUntil([window] { return GetForegroundWindow() == window; },
                                                  check.visible && !check.minimised ? kForegroundLagMs : 0);
    }
    check.at_ms = Now();
    std::lock_guard<std::mutex> lock(mutex_);
    log_.checks.push_back(check);
  }

  void Teardown() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Process& process : handles_) process.Kill();
    }
    stop_ = true;
    monitor_.join();
    foreign_.reset();
    // A killed process's window goes a moment later; the next run must not see it.
    testing_support::WaitUntil([] { return KestrelaWindows().empty(); }, 20000);
  }

  size_t count_;
  std::wstring trace_path_;
  bool keep_trace_ = false;
  ULONGLONG begin_ = 0;
  std::mutex mutex_;  // guards log_ and handles_ against the monitor and the foreign window
  RunLog log_;
  std::deque<Process> handles_;  // one for each of log_.processes, in the same order
  std::atomic<bool> stop_{false};
  std::thread monitor_;
  std::unique_ptr<ForeignWindow> foreign_;
};

}  // namespace

Outcome RunSchedule(const Schedule& schedule, size_t count) { return Run(schedule, count).Go(); }

SeedResult RunSeed(uint64_t seed, size_t operations, std::ostream& out) {
  const Schedule schedule = MakeSchedule(seed, operations);
  SeedResult result;
  result.outcome = RunSchedule(schedule, operations);
  if (!result.outcome.failed) return result;

  const size_t failed_after = result.outcome.failed_after;
  out << "seed " << seed << " failed at the check after operation " << failed_after << ":\n";
  for (const Finding& finding : result.outcome.verdict.findings) out << "  - " << finding.text << "\n";
  out << "operation log:\n" << FormatLog(result.outcome.log, failed_after);
  out << "its trace is kept in " << std::string(result.outcome.kept_trace.begin(), result.outcome.kept_trace.end())
      << "\n";

  // Replays prefixes of the same schedule, halving, within a few replays and a time budget. Timing
  // differs from run to run: a prefix counts as failing when it breaks one of the same promises.
  const auto same_way = [&](const Outcome& replay) {
    for (const Finding& finding : replay.verdict.findings) {
      for (const Finding& original : result.outcome.verdict.findings) {
        if (finding.promise == original.promise) return true;
      }
    }
    return false;
  };
  const ULONGLONG budget_end = GetTickCount64() + kShrinkBudgetMs;
  size_t low = 1;
  size_t high = failed_after + 1;
  for (int replays = 0; low < high && replays < 6 && GetTickCount64() < budget_end; ++replays) {
    const size_t middle = low + (high - low) / 2;
    if (same_way(RunSchedule(schedule, middle))) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  result.shortest_failing = high;
  out << "shortest failing prefix found by replaying: the first " << high << " operations of seed " << seed << ":\n";
  for (size_t i = 0; i < high; ++i) out << "  " << i << " " << Describe(schedule.operations[i]) << "\n";
  return result;
}

std::string FormatLog(const RunLog& log, size_t last_operation) {
  std::string text;
  for (const LoggedOperation& entry : log.operations) {
    if (entry.index > last_operation) break;
    text += "  " + std::to_string(entry.index) + " +" + std::to_string(entry.at_ms) + " ms (" +
            std::to_string(entry.done_ms - entry.at_ms) + " ms) " + Describe(log.schedule.operations[entry.index]) +
            (entry.note.empty() ? "" : " -> " + entry.note) + "\n";
    for (const CheckPoint& check : log.checks) {
      if (check.after_operation != entry.index) continue;
      std::string state = "not settled";
      if (check.settled) state = check.instance ? "instance pid " + std::to_string(check.instance) : "no instance";
      text += "     checked +" + std::to_string(check.at_ms) + " ms: " + state + "\n";
    }
  }
  text += "processes:\n";
  for (const StartedProcess& process : log.processes) {
    text += "  pid " + std::to_string(process.pid) + " of operation " + std::to_string(process.operation) +
            ": started +" + std::to_string(process.started_ms) + " ms";
    if (process.killed_ms) {
      text += ", killed +" + std::to_string(*process.killed_ms) + " ms";
    } else if (process.ended_ms) {
      text += ", ended +" + std::to_string(*process.ended_ms) + " ms with " + std::to_string(*process.exit_code);
    } else {
      text += ", running";
    }
    text += "\n";
  }
  return text;
}

}  // namespace soak
