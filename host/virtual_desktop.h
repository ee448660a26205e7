// The virtual desktops of Windows 10 and 11: a hand-off moves the instance's window to the desktop
// the user is on before it comes forward, so that a link clicked there does not take the user away
// to the desktop where Kestrela was left.
#pragma once

#include <windows.h>
#include <shobjidl.h>

#include "diagnostics/win32_handles.h"

enum class DesktopMove {
  kAlreadyThere,  // on the desktop the user is on, or no desktop to tell: left where it is
  kMoved,         // moved to the desktop the user is on
  kNoManager,     // the system has no virtual-desktop manager (older Windows, Wine)
  kFailed,        // a call of the manager failed: left where it is
};

// One per instance, on the window's thread, whose COM apartment must outlive it. The system's
// manager is asked for at the first move, not at the start; without one, or when a call fails, the
// window stays where it is and one support-log line says so, once. A failure other than the class
// missing is tried again at the next move.
class VirtualDesktop {
 public:
  VirtualDesktop() = default;
  VirtualDesktop(const VirtualDesktop&) = delete;
  VirtualDesktop& operator=(const VirtualDesktop&) = delete;

  // Moves `window`, a window of this process, to the virtual desktop the user is on, if it is on
  // another.
  DesktopMove MoveToUsersDesktop(HWND window);

 private:
  DesktopMove Failed(const char* call, HRESULT result);

  UniqueComInterface<IVirtualDesktopManager> manager_;
  bool no_manager_ = false;  // the system has no such class: never asked again
  bool logged_ = false;      // the one line said
};
