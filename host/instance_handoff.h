// One instance at a time: a later start hands its link to the running instance's window, whose
// relay procedure takes the sign-in token from it and brings the window to the front.
#pragma once

#include <windows.h>

#include <string>

#include "host/handoff_record.h"

// A window property that marks the window whose relay takes records: set once the relay is in
// place, gone once the window is destroyed. A later start reads it to tell an instance that is
// not ready yet, or one of an older build (which takes its record without saying so), from one
// that did not take the record because it is ending.
constexpr wchar_t kHandoffRelayProperty[] = L"KestrelaHandoffRelay";

// The exit code of a later start whose link the running instance did not take within the start's
// bound (it hangs, say): the link is lost, and whoever started it should know.
constexpr int kExitCodeLinkNotHandedOver = 2;

// The top-level window, and the procedure the relay was put in front of.
extern HWND g_main_window;
extern WNDPROC g_previous_wndproc;

enum class LaterStartOutcome {
  kHandedOver,  // the running instance took the link (or, for an empty one, was asked to come forward)
  kTookOver,    // the running instance ended meanwhile: this start owns the mutex and carries on
  kGaveUp,      // the bound ran out and nothing was taken
};

// Sends the link to the running instance's window; an empty link (a start without one) only
// brings the window forward. When the link cannot be handed over (the window is going or not
// there yet, or does not take the record), keeps trying for a few seconds, waiting on
// `instance_mutex` (a handle of the instance mutex this start opened): if the running instance
// ends meanwhile, this start takes its place.
LaterStartOutcome HandOffToRunningInstance(HANDLE instance_mutex, const std::wstring& link);

// Puts TokenRelayWndProc in front of the window's procedure, keeping that in g_previous_wndproc,
// and marks the window.
void InstallTokenRelay(HWND window);

// Ends the hand-offs once the message loop has ended. A record that comes from now on is answered
// without being taken, so that its sender takes this instance's place. Then the messages already
// queued on this thread run (for a bounded time): a quit that another program posts can be queued
// ahead of the push of a link taken an instant before, and the push must reach the application
// before the engine goes.
void EndTokenRelay();

// Takes hand-off records and answers TRUE for each one taken; a record that comes while the
// instance is ending (its window being destroyed, a close under way, or a close or quit queued)
// is answered FALSE. A close waits behind the work queued before it, so that it cannot end the
// engine ahead of a push. Every other message goes on to g_previous_wndproc.
LRESULT CALLBACK TokenRelayWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
