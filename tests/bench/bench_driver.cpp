// Measures the host against reference programs, side by side:
//   bench_driver.exe BUNDLE_DIR OUT_JSON
//
//   hand-off     a later start of kestrela.exe handing a link to the running instance, against
//                bench_handoff.exe, which only finds the window and sends the record, and against
//                bench_empty.exe (whole processes, start to exit)
//   first frame  start of kestrela.exe until its window is visible, against bench_window.exe (a
//                bare window), bench_same_libraries.exe (the same engine, plugins and window,
//                without the instance's own parts) and bench_floor.exe (the same libraries and
//                registrations in a plain window, none of the host's code), the four rotating
//   peak memory  the peak working set of those four programs, each read just before it is
//                closed: once its window is visible, after a further second untimed for all three
//                (the application starts listening, the instance's crash watcher starts); and, at
//                the same instant, that of the crash watcher kestrela.exe started, when it runs,
//                apart from the instance's
//   shell link   a link opened through the shell (ShellExecuteExW) and handed to the running
//                instance, until its token reaches the application, against the same link opened
//                to bench_link_handler.exe, registered for a scheme of its own the same way
//   link grammar PercentDecode(ExtractQueryParameter(link, L"auth_token")) on long links
//
// Each pair alternates its two commands (the hand-off rotates its three, the first frame its four),
// KESTRELA_BENCH_RUNS times each (15 by default), after one warm-up run of each; medians are
// reported. Prints a table and writes the same figures as JSON.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "diagnostics/crash_watch.h"
#include "diagnostics/win32_handles.h"
#include "support/kestrela_process.h"
#include "support/test_support.h"
#include "token/link_token.h"

#include "bench_clock.h"

namespace {

using testing_support::Utf8;

constexpr wchar_t kKestrelaTitle[] = L"Kestrela";
constexpr wchar_t kBareTitle[] = L"BareWindow";
constexpr DWORD kWindowTimeoutMs = 30000;
constexpr DWORD kCloseTimeoutMs = 10000;
constexpr DWORD kExitTimeoutMs = 30000;
// Between a window's first frame and reading the peak working sets, for every program alike.
constexpr DWORD kSettleMs = 1000;

constexpr double kHandoffGoal = 1.10;        // at most, median ratio to an empty program
constexpr double kLaterStartGoal = 1.25;     // at most, median ratio to the bare hand-off
constexpr double kFirstFrameGoal = 1.5;      // at most, median ratio to a bare window
constexpr double kSameLibrariesGoal = 1.10;  // at most, median first-frame ratio to the same libraries
constexpr double kFloorGoal = 1.10;          // at most, median first-frame ratio to the no-host-code floor
constexpr double kFloorMemoryGoal = 1.10;    // at most, median peak working set ratio to that floor
constexpr double kMemoryGoal = 1.4;          // at most, median peak working set ratio to a bare window
constexpr double kGrammarGoalMBps = 100;     // at least, at 1 MiB

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Runs the pair's two measurements `runs` times each, alternating which goes first so that neither
// always follows the other.
template <typename Subject, typename Reference>
void Alternate(int runs, Subject subject, Reference reference) {
  for (int i = 0; i < runs; ++i) {
    if (i % 2 == 0) {
      subject(i);
      reference(i);
    } else {
      reference(i);
      subject(i);
    }
  }
}

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "bench_driver: %s\n", message.c_str());
  std::exit(1);
}

struct Process {
  HANDLE handle = nullptr;
  DWORD id = 0;
};

// Starts `program` with `arguments` in its own folder, through the tests' one start function (which
// makes once more a start that Wine refuses); the caller closes the handle.
Process Start(const std::wstring& program, const std::wstring& arguments) {
  testing_support::Process started = testing_support::Process::Start(program, arguments);
  if (!started.started()) {
    Fail("cannot start " + Utf8(program) + " (error " + std::to_string(started.start_error()) + ")");
  }
  const DWORD id = started.id();
  return {started.Release(), id};
}

