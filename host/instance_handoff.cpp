#include "host/instance_handoff.h"

#include <algorithm>
#include <string>
#include <vector>

#include "window/window_names.h"

namespace {

// Between two looks for the window, the later start waits this long for the mutex.
constexpr DWORD kPollIntervalMs = 50;

// A window without the relay's mark that answers without taking the record is not ready yet (its
// relay is not in place) or belongs to an older build, which took the record but answered 0. One
// still there after this long, and still not marked, is taken to be the latter, and the later
// start ends.
constexpr DWORD kAnsweredWithoutTakingGraceMs = 2000;

// A running instance that does not answer must not keep later starts waiting for ever; no send
// outlasts the time left of the start's bound either.
constexpr ULONGLONG kSendTimeoutMs = 10000;

// By class and title both: another program's window may well be titled "Kestrela" (an Explorer
// window open on the install folder is).
HWND FindInstanceWindow() { return FindWindowW(kWindowClassName, kWindowTitle); }

enum class SendResult { kTaken, kAnsweredWithoutTaking, kNoAnswer };

SendResult SendLink(HWND window, const std::wstring& link, ULONGLONG deadline) {
  // This process was just started by the user and may take the foreground; the running instance
  // may not, unless allowed to. Without this its SetForegroundWindow only flashes the taskbar.
  DWORD process_id = 0;
  GetWindowThreadProcessId(window, &process_id);
  AllowSetForegroundWindow(process_id);

  COPYDATASTRUCT record{};
  record.dwData = kTokenHandoffTag;
  record.cbData = static_cast<DWORD>((link.size() + 1) * sizeof(wchar_t));
  record.lpData = const_cast<wchar_t*>(link.c_str());
  const ULONGLONG now = GetTickCount64();
  const ULONGLONG time_left = deadline > now ? deadline - now : 0;
  // At least a moment, so that a start whose bound ran out mid-loop still gets one answer.
  const UINT timeout = static_cast<UINT>(std::max<ULONGLONG>(std::min(kSendTimeoutMs, time_left), 1));
  DWORD_PTR result = FALSE;
  if (SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record), SMTO_ABORTIFHUNG, timeout,
                          &result) == 0) {
    return SendResult::kNoAnswer;
  }
  return result != FALSE ? SendResult::kTaken : SendResult::kAnsweredWithoutTaking;
}

ULONGLONG FileTimeTicks(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

ULONGLONG LaterStartDeadline() {
  const ULONGLONG now = GetTickCount64();
  ULONGLONG lived_ms = 0;
  FILETIME created, exited, kernel, user, system_now;
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    GetSystemTimeAsFileTime(&system_now);
    // The system's clock may have been set meanwhile: never more than the bound, never negative.
    if (FileTimeTicks(system_now) > FileTimeTicks(created)) {
      lived_ms = std::min<ULONGLONG>((FileTimeTicks(system_now) - FileTimeTicks(created)) / 10000, kHandOffBoundMs);
    }
  }
  const ULONGLONG left = kHandOffBoundMs - kHandOffEndAllowanceMs;
  return now + (left > lived_ms ? left - lived_ms : 0);
}

ULONGLONG HandOffDeadlineFromNow() { return GetTickCount64() + kHandOffBoundMs - kHandOffEndAllowanceMs; }

LaterStartOutcome HandOffToRunningInstance(HANDLE instance_mutex, const std::wstring& link, ULONGLONG deadline,
                                           HWND* not_answering) {
  // A window is sent the link again only when it answered without taking it and is marked now: a
  // marked window that refuses a record has not taken it (it is ending, or is closing and may yet
  // be kept open), while a window that did not answer in time may still take the record, and a
  // window of an older build (never marked) answers 0 to a record it took, so a second record
  // could push the token twice.
  struct Tried {
    HWND window;
    SendResult result;
    ULONGLONG answered_at;
  };
  std::vector<Tried> tried;
  for (;;) {
    if (HWND window = FindInstanceWindow()) {
      const bool marked = GetPropW(window, kHandoffRelayProperty) != nullptr;
      auto entry = std::find_if(tried.begin(), tried.end(), [window](const Tried& t) { return t.window == window; });
      if (entry == tried.end() || (entry->result == SendResult::kAnsweredWithoutTaking && marked)) {
        const SendResult result = SendLink(window, link, deadline);
        if (result == SendResult::kTaken) return LaterStartOutcome::kHandedOver;
        // An empty link has nothing to lose: an unmarked window that answered is an older build,
        // which came forward, or one still starting, which shows itself with its first frame.
        if (link.empty() && result == SendResult::kAnsweredWithoutTaking && !marked) {
          return LaterStartOutcome::kHandedOver;
        }
        if (entry == tried.end()) entry = tried.insert(tried.end(), Tried{window, result, 0});
        entry->result = result;
        entry->answered_at = GetTickCount64();
      } else if (entry->result == SendResult::kAnsweredWithoutTaking && !marked &&
                 GetTickCount64() - entry->answered_at >= kAnsweredWithoutTakingGraceMs) {
        return LaterStartOutcome::kHandedOver;  // an older build, which took the link without saying so
      }
    }

    if (instance_mutex == nullptr) {
      Sleep(kPollIntervalMs);
    } else {
      // Free once the running instance has ended (abandoned, as it never releases it): then this
      // start owns it and becomes the instance, with its own link. No guard: it is held from then
      // on until this process ends, as the running instance held it.
      const DWORD wait = WaitForSingleObject(instance_mutex, kPollIntervalMs);
      if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) return LaterStartOutcome::kTookOver;
    }
    if (GetTickCount64() >= deadline) break;
  }
  // Hung: the window is there, was sent the link and never answered. A window not there yet (an
  // instance still starting) or one that answered (refusing, or an older build) is not.
  HWND window = FindInstanceWindow();
  auto entry = std::find_if(tried.begin(), tried.end(), [window](const Tried& t) { return t.window == window; });
  if (window == nullptr || entry == tried.end() || entry->result != SendResult::kNoAnswer) {
    return LaterStartOutcome::kGaveUp;
  }
  if (not_answering != nullptr) *not_answering = window;
  return LaterStartOutcome::kNotResponding;
}
