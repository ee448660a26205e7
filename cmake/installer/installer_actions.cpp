// The installer's custom actions: install, upgrade, repair and uninstall first close a Kestrela
// that runs from the installation folder, and an installation or repair that closed one starts it
// again once it is done.
//
// Files of a running kestrela.exe cannot be replaced at once: Windows Installer would queue the work
// for the next restart (and Wine reports success while leaving the files). A user would then run an
// old program after an upgrade, or a half-removed one after an uninstall. So nothing changes while
// Kestrela runs: one that does not end within kCloseBound fails the installation before anything
// has changed, as a refusal that closing Kestrela and running the installer again completes.
//
// The close is Restart Manager's, with the same messages: WM_QUERYENDSESSION with
// ENDSESSION_CLOSEAPP, then WM_ENDSESSION. Kestrela answers it as it answers the end of the session:
// it delivers the tokens it took, saves where its window is and ends by itself. Restart Manager
// itself is not called: Wine's only pretends to work, and this way one path serves everywhere.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <tlhelp32.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/win32_handles.h"
#include "window/restart_argument.h"
#include "window/window_names.h"

namespace {

// How long Kestrela has to end once asked. It ends within 5 seconds of the end's beginning
// whatever its application does (a watchdog ends it then); the rest is room for a loaded machine.
constexpr DWORD kCloseBound = 15000;

// While programs from the folder still run, how often to look again for a window to close: a start
// made just now may show its window only after the first look.
constexpr DWORD kLookAgainMs = 100;

// The private property that holds the program to start again, set only when one was closed (and
// may be started again: see CloseRunningKestrela). Private, so that no command line can set it.
constexpr wchar_t kClosedProgramProperty[] = L"" KESTRELA_CLOSED_PROGRAM_PROPERTY;

// A handle of the installer's (a record), closed with MsiCloseHandle: beside its one user, the only
// code that includes the installer's headers.
struct MsiHandleKind {
  using Type = MSIHANDLE;
  static Type Empty() { return 0; }
  static void Release(Type handle) { MsiCloseHandle(handle); }
};
using UniqueMsiHandle = UniqueResource<MsiHandleKind>;

std::wstring Property(MSIHANDLE install, const wchar_t* name) {
  DWORD size = 0;
  wchar_t empty[1] = L"";
  if (MsiGetPropertyW(install, name, empty, &size) != ERROR_MORE_DATA) return {};
  std::wstring value(size + 1, L'\0');
  size = static_cast<DWORD>(value.size());
  if (MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) return {};
  value.resize(size);
  return value;
}

// A line in the installation's log; with `kind` INSTALLMESSAGE_ERROR, also a dialog when the
// installation has a user interface.
void Report(MSIHANDLE install, INSTALLMESSAGE kind, const std::wstring& text) {
  const UniqueMsiHandle record(MsiCreateRecord(1));
  MsiRecordSetStringW(record.get(), 0, text.c_str());
  MsiProcessMessage(install, kind, record.get());
}

std::wstring ImagePath(HANDLE process) {
  wchar_t path[MAX_PATH * 4];
  DWORD size = MAX_PATH * 4;
  if (!QueryFullProcessImageNameW(process, 0, path, &size)) return {};
  return std::wstring(path, size);
}

bool StartsWithIgnoringCase(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() &&
         CompareStringOrdinal(text.data(), static_cast<int>(prefix.size()), prefix.data(),
                              static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

// A process opened to be waited for, whose program lies in the installation folder.
struct RunningProgram {
  UniqueHandle process;
  std::wstring path;
};

constexpr DWORD kProcessAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;

// The process, when its program lies in `folder` (which ends with a backslash).
std::optional<RunningProgram> ProgramIn(const std::wstring& folder, DWORD process_id) {
  if (process_id == GetCurrentProcessId()) return std::nullopt;
  UniqueHandle process(OpenProcess(kProcessAccess, FALSE, process_id));
  if (!process) return std::nullopt;
  std::wstring path = ImagePath(process.get());
  if (path.empty() || !StartsWithIgnoringCase(path, folder)) return std::nullopt;
  return RunningProgram{std::move(process), std::move(path)};
}

// Every running program whose file lies in `folder`, with or without a window.
std::vector<RunningProgram> RunningProgramsIn(const std::wstring& folder) {
  std::vector<RunningProgram> programs;
  const UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return programs;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    std::optional<RunningProgram> program = ProgramIn(folder, entry.th32ProcessID);
    if (program) programs.push_back(std::move(*program));
  }
  return programs;
}

// Kestrela's windows, found as a later start finds its instance's (by class and title), whose
// program lies in `folder`: a Kestrela run from elsewhere (a build's bundle) holds none of the
// installed files.
std::vector<HWND> KestrelaWindowsIn(const std::wstring& folder) {
  std::vector<HWND> windows;
  for (HWND window = FindWindowExW(nullptr, nullptr, kWindowClassName, kWindowTitle); window != nullptr;
       window = FindWindowExW(nullptr, window, kWindowClassName, kWindowTitle)) {
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    if (ProgramIn(folder, process_id)) windows.push_back(window);
  }
  return windows;
}

DWORD Remaining(ULONGLONG deadline) {
  const ULONGLONG now = GetTickCount64();
  return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

// The integrity level of a process (its label's last sub-authority), when it can be told.
std::optional<DWORD> IntegrityLevel(HANDLE process) {
  UniqueHandle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.receive())) return std::nullopt;
  alignas(TOKEN_MANDATORY_LABEL) unsigned char buffer[sizeof(TOKEN_MANDATORY_LABEL) + SECURITY_MAX_SID_SIZE] = {};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenIntegrityLevel, buffer, sizeof(buffer), &size)) return std::nullopt;
  const PSID sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid;
  if (sid == nullptr || !IsValidSid(sid) || *GetSidSubAuthorityCount(sid) == 0) return std::nullopt;
  return *GetSidSubAuthority(sid, static_cast<DWORD>(*GetSidSubAuthorityCount(sid) - 1));
}

