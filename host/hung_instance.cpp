#include "host/hung_instance.h"

#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/support_log.h"
#include "diagnostics/win32_handles.h"
#include "host/command_line.h"
#include "host/process_rights.h"
#include "window/window_names.h"

namespace {

// How long a later start waits for a short answer (WM_NULL) from the window it is about to ask
// about or to end: a window that answers is not hung, and gets the link instead.
constexpr UINT kAnswerCheckMs = 500;
// While the box waits for its user, the window is looked at this often.
constexpr UINT kBoxWatchIntervalMs = 250;

// Whether `window` answers now: Windows does not call it hung, and it handles a WM_NULL in time. A
// window gone meanwhile counts too: its instance is ending, and a hand-off anew takes its place.
bool Answers(HWND window) {
  if (!IsWindow(window)) return true;
  if (IsHungAppWindow(window)) return false;
  DWORD_PTR result = 0;
  return SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, kAnswerCheckMs, &result) != 0;
}

enum class Choice {
  kEnd,       // the user chose Yes
  kLeave,     // the user chose No, or closed the box
  kAnswered,  // the window answered again while the box was up, and the box closed itself
};

// The window the box on this thread asks about, and whether it answered meanwhile: written by the
// box's timer, on this thread, while the box is up. One box at a time.
struct BoxWatch {
  HWND window;
  bool answered = false;
};
BoxWatch* g_box_watch = nullptr;

BOOL CALLBACK CloseBox(HWND window, LPARAM) {
  wchar_t name[8] = {};
  // The dialog class: the box is this thread's only dialog.
  if (GetClassNameW(window, name, 8) > 0 && wcscmp(name, L"#32770") == 0) EndDialog(window, IDNO);
  return TRUE;
}

void CALLBACK WatchBox(HWND, UINT, UINT_PTR, DWORD) {
  if (g_box_watch == nullptr || g_box_watch->answered || !Answers(g_box_watch->window)) return;
  g_box_watch->answered = true;
  EnumThreadWindows(GetCurrentThreadId(), CloseBox, 0);
}

Choice AskUser(bool with_link, HWND window) {
  const wchar_t* text = with_link ? L"Kestrela is running but not responding.\n\n"
                                    L"Do you want to end it and open the link in a new Kestrela? Choose No to leave it "
                                    L"as it is; the link is not opened then."
                                  : L"Kestrela is running but not responding.\n\n"
                                    L"Do you want to end it and open a new Kestrela? Choose No to leave it as it is.";
  BoxWatch watch{window};
  g_box_watch = &watch;
  // A thread timer: the box's own loop runs it.
  const UINT_PTR timer = SetTimer(nullptr, 0, kBoxWatchIntervalMs, WatchBox);
  if (timer == 0) {
    SupportLog("hand-off: the box cannot watch the running instance (error " + std::to_string(GetLastError()) +
               "); it stays up until the user answers");
  }
  // No is the default: the box comes up seconds after the click, when the user may be typing
  // elsewhere, and a stray Enter must not end a program. Topmost: a user who clicked elsewhere
  // meanwhile has taken the foreground from this start, and would not see it otherwise.
  const int answer = MessageBoxW(nullptr, text, kWindowTitle,
                                 MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2 | MB_SETFOREGROUND | MB_TOPMOST);
  if (timer != 0) KillTimer(nullptr, timer);
  g_box_watch = nullptr;
  if (watch.answered) return Choice::kAnswered;
  return answer == IDYES ? Choice::kEnd : Choice::kLeave;
}

enum class EndResult {
  kEnded,          // ended and gone, or gone by itself meanwhile
  kAnotherUser,    // it runs as another user
  kMoreRights,     // it runs with more rights than this start (as administrator, say)
  kDenied,         // this start may not open it: more rights, or another user's, cannot be told apart
  kUnknownRights,  // whose it is or its rights could not be told: error holds why
  kNotEnded,       // it could not be ended, or did not go within the bound: error holds why, if known
};

struct EndAttempt {
  EndResult result;
  DWORD error = ERROR_SUCCESS;
};