DWORD WaitForExit(const Process& process, DWORD timeout_ms) {
  if (WaitForSingleObject(process.handle, timeout_ms) != WAIT_OBJECT_0) return STILL_ACTIVE;
  DWORD code = 0;
  GetExitCodeProcess(process.handle, &code);
  return code;
}

// The visible top-level window titled `title` that belongs to `process`, or null.
HWND VisibleWindowOf(const Process& process, const wchar_t* title) {
  HWND window = FindWindowW(nullptr, title);
  if (window == nullptr || !IsWindowVisible(window)) return nullptr;
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  return owner == process.id ? window : nullptr;
}

// Polls every millisecond until the process shows its window; fails if it ends or takes too long.
HWND WaitForWindow(const Process& process, const wchar_t* title) {
  const ULONGLONG deadline = GetTickCount64() + kWindowTimeoutMs;
  for (;;) {
    if (HWND window = VisibleWindowOf(process, title)) return window;
    if (WaitForSingleObject(process.handle, 0) == WAIT_OBJECT_0) {
      Fail("the program showing \"" + Utf8(title) + "\" ended before its window appeared");
    }
    if (GetTickCount64() > deadline) Fail("no visible window \"" + Utf8(title) + "\" in time");
    Sleep(1);
  }
}

size_t PeakWorkingSet(HANDLE process) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (!GetProcessMemoryInfo(process, &counters, sizeof(counters))) return 0;
  return counters.PeakWorkingSetSize;
}

// The peak working set of the crash watcher `parent` started, when it runs now; 0 otherwise.
size_t CrashWatcherPeakWorkingSet(DWORD parent) {
  for (const testing_support::RunningProcess& running : testing_support::ProcessesNamed(kCrashWatcherFileName)) {
    if (running.parent != parent) continue;
    const UniqueHandle watcher(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, running.id));
    if (watcher) return PeakWorkingSet(watcher.get());
  }
  return 0;
}

// Asks the window to close and waits; ends the process if it is still there after 10 s.
void Close(const Process& process, HWND window) {
  PostMessageW(window, WM_CLOSE, 0, 0);
  if (WaitForSingleObject(process.handle, kCloseTimeoutMs) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "bench_driver: a window did not close within 10 s; ending its process\n");
    TerminateProcess(process.handle, 1);
    WaitForSingleObject(process.handle, kExitTimeoutMs);
  }
  CloseHandle(process.handle);
}

// Seconds from CreateProcessW to the end of the process.
double TimeWholeRun(const std::wstring& program, const std::wstring& arguments, int* failures) {
  const double start = Now();
  Process process = Start(program, arguments);
  const DWORD code = WaitForExit(process, kExitTimeoutMs);
  const double elapsed = Now() - start;
  if (code == STILL_ACTIVE) TerminateProcess(process.handle, 1);
  if (code != 0) ++*failures;
  CloseHandle(process.handle);
  return elapsed;
}

struct WindowRun {
  double seconds;
  size_t peak_bytes;
  size_t watcher_peak_bytes;  // 0: no crash watcher of its running
};

// Seconds from CreateProcessW until the program's window is visible; then, after the settle time,
// the peak working sets, and it is closed.
WindowRun TimeFirstWindow(const std::wstring& program, const wchar_t* title) {
  const double start = Now();
  Process process = Start(program, L"");
  HWND window = WaitForWindow(process, title);
  const double elapsed = Now() - start;
  Sleep(kSettleMs);
  const size_t peak = PeakWorkingSet(process.handle);
  const size_t watcher_peak = CrashWatcherPeakWorkingSet(process.id);
  Close(process, window);
  return {elapsed, peak, watcher_peak};
}

void EnsureNoKestrelaWindow() {
  if (FindWindowW(nullptr, kKestrelaTitle) != nullptr) {
    Fail("a \"Kestrela\" window is already open; close it before measuring");
  }
}

// --- the pairs -------------------------------------------------------------------------------

