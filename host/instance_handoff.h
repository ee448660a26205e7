// One instance at a time: a later start hands its link to the running instance's window, whose
// relay procedure takes the sign-in token from it and brings the window to the front.
#pragma once

#include <windows.h>

// dwData of the WM_COPYDATA record that carries a link: the link as UTF-16 with its NUL.
constexpr ULONG_PTR kTokenHandoffTag = 1;

// The top-level window, and the procedure the relay was put in front of.
extern HWND g_main_window;
extern WNDPROC g_previous_wndproc;

// Sends the first command-line argument to the window titled "Kestrela". Returns once the running
// instance has handled it, or when it cannot be handed over (no argument, no window, no answer
// within the bound).
void HandOffToRunningInstance();

// Takes hand-off records; every other message goes on to g_previous_wndproc.
LRESULT CALLBACK TokenRelayWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