// Ends the process of `window` when it is this start's user's and has no more rights, and waits
// for it to go until `deadline`.
EndAttempt EndProcessOf(HWND window, ULONGLONG deadline) {
  DWORD process_id = 0;
  if (GetWindowThreadProcessId(window, &process_id) == 0) return {EndResult::kEnded};  // gone meanwhile
  const UniqueHandle process(
      OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  if (!process) {
    const DWORD error = GetLastError();
    // Denied: a process of higher integrity or another user's keeps this start out.
    return {error == ERROR_ACCESS_DENIED ? EndResult::kDenied : EndResult::kNotEnded, error};
  }
  // A window lives no longer than its process: while it is there with the same id, the process
  // opened is the window's, not a later one that was given the id again.
  DWORD still = 0;
  if (GetWindowThreadProcessId(window, &still) == 0 || still != process_id) return {EndResult::kEnded};

  DWORD error = ERROR_SUCCESS;
  const std::optional<ProcessRights> own = RightsOf(GetCurrentProcess(), error);
  const std::optional<ProcessRights> its = own ? RightsOf(process.get(), error) : std::nullopt;
  if (!own || !its) return {EndResult::kUnknownRights, error};
  if (!SameUser(*own, *its)) return {EndResult::kAnotherUser};
  if (its->level > own->level) return {EndResult::kMoreRights};

  if (!TerminateProcess(process.get(), kExitCodeEndedAtUserRequest)) {
    error = GetLastError();
    // Already ending by itself: as good as ended.
    if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return {EndResult::kEnded};
    return {EndResult::kNotEnded, error};
  }
  SupportLog("hand-off: the running instance (process " + std::to_string(process_id) +
             ") did not respond and was ended at the user's request");
  const ULONGLONG now = GetTickCount64();
  const DWORD wait = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
  if (WaitForSingleObject(process.get(), wait) != WAIT_OBJECT_0) return {EndResult::kNotEnded, WAIT_TIMEOUT};
  return {EndResult::kEnded};
}

std::wstring WhyNotEnded(const EndAttempt& attempt) {
  const std::wstring error = L" (error " + std::to_wstring(attempt.error) + L")";
  switch (attempt.result) {
    case EndResult::kAnotherUser:
      return L"it runs as another user";
    case EndResult::kMoreRights:
      return L"it runs with more rights than this Kestrela (as administrator, say)";
    case EndResult::kDenied:
      return L"it runs as administrator or as another user";
    case EndResult::kUnknownRights:
      return L"its rights could not be read" + error;
    case EndResult::kNotEnded:
      return attempt.error == WAIT_TIMEOUT
                 ? L"it did not end within " + std::to_wstring(kEndHungInstanceBoundMs / 1000) + L" seconds"
                 : L"it could not be ended" + error;
    case EndResult::kEnded:
      break;
  }
  return {};
}

}  // namespace

LaterStartOutcome AskToEndHungInstance(HANDLE instance_mutex, const std::wstring& link, HWND window) {
  // Looked at again just before the box, while it is up, and after Yes just before the end: a
  // window that answers is not hung, whatever it did a moment ago, and gets the link.
  const bool answers = Answers(window);
  const Choice choice = answers ? Choice::kAnswered : AskUser(!link.empty(), window);
  if (choice == Choice::kLeave) return LaterStartOutcome::kLeftRunning;
  if (choice == Choice::kAnswered || Answers(window)) {
    SupportLog(answers                       ? "hand-off: the running instance answers again; no box"
               : choice == Choice::kAnswered ? "hand-off: the running instance answered again; the box closed itself"
                                             : "hand-off: the running instance answered again after Yes; not ended");
    return HandOffToRunningInstance(instance_mutex, link, HandOffDeadlineFromNow());
  }
  // The bound runs again from the user's answer.
  const ULONGLONG end_deadline = GetTickCount64() + kEndHungInstanceBoundMs;
  const EndAttempt attempt = EndProcessOf(window, end_deadline);
  if (attempt.result != EndResult::kEnded) {
    const std::wstring why = WhyNotEnded(attempt);
    SupportLog("hand-off: the running instance, which did not respond, could not be ended: " + ToUtf8(why.c_str()));
    const std::wstring text = L"Kestrela cannot end the running Kestrela: " + why + L"." +
                              (link.empty() ? L"" : L"\n\nThe link was not opened.");
    MessageBoxW(nullptr, text.c_str(), kWindowTitle, MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
    return LaterStartOutcome::kCouldNotEnd;
  }
  // Its mutex is abandoned now: this start takes it, unless another start was quicker, which then
  // takes the link.
  return HandOffToRunningInstance(instance_mutex, link, HandOffDeadlineFromNow());
}
