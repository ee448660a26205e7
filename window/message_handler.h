// An object that wants some of a window's messages: the window (Win32Window) hands each message to
// its handlers, in the order they were added, before it handles the message itself. Everything here
// runs on the window's own thread.
#pragma once

#include <windows.h>

#include <optional>

class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // Takes one of the window's messages and returns its result, or returns nothing to pass it on:
  // to the next handler and, after the last, to the window's own handling.
  virtual std::optional<LRESULT> OnWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) = 0;
};
