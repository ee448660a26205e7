// kestrela_stress_starts OUT_FOLDER [STARTS] [--burst N] [--bare] [--no-wine-debug]: bursts of five later
// starts with tokens while the instance is closed twice and a later start takes its place, round
// after round, until STARTS processes (default 2000) have been started. It hunts a start that
// CreateProcessW refuses: every start gets Wine's loader, exception and process channels
// (WINEDEBUG=+loaddll,+seh,+process, each line with its time and Wine pid). Wine writes them to
// the Unix standard error it inherited, which ./dev sends to OUT_FOLDER/wine.log; the program's
// own standard error goes to a file of its own per start (OUT_FOLDER/start-N.err). For a refused
// start the stress prints that file and every line of wine.log written around the refusal, each
// with the process it came from (the stress itself, a start it knows, or none it knows: the
// refused one).
//
// --burst N: N starts a burst instead of five.
// --bare: the bursts start a bare program (kestrela_stress_bare.exe, which returns at once)
// instead of kestrela.exe, beside the same closing instance.
// --no-wine-debug: no Wine channels, to see whether the tracing changes how often it happens.
//
// Ends with the figures: starts, refusals by error, retries of a refused start, other outcomes.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/kestrela_process.h"
#include "support/test_support.h"
#include "window/window_names.h"

namespace {

using testing_support::Process;

constexpr DWORD kFrameBoundMs = 30000;
constexpr ULONGLONG kRoundBoundMs = 60000;

struct Child {
  Process process;
  std::wstring error_path;
  size_t number = 0;  // which start of the whole run
  bool kestrela = true;
};

struct Figures {
  size_t starts = 0;
  size_t rounds = 0;
  std::map<DWORD, size_t> refused;  // by CreateProcessW's error, the start not retried or failing again
  size_t retried = 0;               // refused once, started on the second try
  std::map<DWORD, size_t> exit_codes;
  size_t rounds_unsettled = 0;
};

class Stress {
 public:
  Stress(std::wstring out, int burst, bool bare, bool wine_debug)
      : out_(std::move(out)), burst_(burst), bare_(bare), wine_debug_(wine_debug), random_(GetTickCount()) {
    trace_path_ = out_ + L"\\trace.jsonl";
    DeleteFileW(trace_path_.c_str());
  }

  void Run(size_t target) {
    while (figures_.starts < target) {
      ++figures_.rounds;
      Round();
      if (figures_.rounds % 50 == 0) {
        std::printf("%zu rounds, %zu starts, %zu refused, %zu retried\n", figures_.rounds, figures_.starts,
                    Refusals(), figures_.retried);
        std::fflush(stdout);
        // The trace is only read for frames; a long run need not keep it all.
        if (children_.empty()) DeleteFileW(trace_path_.c_str());
      }
    }
    for (Child& child : children_) child.process.Kill();
    Reap();
  }

  const Figures& figures() const { return figures_; }

  size_t Refusals() const {
    size_t count = 0;
    for (const auto& [error, times] : figures_.refused) count += times;
    return count;
  }

 private:
  // One round: an instance with its first frame shown; a burst of later starts and the instance
  // closed twice, in a random order and with short pauses; then wait until at most one process
  // (the one that took over) is left.
  void Round() {
    DWORD instance = Instance();
    if (instance == 0) {
      Start(true, L"kestrela://open?auth_token=first" + std::to_wstring(figures_.starts));
      if (!testing_support::WaitUntil(
              [&] {
                Reap();
                return (instance = Instance()) != 0;
              },
              kFrameBoundMs)) {
        std::printf("round %zu: no instance showed its first frame within %lu ms\n", figures_.rounds, kFrameBoundMs);
        ++figures_.rounds_unsettled;
        KillAll();
        return;
      }
    }
    HWND window = WindowOf(instance);
    const int closes_before = static_cast<int>(random_() % 3);  // the closes posted before the burst
    auto close = [&](int which) {
      PostMessageW(window, which == 0 ? WM_SYSCOMMAND : WM_QUIT, which == 0 ? SC_CLOSE : 0, 0);
      Sleep(random_() % 60);
    };
    for (int i = 0; i < closes_before; ++i) close(i);
    for (int i = 0; i < burst_; ++i) {
      Start(!bare_, L"kestrela://open?auth_token=later" + std::to_wstring(figures_.starts));
      if (random_() % 2 == 0) Sleep(random_() % 20);
    }
    for (int i = closes_before; i < 2; ++i) close(i);

    const ULONGLONG deadline = GetTickCount64() + kRoundBoundMs;
    while (!Settled()) {
      if (GetTickCount64() > deadline) {
        std::printf("round %zu: did not settle within %llu ms; ending its processes\n", figures_.rounds,
                    kRoundBoundMs);
        ++figures_.rounds_unsettled;
        KillAll();
        return;
      }
      Sleep(20);
    }
  }