struct Pair {
  std::vector<double> subject;
  std::vector<double> reference;
  int subject_failures = 0;
  int reference_failures = 0;
};

struct HandoffPairs {
  Pair empty;  // the later start against the empty program
  Pair bare;   // the later start (the same runs) against the bare hand-off
};

// One running instance; each round times a later start, the bare hand-off and the empty program,
// in an order that rotates from round to round.
HandoffPairs MeasureHandoff(const std::wstring& kestrela, const std::wstring& bare_handoff, const std::wstring& empty,
                            int runs) {
  EnsureNoKestrelaWindow();
  Process first = Start(kestrela, L"");
  HWND window = WaitForWindow(first, kKestrelaTitle);

  auto link = [](int i) { return L"\"kestrela://open?auth_token=bench" + std::to_wstring(i) + L"\""; };
  HandoffPairs pairs;
  int ignored = 0;
  TimeWholeRun(kestrela, link(-1), &ignored);  // warm-up
  TimeWholeRun(bare_handoff, link(-1), &ignored);
  TimeWholeRun(empty, L"", &ignored);
  for (int i = 0; i < runs; ++i) {
    for (int step = 0; step < 3; ++step) {
      switch ((i + step) % 3) {
        case 0: {
          const double seconds = TimeWholeRun(kestrela, link(i), &pairs.empty.subject_failures);
          pairs.empty.subject.push_back(seconds);
          pairs.bare.subject.push_back(seconds);
          break;
        }
        case 1:
          pairs.bare.reference.push_back(TimeWholeRun(bare_handoff, link(i), &pairs.bare.reference_failures));
          break;
        default:
          pairs.empty.reference.push_back(TimeWholeRun(empty, L"", &pairs.empty.reference_failures));
          break;
      }
    }
  }
  Close(first, window);
  return pairs;
}

// The runs of one program: seconds to its first frame and its peak working sets.
struct FirstFrameRuns {
  std::vector<double> seconds;
  std::vector<double> peak_bytes;
  std::vector<double> watcher_peak_bytes;  // only the runs whose crash watcher was running
};

struct FirstFrames {
  FirstFrameRuns kestrela;
  FirstFrameRuns same_libraries;
  FirstFrameRuns floor;
  FirstFrameRuns bare;
};

// Each round starts kestrela.exe, the same-libraries reference, the floor and the bare window, in an
// order that rotates from round to round. The references' windows have kestrela.exe's title: never
// two at once.
FirstFrames MeasureFirstFrame(const std::wstring& kestrela, const std::wstring& same_libraries,
                              const std::wstring& floor, const std::wstring& bare, int runs) {
  EnsureNoKestrelaWindow();
  struct Program {
    const std::wstring& path;
    const wchar_t* title;
    FirstFrameRuns* runs;
  };
  FirstFrames result;
  const Program programs[] = {{kestrela, kKestrelaTitle, &result.kestrela},
                              {same_libraries, kKestrelaTitle, &result.same_libraries},
                              {floor, kKestrelaTitle, &result.floor},
                              {bare, kBareTitle, &result.bare}};
  constexpr int kPrograms = sizeof(programs) / sizeof(programs[0]);
  for (const Program& program : programs) TimeFirstWindow(program.path, program.title);  // warm-up
  for (int i = 0; i < runs; ++i) {
    for (int step = 0; step < kPrograms; ++step) {
      const Program& program = programs[(i + step) % kPrograms];
      const WindowRun run = TimeFirstWindow(program.path, program.title);
      program.runs->seconds.push_back(run.seconds);
      program.runs->peak_bytes.push_back(static_cast<double>(run.peak_bytes));
      if (run.watcher_peak_bytes > 0)
        program.runs->watcher_peak_bytes.push_back(static_cast<double>(run.watcher_peak_bytes));
    }
  }
  return result;
}

// --- links opened through the shell ----------------------------------------------------------

// Schemes of the bench's own, so that a real installation's registration is never touched.
constexpr wchar_t kKestrelaScheme[] = L"kestrela-bench";
constexpr wchar_t kHandlerScheme[] = L"kestrela-bench-reference";