enum class CloseRequest {
  kClosing,  // it agreed and was told to end, or its window has gone already
  kRefused,  // it answered no, or not within the bound
};

// Asks the window to close as Restart Manager does, within what is left of the bound.
CloseRequest AskToClose(HWND window, ULONGLONG deadline) {
  DWORD_PTR answer = FALSE;
  if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, SMTO_NORMAL, Remaining(deadline),
                           &answer) ||
      answer == FALSE) {
    if (!IsWindow(window)) return CloseRequest::kClosing;
    // It goes on: a late query is answered, then cancelled, and Kestrela takes links again.
    SendNotifyMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_CLOSEAPP);
    return CloseRequest::kRefused;
  }
  // Kestrela delivers the tokens it took while handling this, then destroys its window; the wait
  // for its process follows.
  SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_NORMAL, Remaining(deadline), &answer);
  return CloseRequest::kClosing;
}

enum class CloseOutcome {
  kNoneRunning,   // nothing ran from the folder
  kClosed,        // Kestrela's windows were closed and every program from the folder has ended
  kStillRunning,  // a program from the folder still runs: refused, or not ended within the bound
};

struct CloseResult {
  CloseOutcome outcome = CloseOutcome::kNoneRunning;
  std::wstring program;          // kStillRunning: the one that runs; kClosed: the one to start again
  bool may_start_again = false;  // kClosed: the installer runs with no more rights than it did
};

