#include "host/hung_instance.h"

#include <optional>
#include <string>
#include <vector>

#include "diagnostics/support_log.h"
#include "diagnostics/win32_handles.h"
#include "host/command_line.h"
#include "window/window_names.h"

namespace {

bool UserChoosesToEnd(bool with_link) {
  const wchar_t* text = with_link ? L"Kestrela is running but not responding.\n\n"
                                    L"Do you want to end it and open the link in a new Kestrela? Choose No to leave it "
                                    L"as it is; the link is not opened then."
                                  : L"Kestrela is running but not responding.\n\n"
                                    L"Do you want to end it and open a new Kestrela? Choose No to leave it as it is.";
  // No is the default: the box comes up seconds after the click, when the user may be typing
  // elsewhere, and a stray Enter must not end a program.
  return MessageBoxW(nullptr, text, kWindowTitle, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2 | MB_SETFOREGROUND) ==
         IDYES;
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

// A process token's information of the given class; no value when unreadable. The heap's blocks
// are aligned for the SIDs and pointers it holds.
std::optional<std::vector<unsigned char>> TokenInformation(HANDLE process, TOKEN_INFORMATION_CLASS kind, DWORD& error) {
  UniqueHandle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.receive())) {
    error = GetLastError();
    return std::nullopt;
  }
  DWORD size = 0;
  GetTokenInformation(token.get(), kind, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), kind, buffer.data(), size, &size)) {
    error = GetLastError();
    return std::nullopt;
  }
  return buffer;
}

// The user's SID and the integrity level (the label's last sub-authority) of a process.
struct Rights {
  std::vector<unsigned char> user;   // TOKEN_USER
  std::vector<unsigned char> label;  // TOKEN_MANDATORY_LABEL
  PSID UserSid() const { return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid; }
  DWORD Level() const {
    const PSID sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid;
    return *GetSidSubAuthority(sid, static_cast<DWORD>(*GetSidSubAuthorityCount(sid) - 1));
  }
};

std::optional<Rights> RightsOf(HANDLE process, DWORD& error) {
  std::optional<std::vector<unsigned char>> user = TokenInformation(process, TokenUser, error);
  std::optional<std::vector<unsigned char>> label = TokenInformation(process, TokenIntegrityLevel, error);
  if (!user || !label) return std::nullopt;
  Rights rights{std::move(*user), std::move(*label)};
  const PSID label_sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(rights.label.data())->Label.Sid;
  if (!IsValidSid(rights.UserSid()) || label_sid == nullptr || !IsValidSid(label_sid) ||
      *GetSidSubAuthorityCount(label_sid) == 0) {
    error = ERROR_INVALID_SID;
    return std::nullopt;
  }
  return rights;
}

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

  // Checking rights binds advapi32, which only this path needs: from the system's folder, as the
  // instance loads it.
  if (LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) == nullptr) {
    return {EndResult::kUnknownRights, GetLastError()};
  }
  DWORD error = ERROR_SUCCESS;
  const std::optional<Rights> own = RightsOf(GetCurrentProcess(), error);
  const std::optional<Rights> its = own ? RightsOf(process.get(), error) : std::nullopt;
  if (!own || !its) return {EndResult::kUnknownRights, error};
  if (!EqualSid(own->UserSid(), its->UserSid())) return {EndResult::kAnotherUser};
  if (its->Level() > own->Level()) return {EndResult::kMoreRights};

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
  if (!UserChoosesToEnd(!link.empty())) return LaterStartOutcome::kLeftRunning;
  // The bound runs again from the user's answer.
  const ULONGLONG end_deadline = GetTickCount64() + kEndHungInstanceBoundMs;
  const EndAttempt attempt = EndProcessOf(window, end_deadline);
  if (attempt.result != EndResult::kEnded) {
    const std::wstring why = WhyNotEnded(attempt);
    SupportLog("hand-off: the running instance, which did not respond, could not be ended: " + ToUtf8(why.c_str()));
    const std::wstring text = L"Kestrela cannot end the running Kestrela: " + why + L"." +
                              (link.empty() ? L"" : L"\n\nThe link was not opened.");
    MessageBoxW(nullptr, text.c_str(), kWindowTitle, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    return LaterStartOutcome::kCouldNotEnd;
  }
  // Its mutex is abandoned now: this start takes it, unless another start was quicker, which then
  // takes the link.
  return HandOffToRunningInstance(instance_mutex, link, HandOffDeadlineFromNow());
}
