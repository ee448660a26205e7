#include "host/token_relay.h"

#include <chrono>
#include <optional>
#include <string>

#include "diagnostics/crash_capture.h"
#include "diagnostics/win32_handles.h"
#include "host/handoff_record.h"
#include "host/process_rights.h"
#include "token/wipe.h"

namespace {

// The relay's timer on the window (the end's are others).
constexpr UINT_PTR kRetryTimer = 0x4B52;

// Whether this process runs above medium integrity (the user started it "as administrator"). Not
// when that cannot be told: the filter then stays where Windows put it.
bool RunsAboveMediumIntegrity() {
  DWORD error = ERROR_SUCCESS;
  const std::optional<DWORD> level = IntegrityLevelOf(GetCurrentProcess(), error);
  return level && *level > SECURITY_MANDATORY_MEDIUM_RID;
}

void BringToFront(HWND window, VirtualDesktop& desktop) {
  // First to the desktop the user is on: brought forward on another, the window would take the user
  // there (or only flash its button there), away from where they clicked the link.
  desktop.MoveToUsersDesktop(window);
  // SW_SHOW would leave a minimised window minimised: the user would see nothing come up.
  ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
  // Windows may still keep the window in the back (the user is typing elsewhere, a full-screen
  // program, the foreground lock): its taskbar button then flashes until the user brings it forward,
  // so the user still sees where the link went.
  if (!SetForegroundWindow(window)) {
    FLASHWINFO flash{sizeof(flash), window, FLASHW_TRAY | FLASHW_TIMERNOFG, 0, 0};
    FlashWindowEx(&flash);
  }
  SetFocus(window);
}

}  // namespace

TokenRelay::TokenRelay(TokenKeeper& tokens, const InstanceEnd& end) : tokens_(tokens), end_(end) {}

TokenRelay::~TokenRelay() {
  if (window_ != nullptr) {
    RemovePropW(window_, kHandoffReadyProperty);
    RemovePropW(window_, kHandoffRelayProperty);
  }
}

void TokenRelay::Bind(HWND window) {
  window_ = window;
  state_ = RelayState::kNotReady;
  SetPropW(window, kHandoffRelayProperty, reinterpret_cast<HANDLE>(1));
  // Windows keeps a process of lower integrity from sending to this window. An instance started
  // "as administrator" lets WM_COPYDATA through, or the user's normal starts could never hand it a
  // link; it then takes records from any lower-integrity program too, and reads them as the
  // untrusted input they are. At medium integrity, the usual case, the filter stays: a sandboxed
  // or low-integrity program cannot hand this instance a token.
  if (RunsAboveMediumIntegrity()) ChangeWindowMessageFilterEx(window, WM_COPYDATA, MSGFLT_ALLOW, nullptr);
}

void TokenRelay::Start(flutter::BinaryMessenger* messenger) {
  HWND window = window_;
  tokens_.ServeTokenChannel(messenger, [window](std::chrono::milliseconds delay) {
    SetTimer(window, kRetryTimer, static_cast<UINT>(delay.count()), nullptr);
  });
  serving_ = true;
  if (state_ == RelayState::kNotReady) state_ = RelayState::kServing;
  // Only now: until the channel is served a later start must wait for this instance as one still
  // starting, however long the engine and the plugins take, and never call it hung.
  SetPropW(window, kHandoffReadyProperty, reinterpret_cast<HANDLE>(1));
}

std::optional<LRESULT> TokenRelay::OnWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COPYDATA:
      return OnCopyData(window, lparam);
    case WM_TIMER:
      return OnTimer(window, wparam);
    case WM_DESTROY:
      return OnDestroy(window);
    case WM_NCDESTROY:
      return OnNcDestroy(window);
    default:
      return std::nullopt;
  }
}

std::optional<LRESULT> TokenRelay::OnCopyData(HWND window, LPARAM lparam) {
  const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
  if (record != nullptr && record->dwData == kTokenHandoffTag) return TakeRecord(window, *record);
  return std::nullopt;
}

std::optional<LRESULT> TokenRelay::OnTimer(HWND window, WPARAM timer) {
  if (timer != kRetryTimer) return std::nullopt;
  KillTimer(window, kRetryTimer);
  if (serving_) tokens_.Retry();
  return 0;
}

std::optional<LRESULT> TokenRelay::OnDestroy(HWND window) {
  // However the window goes (the application itself may destroy it), the engine goes with it:
  // no record is taken, and nothing may be pushed on its messenger any more.
  state_ = RelayState::kEnded;
  KillTimer(window, kRetryTimer);
  if (serving_) tokens_.StopServing();
  serving_ = false;
  return std::nullopt;
}

std::optional<LRESULT> TokenRelay::OnNcDestroy(HWND window) {
  // The mark is kept until now, so that a later start can tell this window, ending, from one of an
  // older build, and waits to take its place.
  RemovePropW(window, kHandoffReadyProperty);
  RemovePropW(window, kHandoffRelayProperty);
  window_ = nullptr;
  return std::nullopt;
}

bool TokenRelay::CloseOrQuitQueued(HWND window) const {
  // Posted messages only, and none is removed.
  constexpr UINT kPostedOnly = PM_NOREMOVE | PM_QS_POSTMESSAGE;
  MSG message;
  if (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, kPostedOnly)) return true;
  if (PeekMessageW(&message, window, WM_CLOSE, WM_CLOSE, kPostedOnly)) return true;
  return PeekMessageW(&message, window, WM_SYSCOMMAND, WM_SYSCOMMAND, kPostedOnly) &&
         (message.wParam & 0xFFF0) == SC_CLOSE;
}

LRESULT TokenRelay::TakeRecord(HWND window, const COPYDATASTRUCT& record) {
  // Checked first, before any work: no later start sends more, and a record of megabytes read and
  // decoded on this thread's stack has ended the instance.
  if (record.cbData > kMaxHandoffRecordBytes) return FALSE;
  // Nor does any send a link longer than the longest command line, whatever follows it.
  if (HandoffLinkUnits(record.lpData, record.cbData) > kMaxHandoffLinkUnits) return FALSE;
  // A later start sends its record again when it cannot tell whether it was taken (a send that
  // timed out may still be handled after it): its token is taken once, and pushed once. Told so
  // however this instance is doing: refused while ending, the sender would take this instance's
  // place with the same link, and push the token a second time.
  const std::optional<HandoffSender> sender = SenderOfHandoffRecord(record.lpData, record.cbData);
  const bool taken_before = sender && senders_.Taken(*sender);
  // Refused while not ready, or ending (a close or quit queued too): the sender tries again, or
  // waits for this instance to end and takes its place with the link. Taken now, its token would
  // go with the engine a moment later. The application's thread may be crashing while this one
  // still runs: the process ends in a moment, and the sender waits to take its place rather than
  // hear that its token was taken.
  const bool ending = !TakesRecords() || CloseOrQuitQueued(window) || CrashUnderWay();
  if (ending) return taken_before ? TRUE : FALSE;  // and not brought forward
  if (!taken_before) {
    std::wstring link = LinkFromHandoffRecord(record.lpData, record.cbData);
    tokens_.TakeFromLink(link);
    Wipe(link);
    if (sender) senders_.RememberTaken(*sender);
  }
  // Answered before the window moves and comes forward: the virtual-desktop manager is another
  // process's COM server, and COM refuses any call out while a message sent by another thread is
  // being handled (RPC_E_CANTCALLOUT_ININPUTSYNCCALL); and the sender waits on this answer. The
  // record is not read after it (its memory is the sender's to free).
  ReplyMessage(TRUE);
  BringToFront(window, desktop_);
  return TRUE;
}