// Closes every Kestrela window of a program from `folder`, and waits until no program from there
// runs, all within kCloseBound.
CloseResult CloseKestrelaIn(MSIHANDLE install, const std::wstring& folder, const std::wstring& product) {
  const ULONGLONG deadline = GetTickCount64() + kCloseBound;
  const std::optional<DWORD> own_level = IntegrityLevel(GetCurrentProcess());
  std::vector<HWND> asked;
  CloseResult result;
  for (;;) {
    for (HWND window : KestrelaWindowsIn(folder)) {
      if (std::find(asked.begin(), asked.end(), window) != asked.end()) continue;
      asked.push_back(window);
      DWORD process_id = 0;
      GetWindowThreadProcessId(window, &process_id);
      const std::optional<RunningProgram> program = ProgramIn(folder, process_id);
      if (!program) continue;  // gone meanwhile
      Report(install, INSTALLMESSAGE_INFO,
             L"Closing " + product + L" (process " + std::to_wstring(process_id) + L") for the installation.");
      if (AskToClose(window, deadline) == CloseRequest::kRefused) {
        result.outcome = CloseOutcome::kStillRunning;
        result.program = program->path;
        return result;
      }
      if (result.outcome != CloseOutcome::kClosed) {
        // Started again only with no more rights than it ran with: never "as administrator"
        // because the installer was.
        const std::optional<DWORD> level = IntegrityLevel(program->process.get());
        result.may_start_again = own_level && level && *own_level <= *level;
        result.program = program->path;
      }
      result.outcome = CloseOutcome::kClosed;
    }

    const std::vector<RunningProgram> running = RunningProgramsIn(folder);
    if (running.empty()) return result;
    if (Remaining(deadline) == 0) {
      result.outcome = CloseOutcome::kStillRunning;
      result.program = running.front().path;
      return result;
    }
    std::vector<HANDLE> handles;
    for (const RunningProgram& program : running) {
      if (handles.size() == MAXIMUM_WAIT_OBJECTS) break;
      handles.push_back(program.process.get());
    }
    WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                           std::min(Remaining(deadline), kLookAgainMs));
  }
}

std::wstring InstallFolder(MSIHANDLE install) {
  std::wstring folder = Property(install, L"INSTALLDIR");
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  return folder;
}

std::wstring FileName(const std::wstring& path) { return path.substr(path.find_last_of(L'\\') + 1); }

}  // namespace

// Runs after CostFinalize, when INSTALLDIR holds the folder the product is or will be in, and
// before anything changes.
extern "C" __declspec(dllexport) UINT __stdcall CloseRunningKestrela(MSIHANDLE install) {
  const std::wstring folder = InstallFolder(install);
  if (folder.empty()) return ERROR_SUCCESS;
  const std::wstring product = Property(install, L"ProductName");
  const CloseResult result = CloseKestrelaIn(install, folder, product);
  switch (result.outcome) {
    case CloseOutcome::kNoneRunning:
      return ERROR_SUCCESS;
    case CloseOutcome::kClosed:
      if (result.may_start_again) {
        MsiSetPropertyW(install, kClosedProgramProperty, result.program.c_str());
      } else {
        Report(install, INSTALLMESSAGE_INFO,
               product + L" will not be started again: the installer runs with more rights than it did.");
      }
      return ERROR_SUCCESS;
    case CloseOutcome::kStillRunning:
      break;
  }
  Report(install, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR),
         product + L" is running (" + FileName(result.program) + L") and did not close within " +
             std::to_wstring(kCloseBound / 1000) + L" seconds. Close " + product +
             L" and try again; nothing has been changed.");
  return ERROR_INSTALL_FAILURE;
}

// Runs once an installation or repair is done, when CloseRunningKestrela closed Kestrela: starts it
// again as the system does after a restart, with kRestartArgument alone (so no link and no token,
// and a start that never asks the user anything). It then opens where the user left it. A start
// that fails leaves the installation as it is, done.
extern "C" __declspec(dllexport) UINT __stdcall StartKestrelaAgain(MSIHANDLE install) {
  const std::wstring program = Property(install, kClosedProgramProperty);
  if (program.empty()) return ERROR_SUCCESS;
  const std::wstring product = Property(install, L"ProductName");
  const std::wstring folder = program.substr(0, program.find_last_of(L'\\') + 1);
  std::wstring command_line = L"\"" + program + L"\" " + kRestartArgument;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                      &startup, &started)) {
    Report(install, INSTALLMESSAGE_INFO,
           product + L" could not be started again (error " + std::to_wstring(GetLastError()) + L").");
    return ERROR_SUCCESS;
  }
  const UniqueHandle process(started.hProcess);
  const UniqueHandle thread(started.hThread);
  Report(install, INSTALLMESSAGE_INFO,
         L"Started " + product + L" again (process " + std::to_wstring(started.dwProcessId) + L").");
  return ERROR_SUCCESS;
}
