// kestrela_stress_ends [STARTS] [SEED]: starts Kestrela STARTS times (default 1000), one at a time, and
// ends each at a random instant of its first seconds, half of them killed (TerminateProcess, as Task
// Manager does) and half closed (WM_CLOSE to its window as soon as there is one, the user's quick
// close). After each end it counts what is left running of the bundle (the instance itself, its
// crash watcher), waiting a few seconds for them to go; what is left is counted, named and ended.
//
// The starts are made outside any job of the stress's, so that nothing but Kestrela's own care ends
// what Kestrela started. Ends with the figures, and exit code 1 when anything was left behind.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/kestrela_process.h"
#include "support/test_support.h"
#include "window/window_names.h"

namespace {

// The instants an end is drawn from: most in the first 0.6 s (the start, the watcher's start), some
// up to the watcher's set-up a few seconds in.
constexpr DWORD kEarlyEndMs = 600;
constexpr DWORD kLateEndMs = 4000;
// How long what a start left may take to go once it has ended, and how long a closed start may take.
constexpr DWORD kLeftBehindBoundMs = 5000;
constexpr DWORD kEndBoundMs = 20000;

const wchar_t* const kBundlePrograms[] = {L"kestrela.exe", L"kestrela_crash_watcher.exe"};

std::vector<testing_support::RunningProcess> BundleProcessesRunning() {
  std::vector<testing_support::RunningProcess> running;
  for (const wchar_t* name : kBundlePrograms) {
    for (testing_support::RunningProcess& process : testing_support::ProcessesNamed(name)) {
      running.push_back(std::move(process));
    }
  }
  return running;
}

HWND WindowOf(DWORD process_id) {
  HWND window = nullptr;
  while ((window = FindWindowExW(nullptr, window, kWindowClassName, kWindowTitle)) != nullptr) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == process_id) return window;
  }
  return nullptr;
}

struct Figures {
  size_t starts = 0;
  size_t killed = 0;
  size_t closed = 0;
  size_t not_started = 0;
  size_t close_overran = 0;  // a close that did not end the start within its bound (then killed)
  size_t left_behind = 0;
};

// Starts kestrela.exe, outside any job, with no standard handle of the stress's. The process, or
// null.
HANDLE StartKestrela(const std::wstring& program, DWORD& id) {
  std::wstring command_line = L"\"" + program + L"\"";
  const std::wstring directory = program.substr(0, program.find_last_of(L'\\'));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, directory.c_str(),
                      &startup, &info)) {
    return nullptr;
  }
  CloseHandle(info.hThread);
  id = info.dwProcessId;
  return info.hProcess;
}

void EndOne(Figures& figures, std::mt19937& random, const std::wstring& program) {
  const bool kill = (random() & 1) != 0;
  const DWORD limit = random() % 4 == 0 ? kLateEndMs : kEarlyEndMs;
  const DWORD after_ms = static_cast<DWORD>(random() % (limit + 1));
  DWORD id = 0;
  const HANDLE process = StartKestrela(program, id);
  ++figures.starts;
  if (process == nullptr) {
    ++figures.not_started;
    return;
  }
  const ULONGLONG started = GetTickCount64();
  if (kill) {
    WaitForSingleObject(process, after_ms);
    TerminateProcess(process, 99);
    ++figures.killed;
  } else {
    // The quick close: as soon as there is a window once the instant has come.
    WaitForSingleObject(process, after_ms);
    HWND window = nullptr;
    while (WaitForSingleObject(process, 0) == WAIT_TIMEOUT && GetTickCount64() - started < kEndBoundMs &&
           (window = WindowOf(id)) == nullptr) {
      Sleep(1);
    }
    if (window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(process, kEndBoundMs) != WAIT_OBJECT_0) {
      ++figures.close_overran;
      TerminateProcess(process, 99);
    }
    ++figures.closed;
  }
  WaitForSingleObject(process, INFINITE);
  CloseHandle(process);

  std::vector<testing_support::RunningProcess> left;
  const ULONGLONG deadline = GetTickCount64() + kLeftBehindBoundMs;
  while (!(left = BundleProcessesRunning()).empty() && GetTickCount64() < deadline) Sleep(20);
  for (const testing_support::RunningProcess& running : left) {
    ++figures.left_behind;
    std::printf("left behind by start %zu (%s after %lu ms, process %lu): %ls (process %lu, parent %lu)\n",
                figures.starts, kill ? "killed" : "closed", after_ms, id, running.file_name.c_str(), running.id,
                running.parent);
    std::fflush(stdout);
    if (HANDLE stray = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, running.id)) {
      TerminateProcess(stray, 99);
      WaitForSingleObject(stray, kLeftBehindBoundMs);
      CloseHandle(stray);
    }
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const size_t target = argc > 1 ? std::wcstoul(argv[1], nullptr, 10) : 1000;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::wcstoul(argv[2], nullptr, 10)) : GetTickCount();
  std::printf("stress-ends: %zu starts, seed %u\n", target, seed);
  std::fflush(stdout);
  if (!BundleProcessesRunning().empty()) {
    std::printf("stress-ends: Kestrela runs already; end it first\n");
    return 2;
  }
  const std::wstring program = testing_support::BundleDirectory() + L"\\kestrela.exe";
  std::mt19937 random(seed);
  Figures figures;
  while (figures.starts < target) {
    EndOne(figures, random, program);
    if (figures.starts % 100 == 0) {
      std::printf("%zu starts: %zu killed, %zu closed, %zu left behind\n", figures.starts, figures.killed,
                  figures.closed, figures.left_behind);
      std::fflush(stdout);
    }
  }
  std::printf(
      "stress-ends: %zu starts (%zu killed, %zu closed at random instants), %zu not started, %zu closes that "
      "overran their bound, %zu processes left behind\n",
      figures.starts, figures.killed, figures.closed, figures.not_started, figures.close_overran, figures.left_behind);
  return figures.left_behind == 0 ? 0 : 1;
}
