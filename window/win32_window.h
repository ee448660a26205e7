// The host's top-level window: a DPI-scaled, theme-following native window that keeps one child
// window (the content) filling its client area, extended by derived classes through virtual hooks.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "window/message_handler.h"
#include "window/window_names.h"

// Window origin in logical pixels (96 DPI is scale 1.0).
struct LogicalPoint {
  int32_t x = 0;
  int32_t y = 0;
};

// Window size in logical pixels, frame included (96 DPI is scale 1.0).
struct LogicalSize {
  int32_t width = 0;
  int32_t height = 0;
};

// Gives the title bar of the window the user's app theme: dark when "AppsUseLightTheme" is 0,
// light for any other value. Leaves the window alone when the value cannot be read as a DWORD.
void ApplyTitleBarTheme(HWND window);

// Registers the window class on first need and unregisters it once no window object is left.
class WindowClassRegistry {
 public:
  // The process's one registry. It is never destroyed, so that a window object torn down during
  // the process's exit still finds it.
  static WindowClassRegistry& Instance();

  WindowClassRegistry(const WindowClassRegistry&) = delete;
  WindowClassRegistry& operator=(const WindowClassRegistry&) = delete;

  // Registers the class unless it is registered already.
  void EnsureRegistered();
  // Unregisters the class, whatever `registered` says.
  void Unregister();

  bool registered = false;

 private:
  WindowClassRegistry() = default;
};

// A derived class ends its own part (what its hooks set up) in its own destructor: this class's
// destructor runs no hook, since in a base destructor only the base's versions would run.
class Win32Window {
 public:
  Win32Window();
  // Destroys the window, if there is one, without running any hook or sending the object any
  // message, and posts the quit message if asked to.
  virtual ~Win32Window();

  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Creates the window, hidden, on the monitor nearest the origin, with origin and outer size
  // scaled by that monitor's DPI. Any window the object had before is torn down first. True when
  // the window exists and AfterOpen agreed; after a false AfterOpen the window stays until the
  // next teardown.
  bool Open(const std::wstring& title, const LogicalPoint& origin, const LogicalSize& size);

  // From now on Open puts the window where it was left, as saved under HKEY_CURRENT_USER\key,
  // instead of at the origin and size it is given (unless nothing usable is saved), and the
  // window's placement is saved there whenever it goes.
  void RememberPlacement(const std::wstring& registry_key);

  // Shows the window: the first time maximised when it was left maximised. True when it was
  // visible already.
  bool Show();

  // Ends the window and what was made with it: destroys the window, whose WM_DESTROY runs
  // BeforeTeardown (see OnDestroy), or without a window runs BeforeTeardown itself unless it ran
  // already for the last window; once no window object is left, unregisters the window class.
  void Teardown();

  // Hands the window's messages to `handler` from now on, after the handlers added before it and
  // before the window's own HandleMessage; one already there keeps its place. The handler outlives
  // the object or is removed first.
  void AddMessageHandler(MessageHandler& handler);
  // Hands the window's messages to `handler` no more, from the next handler's turn on (also during
  // a message); nothing when it is not there.
  void RemoveMessageHandler(const MessageHandler& handler);

  // Win32Window objects constructed and not yet destroyed, whether or not they have a window: the
  // last one unregisters the class.
  static int32_t LiveObjectCount();

  // Makes the child the content: reparents it into the window, fits it to the client area and
  // gives it the keyboard focus.
  void EmbedContent(HWND content);

  // The window's client rectangle.
  RECT ClientBounds();

  // The window, or null before Open and once it is destroyed.
  HWND NativeHandle();

  // Runs when the next window is created, before it is sent any other message: for what must hold
  // from the window's first moment.
  void SetCreatedHandler(std::function<void(HWND)> handler);

  // Whether destroying the window posts the quit message (off at first).
  void SetQuitOnDestroy(bool quit_on_destroy);

  // Window procedure of the class: binds the window to its object on WM_NCCREATE and hands every
  // later message to the object's message handlers and then to its HandleMessage.
  static LRESULT CALLBACK ClassWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

 protected:
  // Handles one message of the window. Derived classes pass what they do not take on to this.
  virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  // Runs once the window exists and has its theme; false makes Open fail.
  virtual bool AfterOpen();

  // Runs once for each window the object opens, while it still exists: inside the window's
  // WM_DESTROY however it is destroyed (by Teardown, Open, or from outside); and once, from the
  // first Teardown, for an object that never had a window. A later Teardown with no window runs
  // it no more; this class's destructor never does.
  virtual void BeforeTeardown();

 private:
  // Hands the message to the handlers in turn, and to HandleMessage when none takes it.
  LRESULT DispatchMessageToHandlers(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  // Runs BeforeTeardown unless it ran already for the present window (or for an object that never
  // had one).
  void RunBeforeTeardownOnce();

  // Unregisters the class once no window object is left.
  static void UnregisterClassIfLast();

  // Saves where the window is, when its placement is remembered.
  void SavePlacement(HWND window) const;

  // One handler a message HandleMessage takes.
  LRESULT OnDestroy(HWND window);
  LRESULT OnSize(HWND window);
  LRESULT OnEndSession(HWND window, WPARAM ending);
  LRESULT OnSetFocus(HWND window);
  LRESULT OnActivate();
  LRESULT OnDpiChanged(HWND window, LPARAM suggested_frame);
  LRESULT OnColorizationChanged(HWND window);

  static int32_t live_objects_;

  bool post_quit_on_destroy_ = false;
  std::function<void(HWND)> created_handler_;
  std::wstring placement_key_;   // empty: the placement is not remembered
  bool show_maximized_ = false;  // until the first Show
  HWND window_ = nullptr;
  // Whether BeforeTeardown is still to run: set as each window is bound, and at first for an object
  // that has had none.
  bool teardown_due_ = true;
  HWND content_ = nullptr;
  // In the order added. A handler removed during a message leaves a null in its place, erased once
  // no message is going through (a handler's work may send the window messages).
  std::vector<MessageHandler*> handlers_;
  int messages_under_way_ = 0;
};
