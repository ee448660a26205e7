#include "host/virtual_desktop.h"

#include <cstdio>
#include <string>

#include "diagnostics/support_log.h"

namespace {

std::string Hex(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

}  // namespace

DesktopMove VirtualDesktop::MoveToUsersDesktop(HWND window) {
  if (no_manager_) return DesktopMove::kNoManager;
  if (!manager_) {
    // As Microsoft's own sample makes it.
    const HRESULT made = CoCreateInstance(CLSID_VirtualDesktopManager, nullptr, CLSCTX_ALL, IID_IVirtualDesktopManager,
                                          reinterpret_cast<void**>(manager_.receive()));
    // No such class: older Windows, Wine; it never comes. Any other failure (Explorer not running
    // yet, or restarting) may pass: asked again at the next hand-off.
    if (made == REGDB_E_CLASSNOTREG) {
      no_manager_ = true;
      if (!logged_) {
        logged_ = true;
        SupportLog("virtual desktops: the system has no virtual-desktop manager (" + Hex(made) +
                   "); the window is brought forward on its own desktop");
      }
      return DesktopMove::kNoManager;
    }
    if (FAILED(made)) return Failed("CoCreateInstance", made);
  }

  BOOL on_current = FALSE;
  HRESULT result = manager_.get()->IsWindowOnCurrentVirtualDesktop(window, &on_current);
  if (FAILED(result)) return Failed("IsWindowOnCurrentVirtualDesktop", result);
  if (on_current) return DesktopMove::kAlreadyThere;
  // The desktop the user is on is that of the window they clicked the link in, the foreground
  // window: always on the desktop shown, and there as the hand-off comes (a window made here for
  // the purpose would have to be shown to be placed on a desktop at all). None, or one on every
  // desktop (GUID_NULL), tells nothing.
  HWND foreground = GetForegroundWindow();
  if (foreground == nullptr || foreground == window) return DesktopMove::kAlreadyThere;
  GUID desktop = GUID_NULL;
  result = manager_.get()->GetWindowDesktopId(foreground, &desktop);
  if (FAILED(result)) return Failed("GetWindowDesktopId", result);
  if (IsEqualGUID(desktop, GUID_NULL)) return DesktopMove::kAlreadyThere;
  result = manager_.get()->MoveWindowToDesktop(window, desktop);
  if (FAILED(result)) return Failed("MoveWindowToDesktop", result);
  return DesktopMove::kMoved;
}

DesktopMove VirtualDesktop::Failed(const char* call, HRESULT result) {
  // Let go: a manager whose server went (Explorer restarted) never answers again; the next hand-off
  // asks for a new one.
  manager_.reset();
  if (!logged_) {
    logged_ = true;
    SupportLog(std::string("virtual desktops: ") + call + " failed (" + Hex(result) +
               "); the window is brought forward on its own desktop");
  }
  return DesktopMove::kFailed;
}