// As an installer registers a scheme. Windows reads the user's classes over the machine's; Wine
// reads the machine's only: both are written (the machine's may be refused without the rights).
void RegisterScheme(const std::wstring& scheme, const std::wstring& program) {
  const std::wstring key = L"Software\\Classes\\" + scheme;
  const std::wstring name = L"URL:" + scheme;
  const std::wstring command = L"\"" + program + L"\" \"%1\"";
  auto set = [](HKEY root, const std::wstring& subkey, const wchar_t* value, const std::wstring& data) {
    return RegSetKeyValueW(root, subkey.c_str(), value, REG_SZ, data.c_str(),
                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  };
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    set(root, key, nullptr, name);
    set(root, key, L"URL Protocol", L"");
    set(root, key + L"\\shell\\open\\command", nullptr, command);
  }
}

void UnregisterScheme(const std::wstring& scheme) {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    RegDeleteTreeW(root, (L"Software\\Classes\\" + scheme).c_str());
  }
}

size_t CountInFile(const std::wstring& path, const std::string& needle) {
  const std::string content = testing_support::ReadFileBytes(path);
  size_t count = 0;
  for (size_t at = content.find(needle); at != std::string::npos; at = content.find(needle, at + 1)) ++count;
  return count;
}

// Seconds from ShellExecuteExW on `link` until `trace` holds one more `arrival`; the started
// process is then waited for, untimed, so that runs never overlap.
double TimeShellLink(const std::wstring& link, const std::wstring& trace, const std::string& arrival, int* failures) {
  const size_t before = CountInFile(trace, arrival);
  const double start = Now();
  HANDLE started = testing_support::OpenThroughShell(link);
  if (started == nullptr) {
    Fail("the shell did not open " + Utf8(link) + " (error " + std::to_string(GetLastError()) + ")");
  }
  const ULONGLONG deadline = GetTickCount64() + kExitTimeoutMs;
  while (CountInFile(trace, arrival) <= before) {
    if (GetTickCount64() > deadline) Fail("nothing arrived from " + Utf8(link));
    Sleep(1);
  }
  const double elapsed = Now() - start;
  Process process{started, 0};
  const DWORD code = WaitForExit(process, kExitTimeoutMs);
  if (code == STILL_ACTIVE) TerminateProcess(process.handle, 1);
  if (code != 0) ++*failures;
  CloseHandle(process.handle);
  return elapsed;
}

