// One instance at a time: a later start hands its link to the running instance's window, whose
// relay procedure takes the sign-in token from it and brings the window to the front.
#pragma once

#include <windows.h>

#include "host/handoff_record.h"

// A window property that marks the window whose relay takes records: set once the relay is in
// place, gone when it is taken out or the window is destroyed. A later start reads it to tell an
// instance that is not ready yet from one that took its record without saying so (older builds).
constexpr wchar_t kHandoffRelayProperty[] = L"KestrelaHandoffRelay";

// The top-level window, and the procedure the relay was put in front of.
extern HWND g_main_window;
extern WNDPROC g_previous_wndproc;

enum class LaterStartOutcome {
  kDone,      // the link was handed over, there was none to hand over, or the bound ran out
  kTookOver,  // the running instance ended meanwhile: this start owns the mutex and carries on
};

// Sends the first command-line argument to the running instance's window. When the link cannot be
// handed over (the window is going or not there yet, or does not take the record), keeps trying
// for a few seconds, waiting on `instance_mutex` (a handle of the instance mutex this start opened):
// if the running instance ends meanwhile, this start takes its place.
LaterStartOutcome HandOffToRunningInstance(HANDLE instance_mutex);

// Puts TokenRelayWndProc in front of the window's procedure, keeping that in g_previous_wndproc,
// and marks the window.
void InstallTokenRelay(HWND window);

// Takes the relay out again when the instance is ending: a record that comes then is answered
// without being taken, so that its sender waits to take this instance's place instead of handing
// its link to an instance that will never push it.
void RemoveTokenRelay(HWND window);

// Takes hand-off records and answers TRUE for each one taken; a record that comes while the
// instance is ending (its window being destroyed, or a close or quit queued) is answered FALSE.
// Every other message goes on to g_previous_wndproc.
LRESULT CALLBACK TokenRelayWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