  void Start(bool kestrela, const std::wstring& link) {
    const ULONGLONG asked = GetTickCount64();
    Child child;
    child.number = ++figures_.starts;
    child.kestrela = kestrela;
    child.error_path = out_ + L"\\start-" + std::to_wstring(child.number) + L".err";
    DeleteFileW(child.error_path.c_str());
    std::vector<std::pair<std::wstring, std::wstring>> environment{{L"KESTRELA_TRACE", trace_path_},
                                                                   {L"KESTRELA_TRACE_PID", L"1"}};
    environment.emplace_back(L"WINEDEBUG", wine_debug_ ? L"+timestamp,+pid,+loaddll,+seh,+process" : L"-all");
    const std::wstring program = kestrela ? testing_support::BundleDirectory() + L"\\kestrela.exe"
                                          : testing_support::BinDirectory() + L"\\kestrela_stress_bare.exe";
    child.process = Process::Start(program, kestrela ? L"\"" + link + L"\"" : L"", environment, child.error_path);
    if (child.process.retried()) ++figures_.retried;
    if (!child.process.started()) {
      ++figures_.refused[child.process.start_error()];
    }
    if (child.process.started()) known_[child.process.id()] = child.number;
    if (child.process.retried() || !child.process.started()) Report(child, asked, GetTickCount64());
    if (child.process.started()) children_.push_back(std::move(child));
  }

  // What is known of a refused start: when, beside what, and everything Wine wrote for it.
  void Report(const Child& child, ULONGLONG asked, ULONGLONG answered) {
    std::printf("start %zu (round %zu, %s): CreateProcessW refused it with error %lu%s; processes running: %zu\n",
                child.number, figures_.rounds, child.kestrela ? "kestrela.exe" : "bare program",
                child.process.retried() ? ERROR_INTERNAL_ERROR : child.process.start_error(),
                child.process.retried() ? ", started on the second try" : "", children_.size());
    const std::string output = testing_support::ReadFileBytes(child.error_path);
    std::printf("  CreateProcessW asked at %.3f s, answered at %.3f s (Wine's clock)\n", asked / 1000.0,
                answered / 1000.0);
    std::printf("  its standard error (%s, %zu bytes):\n%s\n", testing_support::Utf8(child.error_path).c_str(),
                output.size(), output.c_str());
    // Wine writes a process's lines as it goes; a moment for the last of them.
    Sleep(500);
    std::printf("  Wine's lines from %.3f s to %.3f s, by process:\n", asked / 1000.0 - 0.05,
                answered / 1000.0 + 0.5);
    std::map<std::string, std::vector<std::string>> by_process;
    std::istringstream log(testing_support::ReadFileBytes(out_ + L"\\wine.log"));
    double at = 0;  // of the last line with Wine's prefix; a line without one (a Unix-side message) goes with it
    for (std::string line; std::getline(log, line);) {
      // "1463.107:050c:0510:trace:..." : seconds, process, thread.
      char* end = nullptr;
      const double line_at = std::strtod(line.c_str(), &end);
      const bool prefixed = end != line.c_str() && *end == ':';
      if (prefixed) at = line_at;
      if (at < asked / 1000.0 - 0.05 || at > answered / 1000.0 + 0.5) continue;
      const DWORD pid = prefixed ? std::strtoul(end + 1, nullptr, 16) : 0;
      std::string who = "a process the stress did not start";
      if (!prefixed) {
        who = "a line without Wine's prefix";
      } else if (pid == GetCurrentProcessId()) {
        who = "the stress itself";
      } else if (const auto found = known_.find(pid); found != known_.end()) {
        who = "start " + std::to_string(found->second);
      }
      char label[96];
      std::snprintf(label, sizeof(label), "pid %04lx (%s)", pid, who.c_str());
      by_process[label].push_back(line);
    }
    for (const auto& [label, lines] : by_process) {
      std::printf("  - %s, %zu lines:\n", label.c_str(), lines.size());
      for (const std::string& line : lines) std::printf("      %s\n", line.c_str());
    }
    std::fflush(stdout);
  }

  // The running Kestrela process whose window is up and has shown a frame, or 0.
  DWORD Instance() {
    HWND window = FindWindowW(kWindowClassName, kWindowTitle);
    if (window == nullptr) return 0;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    for (Child& child : children_) {
      if (child.process.id() == pid && !child.process.Wait(0) && HasFramed(pid)) return pid;
    }
    return 0;
  }

