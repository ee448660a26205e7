#include "host/instance_handoff.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/support_log.h"
#include "diagnostics/win32_handles.h"
#include "host/process_rights.h"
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

// A ready window takes each sender's record once, so a send to it that was not answered is sent
// again: each waits this long at most, and the window's state is looked at again in between.
constexpr ULONGLONG kResendTimeoutMs = 1000;

enum class SendResult {
  kNotSent,                // not yet sent, or not sent while Windows calls the window hung
  kTaken,                  // the relay took the record
  kAnsweredWithoutTaking,  // the window answered 0: refused, or an older build that took it
  kNoAnswer,               // not answered in time, or not queued (the window hung): it may or may not have it
};

// What the later start knows of one window found under Kestrela's class and title.
struct Candidate {
  HWND window;
  bool kestrelas;  // this user's, at no lower integrity than this start: otherwise it gets nothing
  SendResult result = SendResult::kNotSent;
  bool sent = false;
  ULONGLONG answered_at = 0;
};

// Whether `process` runs this start's own program file: what tells an instance of higher integrity
// (started "as administrator"), which keeps its token from this start, from another user's program.
bool RunsThisProgram(HANDLE process) {
  wchar_t own[MAX_PATH * 2], its[MAX_PATH * 2];
  const DWORD own_length = GetModuleFileNameW(nullptr, own, MAX_PATH * 2);
  DWORD its_length = MAX_PATH * 2;
  if (own_length == 0 || own_length >= MAX_PATH * 2 || !QueryFullProcessImageNameW(process, 0, its, &its_length)) {
    return false;
  }
  return CompareStringOrdinal(own, static_cast<int>(own_length), its, static_cast<int>(its_length), TRUE) == CSTR_EQUAL;
}

// Whether the process of `window` may be sent a link: this start's user's, and not of lower
// integrity than this start (Windows' filter stops only sends from low to high). A process whose
// rights cannot be read is of higher integrity or another user's: only one that runs this very
// program is taken for the former, Kestrela started as administrator.
bool MayBeSentTheLink(HWND window) {
  DWORD process_id = 0;
  if (GetWindowThreadProcessId(window, &process_id) == 0) return false;
  DWORD error = ERROR_SUCCESS;
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  if (!process) error = GetLastError();
  const std::optional<ProcessRights> own = process ? RightsOf(GetCurrentProcess(), error) : std::nullopt;
  const std::optional<ProcessRights> its = own ? RightsOf(process.get(), error) : std::nullopt;
  const char* why = nullptr;
  if (!its) {
    if (own && error == ERROR_ACCESS_DENIED && RunsThisProgram(process.get())) return true;
    why = "of a process whose rights could not be read";
  } else if (!SameUser(*own, *its)) {
    why = "another user's";
  } else if (its->level < own->level) {
    why = "of lower integrity than this start";
  } else {
    return true;
  }
  SupportLog(std::string("hand-off: a window under Kestrela's names is ") + why +
             (its ? "" : " (error " + std::to_string(error) + ")") + "; it is not sent the link");
  return false;
}

// The first window under Kestrela's class and title that may be sent the link, by class and title
// both: another program's window may well be titled "Kestrela" (an Explorer window open on the
// install folder is). Each window is checked once.
Candidate* FindInstanceWindow(std::vector<Candidate>& candidates) {
  for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, kWindowClassName, kWindowTitle)) != nullptr;) {
    auto entry =
        std::find_if(candidates.begin(), candidates.end(), [window](const Candidate& c) { return c.window == window; });
    if (entry == candidates.end()) {
      entry = candidates.insert(candidates.end(), Candidate{window, MayBeSentTheLink(window)});
    }
    if (entry->kestrelas) return &*entry;
  }
  return nullptr;
}

ULONGLONG FileTimeTicks(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// This start, as its records say: its process id and creation time.
HandoffSender ThisSender() {
  HandoffSender sender{GetCurrentProcessId(), 0};
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) sender.created = FileTimeTicks(created);
  return sender;
}

