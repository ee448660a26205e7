// Objects put in front of a window's own procedure, as subclasses of the window are: each sees the
// window's messages before the procedure does, the one added last first, and passes on what it
// does not take. What stands in front of which window is kept in this process only, never in a
// window property, which any program on the desktop could write. Everything here runs on the
// window's own thread.
#pragma once

#include <windows.h>

class MessageFilter {
 public:
  virtual ~MessageFilter() = default;
  // Handles one of the window's messages, or passes it on with PassOnMessage.
  virtual LRESULT FilterMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) = 0;
};

// Puts `filter` in front of the window and of the filters already there; one already there keeps
// its place. False when the window is not this thread's, or its procedure could not be replaced
// (GetLastError says why).
bool AddMessageFilter(HWND window, MessageFilter& filter);

// Takes `filter` away from the window, wherever it stands; nothing when it is not there. Once the
// window's last filter is gone its procedure is its own again. Every filter of a window is let go
// of after its WM_NCDESTROY.
void RemoveMessageFilter(HWND window, const MessageFilter& filter);

// Hands a message on from `filter` to what stands behind it: the next filter, or the window's own
// procedure.
LRESULT PassOnMessage(HWND window, const MessageFilter& filter, UINT message, WPARAM wparam, LPARAM lparam);