Pair MeasureShellLinks(const std::wstring& kestrela, const std::wstring& handler, int runs) {
  EnsureNoKestrelaWindow();
  // Both the running instance and the handler write to this trace, inherited through the shell.
  wchar_t folder[MAX_PATH];
  wchar_t trace[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  GetTempFileNameW(folder, L"kbl", 0, trace);
  SetEnvironmentVariableW(L"KESTRELA_TRACE", trace);
  RegisterScheme(kKestrelaScheme, kestrela);
  RegisterScheme(kHandlerScheme, handler);

  Process first = Start(kestrela, L"");
  HWND window = WaitForWindow(first, kKestrelaTitle);
  const std::string token_arrival = "\"event\":\"to_app\"";
  const std::string link_arrival = "\"event\":\"link_received\"";
  auto link = [](const wchar_t* scheme, int i) {
    return std::wstring(scheme) + L"://open?auth_token=bench" + std::to_wstring(i);
  };
  Pair pair;
  int ignored = 0;
  TimeShellLink(link(kKestrelaScheme, -1), trace, token_arrival, &ignored);  // warm-up
  TimeShellLink(link(kHandlerScheme, -1), trace, link_arrival, &ignored);
  Alternate(
      runs,
      [&](int i) {
        pair.subject.push_back(TimeShellLink(link(kKestrelaScheme, i), trace, token_arrival, &pair.subject_failures));
      },
      [&](int i) {
        pair.reference.push_back(TimeShellLink(link(kHandlerScheme, i), trace, link_arrival, &pair.reference_failures));
      });
  Close(first, window);
  UnregisterScheme(kKestrelaScheme);
  UnregisterScheme(kHandlerScheme);
  SetEnvironmentVariableW(L"KESTRELA_TRACE", nullptr);
  DeleteFileW(trace);
  return pair;
}

// --- the link grammar ------------------------------------------------------------------------

struct GrammarRun {
  const char* label;
  size_t characters;
  double seconds_per_byte;
  double mb_per_s;
};

// A link of exactly `characters` UTF-16 units: the prefix, then plain text, %41 escapes and '+'.
std::wstring MakeLink(size_t characters) {
  std::wstring link = L"kestrela://open?auth_token=";
  static const wchar_t kPattern[] = L"abcXYZ09%41-_.+~%7e";
  const size_t pattern_size = sizeof(kPattern) / sizeof(wchar_t) - 1;
  while (link.size() + pattern_size <= characters) link += kPattern;
  while (link.size() < characters) link += L'z';
  return link;
}

volatile size_t g_sink = 0;

GrammarRun MeasureGrammar(const char* label, size_t characters) {
  const std::wstring link = MakeLink(characters);
  auto batch = [&](long repeats) {
    const double start = Now();
    for (long i = 0; i < repeats; ++i) {
      g_sink = g_sink + PercentDecode(ExtractQueryParameter(link, L"auth_token")).size();
    }
    return Now() - start;
  };
  batch(1);  // warm-up
  // Double the repeat count until one batch takes a tenth of the target, then scale to ~0.2 s.
  long repeats = 1;
  double seconds = batch(repeats);
  while (seconds < 0.02) {
    repeats *= 2;
    seconds = batch(repeats);
  }
  repeats = std::max(1L, static_cast<long>(repeats * 0.2 / seconds));
  seconds = batch(repeats);
  const double bytes = static_cast<double>(link.size() * sizeof(wchar_t)) * repeats;
  return {label, link.size(), seconds / bytes, bytes / seconds / 1e6};
}

// --- output ----------------------------------------------------------------------------------

const char* Verdict(bool met) { return met ? "met" : "missed"; }

std::wstring Directory(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

std::wstring OwnDirectory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size < path.size()) {
      path.resize(size);
      return Directory(path);
    }
    path.resize(path.size() * 2);
  }
}