SendResult SendLink(HWND window, const std::vector<unsigned char>& record_bytes, ULONGLONG deadline,
                    ULONGLONG timeout_ms) {
  // This process was just started by the user and may take the foreground; the running instance
  // may not, unless allowed to. Without this its SetForegroundWindow only flashes the taskbar.
  DWORD process_id = 0;
  GetWindowThreadProcessId(window, &process_id);
  AllowSetForegroundWindow(process_id);

  COPYDATASTRUCT record{};
  record.dwData = kTokenHandoffTag;
  record.cbData = static_cast<DWORD>(record_bytes.size());
  record.lpData = const_cast<unsigned char*>(record_bytes.data());
  const ULONGLONG now = GetTickCount64();
  const ULONGLONG time_left = deadline > now ? deadline - now : 0;
  // At least a moment, so that a start whose bound ran out mid-loop still gets one answer.
  const UINT timeout = static_cast<UINT>(std::max<ULONGLONG>(std::min(timeout_ms, time_left), 1));
  DWORD_PTR result = FALSE;
  // A window Windows calls hung is not sent anything (the send would return at once, queued
  // nowhere): not queued, it is sent again when the window takes messages again.
  if (SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record), SMTO_ABORTIFHUNG, timeout,
                          &result) == 0) {
    return SendResult::kNoAnswer;
  }
  return result != FALSE ? SendResult::kTaken : SendResult::kAnsweredWithoutTaking;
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
  // The instance still starting has a bound of its own, from the same moment.
  const ULONGLONG starting_deadline = deadline + (kStillStartingBoundMs - kHandOffBoundMs);
  bool starting_seen = false;
  const std::vector<unsigned char> record = HandoffRecordBytes(link, ThisSender());
  std::vector<Candidate> candidates;
  for (;;) {
    Candidate* found = FindInstanceWindow(candidates);
    if (found != nullptr) {
      HWND window = found->window;
      const bool marked = GetPropW(window, kHandoffRelayProperty) != nullptr;
      const bool ready = GetPropW(window, kHandoffReadyProperty) != nullptr;
      // Marked but not ready: its engine and plugins are still being made, and its thread may take
      // no message for a while. Not hung: it gets the longer bound, and the record once it is ready.
      if (marked && !ready) starting_seen = true;
      // Who is sent the record (again): a ready window whenever it did not take it, as it takes each
      // sender's record once; a marked window that refused it (it has not taken it: it is ending, or
      // is closing and may yet be kept open); and any window once. Never again a window that did
      // not answer and may take the record without knowing senders (an older build's, or one still
      // starting), and never one of an older build that answered 0 (it took the record).
      const bool hung = IsHungAppWindow(window) != FALSE;
      const bool send = !hung && (!found->sent || (ready && found->result != SendResult::kTaken) ||
                                  (marked && found->result == SendResult::kAnsweredWithoutTaking));
      if (send) {
        const ULONGLONG effective = starting_seen ? std::max(deadline, starting_deadline) : deadline;
        const SendResult result = SendLink(window, record, effective, ready ? kResendTimeoutMs : kSendTimeoutMs);
        if (result == SendResult::kTaken) return LaterStartOutcome::kHandedOver;
        // An empty link has nothing to lose: an unmarked window that answered is an older build,
        // which came forward.
        if (link.empty() && result == SendResult::kAnsweredWithoutTaking && !marked) {
          return LaterStartOutcome::kHandedOver;
        }
        found->sent = true;
        found->result = result;
        found->answered_at = GetTickCount64();
      } else if (found->sent && found->result == SendResult::kAnsweredWithoutTaking && !marked &&
                 GetTickCount64() - found->answered_at >= kAnsweredWithoutTakingGraceMs) {
        return LaterStartOutcome::kHandedOver;  // an older build, which took the link without saying so
      } else if (hung && (!found->sent || ready)) {
        found->result = SendResult::kNotSent;  // not answering now, whatever it did before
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
    const ULONGLONG now = GetTickCount64();
    // The mutex held and no window at all past the bound: the instance is still loading what comes
    // before its window (the runtime, the crash watcher, COM, the engine and plugins), which a cold
    // machine makes slow. No box can come for it: it gets the longer bound too.
    if (instance_mutex != nullptr && found == nullptr && now >= deadline) starting_seen = true;
    if (now >= (starting_seen ? std::max(deadline, starting_deadline) : deadline)) break;
  }
  // Hung: the window is there, ready (or of an older build), and it did not answer or Windows calls
  // it hung. A window not there yet, one still starting, or one that answered (refusing, or an
  // older build) is not.
  Candidate* found = FindInstanceWindow(candidates);
  if (found == nullptr) return LaterStartOutcome::kGaveUp;
  const bool marked = GetPropW(found->window, kHandoffRelayProperty) != nullptr;
  const bool ready = GetPropW(found->window, kHandoffReadyProperty) != nullptr;
  const bool not_answered = found->result == SendResult::kNoAnswer ||
                            (found->result == SendResult::kNotSent && IsHungAppWindow(found->window));
  if ((marked && !ready) || !not_answered) return LaterStartOutcome::kGaveUp;
  if (not_answering != nullptr) *not_answering = found->window;
  return LaterStartOutcome::kNotResponding;
}
