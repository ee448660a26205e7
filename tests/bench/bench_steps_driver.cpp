// What a first start's time and memory are made of: runs the bench's programs and bench_steps.exe
// with one step more at a time, in rounds whose order rotates, and prints the medians:
//   bench_steps_driver.exe BENCH_BUNDLE_DIR BIN_DIR BUNDLE_DIR OUT_DIR [LABEL...]
// For each run: the time from CreateProcessW until its window is visible, and the working set, its
// peak and the private bytes then and after the settle time (KESTRELA_STEPS_SETTLE_MS, 1000 by
// default), also written to OUT_DIR\runs.csv; and bench_steps.exe's own time and working set after
// each step (OUT_DIR\steps-LABEL.log). LABELs pick variants (all by default); KESTRELA_BENCH_RUNS
// runs of each (10 by default), after a warm-up.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/kestrela_process.h"
#include "support/test_support.h"

#include "bench_clock.h"

namespace {

// The label does three jobs: it is matched against the command line's LABELs, it is the first
// column of runs.csv, and it names the steps log. Two rows with one label would therefore mix
// their steps in one log.
struct Variant {
  const char* label;
  const wchar_t* program;  // in the bench's bundle ("@" first: in BIN_DIR, "%" first: in BUNDLE_DIR)
  const wchar_t* arguments;
  const wchar_t* title;
};

// Rows are read against each other: "create" less "bundle" is the cost of making the engine, and
// "crash" or "log" less "flutter" the cost of that one step. The title has to be the one the
// program will show, which for bench_steps.exe is "Kestrela" when "flutter" is among the arguments
// and "BareWindow" otherwise; with the wrong one a run waits out its 30 seconds and fails.
const Variant kVariants[] = {
    {"bare", L"@bench_window.exe", L"", L"BareWindow"},
    {"steps", L"bench_steps.exe", L"", L"BareWindow"},
    {"ole32", L"bench_steps.exe", L"ole32", L"BareWindow"},
    {"dwmapi", L"bench_steps.exe", L"dwmapi", L"BareWindow"},
    {"advapi32", L"bench_steps.exe", L"advapi32", L"BareWindow"},
    {"shell32", L"bench_steps.exe", L"shell32", L"BareWindow"},
    {"system", L"bench_steps.exe", L"system", L"BareWindow"},
    {"system_com", L"bench_steps.exe", L"system com", L"BareWindow"},
    {"engine", L"bench_steps.exe", L"system com engine", L"BareWindow"},
    {"bundle", L"bench_steps.exe", L"system com bundle", L"BareWindow"},
    {"create", L"bench_steps.exe", L"system com bundle create", L"BareWindow"},
    {"flutter", L"bench_steps.exe", L"system com bundle flutter", L"Kestrela"},
    {"crash", L"bench_steps.exe", L"system com bundle crash flutter", L"Kestrela"},
    {"log", L"bench_steps.exe", L"system com bundle log flutter", L"Kestrela"},
    {"handlers", L"bench_steps.exe", L"handlers", L"BareWindow"},
    {"capture", L"bench_steps.exe", L"handlers capture", L"BareWindow"},
    {"logonly", L"bench_steps.exe", L"log", L"BareWindow"},
    {"com", L"bench_steps.exe", L"com", L"BareWindow"},
    {"mutex", L"bench_steps.exe", L"mutex", L"BareWindow"},
    {"restart", L"bench_steps.exe", L"restart", L"BareWindow"},
    {"placement", L"bench_steps.exe", L"placement", L"BareWindow"},
    {"theme", L"bench_steps.exe", L"theme", L"BareWindow"},
    {"dpi", L"bench_steps.exe", L"engine dpi", L"BareWindow"},
    {"floor", L"bench_floor.exe", L"", L"Kestrela"},
    {"reference", L"bench_same_libraries.exe", L"", L"Kestrela"},
    {"kestrela", L"%kestrela.exe", L"", L"Kestrela"},
};

// One entry per counted run that succeeded, at the same index in every vector. Memory is kept in
// bytes and turned into MiB only when the table is printed.
struct Figures {
  std::vector<double> frame_ms, frame_ws, settled_ws, settled_peak, frame_private;
};

// Works on its own copy, since it sorts. With an even count the two middle values are averaged: 1,
// 2, 4, 9 gives 3. No values gives 0, so a variant whose runs all failed prints as a row of zeros.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// "step=ms/KiB" after the entry's time, in the order the steps ran: medians, as "step ms/MiB".
std::string StepMedians(const std::wstring& log) {
  FILE* file = _wfopen(log.c_str(), L"rb");
  if (file == nullptr) return {};
  // The map sorts by name, so the order in which the steps were first seen is kept apart.
  std::vector<std::string> order;
  std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> steps;
  char line[2048];
  while (std::fgets(line, sizeof(line), file)) {
    for (char* token = std::strtok(line, " \r\n"); token != nullptr; token = std::strtok(nullptr, " \r\n")) {
      char name[64];
      double ms = 0;
      double kib = 0;
      // Only a token with all three parts counts: "ole32=1.30/5120" is read as ole32, 1.3 ms and
      // 5120 KiB, and printed as "ole32 1.3/5.0" when it is the median. The line's first token,
      // "entry=" and a time, has no slash, gives two parts and is passed over.
      if (std::sscanf(token, "%63[^=]=%lf/%lf", name, &ms, &kib) != 3) continue;
      if (!steps.count(name)) order.push_back(name);
      steps[name].first.push_back(ms);
      steps[name].second.push_back(kib);
    }
  }
  std::fclose(file);
  std::string text;
  for (const std::string& name : order) {
    char part[128];
    std::snprintf(part, sizeof(part), " %s %.1f/%.1f", name.c_str(), Median(steps[name].first),
                  Median(steps[name].second) / 1024);
    text += part;
  }
  return text;
}

// The counters start zeroed, so a query that fails is recorded as 0 bytes.
PROCESS_MEMORY_COUNTERS Memory(HANDLE process) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  GetProcessMemoryInfo(process, &counters, sizeof(counters));
  return counters;
}