int RunCount() {
  const char* value = std::getenv("KESTRELA_BENCH_RUNS");
  const int runs = value ? std::atoi(value) : 15;
  return runs > 0 ? runs : 15;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_driver BUNDLE_DIR OUT_JSON\n");
    return 2;
  }
  const std::wstring bundle = argv[1];
  const std::wstring out_path = argv[2];
  const std::wstring bin = OwnDirectory();
  const std::wstring kestrela = bundle + L"\\kestrela.exe";
  const std::wstring empty = bin + L"\\bench_empty.exe";
  const std::wstring bare = bin + L"\\bench_window.exe";
  const std::wstring handler = bin + L"\\bench_link_handler.exe";
  const std::wstring bare_handoff = bin + L"\\bench_handoff.exe";
  // Beside its copy of the bundle, which the build lays out next to the bin folder.
  const std::wstring same_libraries = Directory(bin) + L"\\bench_bundle\\bench_same_libraries.exe";
  const std::wstring floor = Directory(bin) + L"\\bench_bundle\\bench_floor.exe";
  for (const std::wstring* program : {&kestrela, &empty, &bare, &handler, &bare_handoff, &same_libraries, &floor}) {
    if (GetFileAttributesW(program->c_str()) == INVALID_FILE_ATTRIBUTES) {
      Fail("missing " + Utf8(*program));
    }
  }
  const int runs = RunCount();
  std::printf("Measuring, %d runs of each program after a warm-up (KESTRELA_BENCH_RUNS)...\n", runs);
  std::fflush(stdout);

  const FirstFrames first = MeasureFirstFrame(kestrela, same_libraries, floor, bare, runs);
  const HandoffPairs handoffs = MeasureHandoff(kestrela, bare_handoff, empty, runs);
  const Pair& handoff = handoffs.empty;
  const Pair shell = MeasureShellLinks(kestrela, handler, runs);
  std::vector<GrammarRun> grammar = {MeasureGrammar("1 KiB", 1 << 10), MeasureGrammar("64 KiB", 64 << 10),
                                     MeasureGrammar("1 MiB", 1 << 20)};

  const double handoff_ms = Median(handoff.subject) * 1e3;
  const double empty_ms = Median(handoff.reference) * 1e3;
  const double handoff_ratio = handoff_ms / empty_ms;
  const double bare_handoff_ms = Median(handoffs.bare.reference) * 1e3;
  const double later_start_ratio = handoff_ms / bare_handoff_ms;
  const double frame_ms = Median(first.kestrela.seconds) * 1e3;
  const double bare_ms = Median(first.bare.seconds) * 1e3;
  const double same_libraries_ms = Median(first.same_libraries.seconds) * 1e3;
  const double frame_ratio = frame_ms / bare_ms;
  const double same_libraries_ratio = frame_ms / same_libraries_ms;
  const double floor_ms = Median(first.floor.seconds) * 1e3;
  const double floor_ratio = frame_ms / floor_ms;
  const double kestrela_peak = Median(first.kestrela.peak_bytes);
  const double bare_peak = Median(first.bare.peak_bytes);
  const double same_libraries_peak = Median(first.same_libraries.peak_bytes);
  const double memory_ratio = bare_peak > 0 ? kestrela_peak / bare_peak : 0;
  const double same_libraries_memory_ratio = same_libraries_peak > 0 ? kestrela_peak / same_libraries_peak : 0;
  const double floor_peak = Median(first.floor.peak_bytes);
  const double floor_memory_ratio = floor_peak > 0 ? kestrela_peak / floor_peak : 0;
  const double watcher_peak = Median(first.kestrela.watcher_peak_bytes);
  const size_t watcher_runs = first.kestrela.watcher_peak_bytes.size();
  const double shell_ms = Median(shell.subject) * 1e3;
  const double handler_ms = Median(shell.reference) * 1e3;
  const double shell_ratio = shell_ms / handler_ms;
  const double growth = grammar[2].seconds_per_byte / grammar[0].seconds_per_byte;
  const double grammar_at_1mib = grammar[2].mb_per_s;

  const bool handoff_met = handoff_ratio <= kHandoffGoal;
  const bool later_start_met = later_start_ratio <= kLaterStartGoal;
  const bool frame_met = frame_ratio <= kFirstFrameGoal;
  const bool same_libraries_met = same_libraries_ratio <= kSameLibrariesGoal;
  const bool memory_met = memory_ratio > 0 && memory_ratio <= kMemoryGoal;
  const bool floor_met = floor_ratio <= kFloorGoal;
  const bool floor_memory_met = floor_memory_ratio > 0 && floor_memory_ratio <= kFloorMemoryGoal;
  const bool grammar_met = grammar_at_1mib >= kGrammarGoalMBps;

  std::printf("\n%-44s %14s  %-10s %s\n", "figure", "value", "goal", "verdict");
  std::printf("%-44s %11.2f ms\n", "hand-off: later start of kestrela.exe", handoff_ms);
  std::printf("%-44s %11.2f ms\n", "hand-off: bench_handoff.exe (bare hand-off)", bare_handoff_ms);
  std::printf("%-44s %14.3f  <= %-7.2f %s\n", "hand-off: ratio to the bare hand-off", later_start_ratio,
              kLaterStartGoal, Verdict(later_start_met));
  std::printf("%-44s %11.2f ms\n", "hand-off: bench_empty.exe", empty_ms);
  std::printf("%-44s %14.3f  <= %-7.2f %s\n", "hand-off: ratio to an empty program", handoff_ratio, kHandoffGoal,
              Verdict(handoff_met));
  std::printf("%-44s %11.2f ms\n", "first frame: kestrela.exe", frame_ms);
  std::printf("%-44s %11.2f ms\n", "first frame: bench_window.exe", bare_ms);
  std::printf("%-44s %14.3f  <= %-7.2f %s\n", "first frame: ratio to the bare window", frame_ratio, kFirstFrameGoal,
              Verdict(frame_met));
  std::printf("%-44s %11.2f ms\n", "first frame: bench_same_libraries.exe", same_libraries_ms);
  std::printf("%-44s %14.3f  <= %-7.2f %s\n", "first frame: ratio to the same libraries", same_libraries_ratio,
              kSameLibrariesGoal, Verdict(same_libraries_met));
  std::printf("%-44s %11.2f ms\n", "first frame: bench_floor.exe (no host code)", floor_ms);
  std::printf("%-44s %14.3f  <= %-7.2f %s\n", "first frame: ratio to the floor", floor_ratio, kFloorGoal,
              Verdict(floor_met));
  std::printf("%-44s %11.2f ms\n", "shell link: until the token reaches the app", shell_ms);
  std::printf("%-44s %11.2f ms\n", "shell link: until bench_link_handler has it", handler_ms);
  std::printf("%-44s %14.3f  %-10s\n", "shell link: ratio", shell_ratio, "(none)");
  std::printf("%-44s %10.1f MiB\n", "peak working set: kestrela.exe", kestrela_peak / 1048576);
  std::printf("%-44s %10.1f MiB\n", "peak working set: bench_same_libraries.exe", same_libraries_peak / 1048576);
  std::printf("%-44s %10.1f MiB\n", "peak working set: bench_floor.exe", floor_peak / 1048576);
  std::printf("%-44s %10.1f MiB\n", "peak working set: bench_window.exe", bare_peak / 1048576);
  std::printf("%-44s %14.3f  <= %-7.2f %s\n", "peak working set: ratio to the bare window", memory_ratio, kMemoryGoal,
              Verdict(memory_met));
  std::printf("%-44s %14.3f  %-10s\n", "peak working set: ratio to the same libraries", same_libraries_memory_ratio,
              "(none)");
  std::printf("%-44s %14.3f  <= %-7.2f %s\n", "peak working set: ratio to the floor", floor_memory_ratio,
              kFloorMemoryGoal, Verdict(floor_memory_met));
  if (watcher_runs > 0) {
    std::printf("%-44s %10.1f MiB  (not in the ratios; running in %zu of %d runs)\n",
                "peak working set: kestrela_crash_watcher.exe", watcher_peak / 1048576, watcher_runs, runs);
  } else {
    std::printf("%-44s %14s  (no watcher of kestrela.exe's running as it was read)\n",
                "peak working set: kestrela_crash_watcher.exe", "-");
  }
  for (const GrammarRun& run : grammar) {
    const std::string name = std::string("link grammar: ") + run.label + " link";
    if (&run == &grammar[2]) {
      std::printf("%-44s %9.1f MB/s  >= %-7.0f %s\n", name.c_str(), run.mb_per_s, kGrammarGoalMBps,
                  Verdict(grammar_met));
    } else {
      std::printf("%-44s %9.1f MB/s\n", name.c_str(), run.mb_per_s);
    }
  }
  std::printf("%-44s %14.3f  %-10s\n", "link grammar: growth, 1 MiB vs 1 KiB per byte", growth, "(linear ~1)");
  const int handoff_failures = handoff.subject_failures + handoff.reference_failures + handoffs.bare.reference_failures;
  const int shell_failures = shell.subject_failures + shell.reference_failures;
  const int failures = handoff_failures + shell_failures;
  if (failures) std::printf("\nwarning: %d timed run(s) ended with a non-zero exit code\n", failures);

  FILE* out = _wfopen(out_path.c_str(), L"w");
  if (out == nullptr) Fail("cannot write " + Utf8(out_path));
  std::fprintf(out, "{\n  \"runs\": %d,\n", runs);
  std::fprintf(out,
               "  \"handoff\": {\"kestrela_median_ms\": %.3f, \"bare_handoff_median_ms\": %.3f, "
               "\"bare_ratio\": %.4f, \"goal_max_bare_ratio\": %.2f, \"bare_met\": %s, "
               "\"empty_median_ms\": %.3f, \"ratio\": %.4f, \"goal_max_ratio\": %.2f, \"met\": %s, "
               "\"nonzero_exits\": %d},\n",
               handoff_ms, bare_handoff_ms, later_start_ratio, kLaterStartGoal, later_start_met ? "true" : "false",
               empty_ms, handoff_ratio, kHandoffGoal, handoff_met ? "true" : "false", handoff_failures);
  std::fprintf(out,
               "  \"first_frame\": {\"kestrela_median_ms\": %.3f, \"bare_window_median_ms\": %.3f, "
               "\"ratio\": %.4f, \"goal_max_ratio\": %.2f, \"met\": %s, "
               "\"same_libraries_median_ms\": %.3f, \"same_libraries_ratio\": %.4f, "
               "\"goal_max_same_libraries_ratio\": %.2f, \"same_libraries_met\": %s, "
               "\"floor_median_ms\": %.3f, \"floor_ratio\": %.4f, \"goal_max_floor_ratio\": %.2f, "
               "\"floor_met\": %s},\n",
               frame_ms, bare_ms, frame_ratio, kFirstFrameGoal, frame_met ? "true" : "false", same_libraries_ms,
               same_libraries_ratio, kSameLibrariesGoal, same_libraries_met ? "true" : "false", floor_ms, floor_ratio,
               kFloorGoal, floor_met ? "true" : "false");
  std::fprintf(out,
               "  \"shell_link\": {\"kestrela_median_ms\": %.3f, \"handler_median_ms\": %.3f, "
               "\"ratio\": %.4f, \"nonzero_exits\": %d},\n",
               shell_ms, handler_ms, shell_ratio, shell_failures);
  std::fprintf(out,
               "  \"peak_memory\": {\"settle_ms\": %lu, \"kestrela_median_bytes\": %.0f, "
               "\"bare_window_median_bytes\": %.0f, \"ratio\": %.4f, \"goal_max_ratio\": %.2f, \"met\": %s, "
               "\"same_libraries_median_bytes\": %.0f, \"same_libraries_ratio\": %.4f, "
               "\"floor_median_bytes\": %.0f, \"floor_ratio\": %.4f, \"goal_max_floor_ratio\": %.2f, "
               "\"floor_met\": %s, "
               "\"crash_watcher_median_bytes\": %.0f, \"crash_watcher_runs\": %zu},\n",
               static_cast<unsigned long>(kSettleMs), kestrela_peak, bare_peak, memory_ratio, kMemoryGoal,
               memory_met ? "true" : "false", same_libraries_peak, same_libraries_memory_ratio, floor_peak,
               floor_memory_ratio, kFloorMemoryGoal, floor_memory_met ? "true" : "false", watcher_peak, watcher_runs);
  std::fprintf(out, "  \"link_grammar\": {\n    \"sizes\": [\n");
  for (size_t i = 0; i < grammar.size(); ++i) {
    std::fprintf(out,
                 "      {\"label\": \"%s\", \"characters\": %zu, \"utf16_bytes\": %zu, "
                 "\"mb_per_s\": %.2f}%s\n",
                 grammar[i].label, grammar[i].characters, grammar[i].characters * sizeof(wchar_t), grammar[i].mb_per_s,
                 i + 1 < grammar.size() ? "," : "");
  }
  std::fprintf(out,
               "    ],\n    \"growth\": %.4f,\n    \"goal_min_mb_per_s_at_1mib\": %.0f,\n"
               "    \"met\": %s\n  }\n}\n",
               growth, kGrammarGoalMBps, grammar_met ? "true" : "false");
  std::fclose(out);
  std::printf("\nwrote %s\n", Utf8(out_path).c_str());
  return 0;
}