  HWND WindowOf(DWORD pid) {
    HWND window = FindWindowW(kWindowClassName, kWindowTitle);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    return owner == pid ? window : nullptr;
  }

  bool HasFramed(DWORD pid) {
    const std::string text = std::to_string(pid);
    for (const testing_support::TraceEvent& event :
         testing_support::EventsNamed(testing_support::ReadTrace(trace_path_), "frame")) {
      const auto found = event.find("pid");
      if (found != event.end() && found->second == text) return true;
    }
    return false;
  }

  // Notes processes that have ended and drops their files.
  void Reap() {
    for (auto it = children_.begin(); it != children_.end();) {
      if (const std::optional<DWORD> code = it->process.Wait(0)) {
        ++figures_.exit_codes[*code];
        if (*code != 0) {
          std::printf("start %zu (%s) ended with %lu; its standard error is kept in %s\n", it->number,
                      it->kestrela ? "kestrela.exe" : "bare program", *code,
                      testing_support::Utf8(it->error_path).c_str());
        } else {
          DeleteFileW(it->error_path.c_str());
        }
        it = children_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // At most one process left, and that one an instance that has shown its first frame.
  bool Settled() {
    Reap();
    if (children_.empty()) return true;
    return children_.size() == 1 && Instance() == children_.front().process.id();
  }

  void KillAll() {
    for (Child& child : children_) child.process.Kill();
    Reap();
    testing_support::WaitUntil([] { return FindWindowW(kWindowClassName, kWindowTitle) == nullptr; }, 20000);
  }

  std::wstring out_;
  std::wstring trace_path_;
  int burst_;
  bool bare_;
  bool wine_debug_;
  std::mt19937 random_;
  std::deque<Child> children_;
  std::map<DWORD, size_t> known_;  // the start each pid was last given to
  Figures figures_;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kestrela_stress_starts OUT_FOLDER [STARTS] [--burst N] [--bare] [--no-wine-debug]\n");
    return 2;
  }
  const std::wstring out = argv[1];
  size_t target = 2000;
  int burst = 5;
  bool bare = false;
  bool wine_debug = true;
  for (int i = 2; i < argc; ++i) {
    const std::wstring argument = argv[i];
    if (argument == L"--burst" && i + 1 < argc) {
      burst = std::max(1, _wtoi(argv[++i]));
    } else if (argument == L"--bare") {
      bare = true;
    } else if (argument == L"--no-wine-debug") {
      wine_debug = false;
    } else {
      target = std::wcstoul(argv[i], nullptr, 10);
    }
  }
  CreateDirectoryW(out.c_str(), nullptr);

  const ULONGLONG begin = GetTickCount64();
  Stress stress(out, burst, bare, wine_debug);
  stress.Run(target);
  const Figures& figures = stress.figures();
  const double seconds = (GetTickCount64() - begin) / 1000.0;
  std::printf("\nstress-starts: %zu starts in %zu rounds in %.0f s (%.1f starts/s), %s, Wine channels %s\n",
              figures.starts, figures.rounds, seconds, figures.starts / seconds,
              bare ? "bursts of a bare program" : "bursts of kestrela.exe", wine_debug ? "on" : "off");
  std::printf("refused by CreateProcessW:");
  for (const auto& [error, times] : figures.refused) std::printf(" %zu with error %lu;", times, error);
  std::printf("%s\n", figures.refused.empty() ? " none" : "");
  std::printf("refused once and started on the second try: %zu\n", figures.retried);
  std::printf("exit codes:");
  for (const auto& [code, times] : figures.exit_codes) std::printf(" %lu (%zu times);", code, times);
  std::printf("\nrounds that did not settle: %zu\n", figures.rounds_unsettled);
  // What Wine said outside any process's lines (a new process's Unix side before its debug output
  // is set up): told next to the refusals.
  std::map<std::string, size_t> unprefixed;
  std::istringstream log(testing_support::ReadFileBytes(out + L"\\wine.log"));
  for (std::string line; std::getline(log, line);) {
    if (line.rfind("err:", 0) == 0 || line.rfind("wine:", 0) == 0) ++unprefixed[line];
  }
  std::printf("Wine's own errors in wine.log:");
  for (const auto& [line, times] : unprefixed) std::printf("\n  %zu times: %s", times, line.c_str());
  std::printf("%s\n", unprefixed.empty() ? " none" : "");
  return stress.Refusals() == 0 ? 0 : 1;
}