HWND VisibleWindowOf(DWORD id, const wchar_t* title) {
  HWND window = FindWindowW(nullptr, title);
  if (window == nullptr || !IsWindowVisible(window)) return nullptr;
  DWORD owner = 0;
  // The title alone does not tell whose window it is, as several variants share one. Without the
  // owner's check a window of another process would end the wait too early.
  GetWindowThreadProcessId(window, &owner);
  return owner == id ? window : nullptr;
}

// Unset, not a number, zero and negative all give the fallback. Nothing in it is tied to time, and
// the number of runs is read through it too.
DWORD Milliseconds(const char* name, DWORD fallback) {
  const char* value = std::getenv(name);
  const int parsed = value ? std::atoi(value) : 0;
  return parsed > 0 ? static_cast<DWORD>(parsed) : fallback;
}

// One run; false (and why, on standard error) when the window did not come.
bool Run(const Variant& variant, const std::wstring& program, const std::wstring& out, DWORD settle_ms, int run,
         FILE* csv, Figures* figures) {
  const std::wstring log =
      out + L"\\steps-" + std::wstring(variant.label, variant.label + strlen(variant.label)) + L".log";
  // Taken before the process is made, so that the cost of creating it is part of frame_ms.
  const double start = Now();
  // Only counted runs are given the log's path; the warm-up, run -1, must not add a line to the
  // medians.
  testing_support::Process process =
      testing_support::Process::Start(program, variant.arguments, {{L"KESTRELA_STEPS_LOG", run >= 0 ? log : L""}});
  if (!process.started()) {
    std::fprintf(stderr, "bench_steps_driver: %s could not be started (error %lu)\n", variant.label,
                 static_cast<unsigned long>(process.start_error()));
    return false;
  }
  // From here the handle is closed by this function, on the failure path as well as at the end.
  HANDLE handle = process.Release();
  HWND window = nullptr;
  const ULONGLONG deadline = GetTickCount64() + 30000;
  while ((window = VisibleWindowOf(process.id(), variant.title)) == nullptr) {
    // Asked without waiting, so that a program that ends early is reported at once with its exit
    // code and not after the full 30 seconds.
    const bool ended = WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
    if (ended || GetTickCount64() > deadline) {
      DWORD code = 0;
      GetExitCodeProcess(handle, &code);
      if (ended) {
        std::fprintf(stderr, "bench_steps_driver: %s ended (exit code %lu) before its window showed\n", variant.label,
                     static_cast<unsigned long>(code));
      } else {
        std::fprintf(stderr, "bench_steps_driver: %s showed no window in 30 s\n", variant.label);
      }
      TerminateProcess(handle, 1);
      CloseHandle(handle);
      return false;
    }
    // The window is found by polling, so frame_ms is late by up to one sleep, which can last as
    // long as a tick of the system's timer.
    Sleep(1);
  }
  const double frame_ms = (Now() - start) * 1e3;
  // Read before the settle time, while the process has just shown its window; the second reading
  // below is what it grew or shrank to.
  const PROCESS_MEMORY_COUNTERS at_frame = Memory(handle);
  Sleep(settle_ms);
  const PROCESS_MEMORY_COUNTERS settled = Memory(handle);
  PostMessageW(window, WM_CLOSE, 0, 0);
  if (WaitForSingleObject(handle, 10000) != WAIT_OBJECT_0) TerminateProcess(handle, 1);
  // Termination is not immediate, so the end is waited for again; a process still running would
  // disturb the next run's figures.
  WaitForSingleObject(handle, 10000);
  CloseHandle(handle);
  if (run >= 0) {
    // No heading is written. The columns are label, run, start in seconds, frame ms, then bytes:
    // working set and peak at the frame, the same two once settled, and private bytes at the frame
    // and once settled.
    std::fprintf(csv, "%s,%d,%.6f,%.2f,%zu,%zu,%zu,%zu,%zu,%zu\n", variant.label, run, start, frame_ms,
                 at_frame.WorkingSetSize, at_frame.PeakWorkingSetSize, settled.WorkingSetSize,
                 settled.PeakWorkingSetSize, at_frame.PagefileUsage, settled.PagefileUsage);
    // Flushed after each row, so that the runs already done are on disk if the driver is stopped
    // midway.
    std::fflush(csv);
    figures->frame_ms.push_back(frame_ms);
    figures->frame_ws.push_back(static_cast<double>(at_frame.WorkingSetSize));
    figures->settled_ws.push_back(static_cast<double>(settled.WorkingSetSize));
    figures->settled_peak.push_back(static_cast<double>(settled.PeakWorkingSetSize));
    figures->frame_private.push_back(static_cast<double>(at_frame.PagefileUsage));
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench_steps_driver BENCH_BUNDLE_DIR BIN_DIR BUNDLE_DIR OUT_DIR [LABEL...]\n");
    return 2;
  }
  const std::wstring bench_bundle = argv[1];
  const std::wstring bin = argv[2];
  const std::wstring bundle = argv[3];
  const std::wstring out = argv[4];
  std::vector<const Variant*> chosen;
  for (const Variant& variant : kVariants) {
    // Without LABELs every variant is wanted. With them the variants still run in the table's
    // order, and a LABEL that matches no row is ignored.
    bool wanted = argc == 5;
    for (int i = 5; i < argc; ++i) {
      wanted |= testing_support::Utf8(argv[i]) == variant.label;
    }
    if (wanted) chosen.push_back(&variant);
  }
  // "@bench_window.exe" becomes BIN_DIR\bench_window.exe, and "%kestrela.exe" becomes
  // BUNDLE_DIR\kestrela.exe.
  auto path_of = [&](const Variant& variant) {
    const std::wstring program = variant.program;
    if (program[0] == L'@') return bin + L"\\" + program.substr(1);
    if (program[0] == L'%') return bundle + L"\\" + program.substr(1);
    return bench_bundle + L"\\" + program;
  };
  const int runs = static_cast<int>(Milliseconds("KESTRELA_BENCH_RUNS", 10));
  const DWORD settle_ms = Milliseconds("KESTRELA_STEPS_SETTLE_MS", 1000);
  FILE* csv = _wfopen((out + L"\\runs.csv").c_str(), L"ab");
  if (csv == nullptr) return 1;
  // Keyed by the row's address, which stays valid because the table is static.
  std::map<const Variant*, Figures> figures;
  for (const Variant* variant : chosen) {
    Run(*variant, path_of(*variant), out, settle_ms, -1, csv, &figures[variant]);  // warm-up
  }
  for (int i = 0; i < runs; ++i) {
    for (size_t step = 0; step < chosen.size(); ++step) {
      // Each round starts one variant further on: with three chosen, the rounds go 0 1 2, then 1 2
      // 0, then 2 0 1. A drift of the machine within a round is so spread over the variants. With
      // none chosen the inner loop does not run, and nothing is divided by zero.
      const Variant& variant = *chosen[(i + step) % chosen.size()];
      // A failed run has already been reported and adds no figures, so the medians are then taken
      // over fewer runs.
      Run(variant, path_of(variant), out, settle_ms, i, csv, &figures[&variant]);
    }
    std::fprintf(stderr, "round %d of %d\n", i + 1, runs);
  }
  std::fclose(csv);

  constexpr double kMiB = 1048576;
  std::printf("%-11s %9s %9s %9s %9s %9s  %s\n", "variant", "frame ms", "WS MiB", "WS later", "peak", "private",
              "bench_steps.exe's steps: ms / working set after, MiB");
  for (const Variant* variant : chosen) {
    const Figures& f = figures[variant];
    // Has to be built just as Run builds it, or the steps' column stays empty. It is also empty
    // for a program that writes no such log.
    const std::wstring log =
        out + L"\\steps-" + std::wstring(variant->label, variant->label + strlen(variant->label)) + L".log";
    std::printf("%-11s %9.1f %9.1f %9.1f %9.1f %9.1f %s\n", variant->label, Median(f.frame_ms),
                Median(f.frame_ws) / kMiB, Median(f.settled_ws) / kMiB, Median(f.settled_peak) / kMiB,
                Median(f.frame_private) / kMiB, StepMedians(log).c_str());
  }
  return 0;
}
