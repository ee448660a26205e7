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
  if (!asked_) {
    asked_ = true;
    // As Microsoft's own sample makes it.
    const HRESULT made = CoCreateInstance(CLSID_VirtualDesktopManager, nullptr, CLSCTX_ALL, IID_IVirtualDesktopManager,
                                          reinterpret_cast<void**>(manager_.receive()));
    if (FAILED(made)) {
      if (!logged_) {
        logged_ = true;
        SupportLog("virtual desktops: the system has no virtual-desktop manager (" + Hex(made) +
                   "); the window is brought forward on its own desktop");
      }
      return DesktopMove::kNoManager;
    }
  }
  if (!manager_) return DesktopMove::kNoManager;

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
  if (!logged_) {
    logged_ = true;
    SupportLog(std::string("virtual desktops: ") + call + " failed (" + Hex(result) +
               "); the window is brought forward on its own desktop");
  }
  return DesktopMove::kFailed;
}
