// A later start facing an instance that does not respond: it asks its user whether to end it and,
// if so, ends it and takes its place. Users start Kestrela from a browser, with no console: without
// the box a hung instance would swallow every click without a sign.
#pragma once

#include <windows.h>

#include <string>

#include "host/instance_handoff.h"

// The exit code of an instance that did not respond and was ended from a later start's box at the
// user's request.
constexpr int kExitCodeEndedAtUserRequest = 5;

// After the user chose to end it: how long the ended instance has to go before the start gives up.
constexpr DWORD kEndHungInstanceBoundMs = 5000;

// Shows the box (title kWindowTitle, topmost) and waits for as long as the user takes. The window is
// looked at again just before the box, while it is up and after Yes: once it answers there is no
// box, or the box closes itself, and the link is handed over anew within kHandOffBoundMs (as below;
// nothing is ended). No (or the box closed) gives kLeftRunning and changes nothing. Yes ends the process of `window`
// (the running instance's window that did not answer; only one of this start's user, with no more rights than this
// start: otherwise a second box and the support log say why, and it gives kCouldNotEnd) with
// kExitCodeEndedAtUserRequest, and hands the link over anew within kHandOffBoundMs of the answer:
// kTookOver when this start now owns `instance_mutex` and becomes the instance; kHandedOver when
// another start did meanwhile and took the link; kGaveUp, kNotResponding otherwise. Never writes
// the link in the log.
LaterStartOutcome AskToEndHungInstance(HANDLE instance_mutex, const std::wstring& link, HWND window);
