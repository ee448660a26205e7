// One instance at a time: a later start hands its link to the running instance's window (whose
// relay, host/token_relay.h, takes it) and ends.
#pragma once

#include <windows.h>

#include <string>

#include "host/handoff_record.h"

// The exit code of a later start whose link the running instance did not take within the start's
// bound (it hangs, say): the link is lost, and whoever started it should know.
constexpr int kExitCodeLinkNotHandedOver = 2;

enum class LaterStartOutcome {
  kHandedOver,     // the running instance took the link (or, for an empty one, was asked to come forward)
  kTookOver,       // the running instance ended meanwhile: this start owns the mutex and carries on
  kNotResponding,  // the bound ran out with the instance's window ready and not answering: it hangs
  kGaveUp,         // the bound ran out and nothing was taken (no window yet, one still starting, or one
                   // that refused)
  kLeftRunning,    // the user chose to leave the instance that did not respond (host/hung_instance.h)
  kCouldNotEnd,    // the user chose to end it, and it could not be ended (host/hung_instance.h)
};

// The tick count by which a later start's hand-off gives up: kHandOffBoundMs from the process's
// creation, so that the loader, the C runtime and whatever ran before the hand-off are in it too,
// less what the start does after it (kHandOffEndAllowanceMs).
ULONGLONG LaterStartDeadline();

// The same bound from now: for a later start that waited for its user meanwhile.
ULONGLONG HandOffDeadlineFromNow();

// Sends the link to the running instance's window (only one of this user's, at no lower integrity
// than this start); an empty link (a start without one) only brings the window forward. When the
// link cannot be handed over (the window is going or not there yet, does not take the record, or
// Windows calls it hung), keeps trying until `deadline`, waiting on `instance_mutex` (a handle of
// the instance mutex this start opened, or null): if the running instance ends meanwhile, this
// start takes its place. A record that may not have been taken is sent again to a window that takes
// each sender's record once. An instance still starting (its window there, its relay not yet
// taking records; or, past `deadline`, its mutex held and no window at all) is waited for until
// kStillStartingBoundMs from the same moment instead. By
// default it returns in time for the whole process, from its creation, to end within
// kHandOffBoundMs (kStillStartingBoundMs). With kNotResponding, the window that did not answer is
// stored in `not_answering` when given.
LaterStartOutcome HandOffToRunningInstance(HANDLE instance_mutex, const std::wstring& link,
                                           ULONGLONG deadline = LaterStartDeadline(), HWND* not_answering = nullptr);

// How long a later start keeps trying: the running instance may still be starting (its mutex exists
// before its window does) or be ending (its window goes before its mutex is free).
// The bound is for the whole process, from its creation to its exit.
constexpr DWORD kHandOffBoundMs = 8000;
// What a later start does after the hand-off, within the bound: its support-log lines (written at
// most 100 ms) and its exit.
constexpr DWORD kHandOffEndAllowanceMs = 500;
// How long a later start waits for an instance still starting (its engine and plugins being made,
// which a cold machine or a slow plugin can make take many seconds), from its creation to its exit.
constexpr DWORD kStillStartingBoundMs = 30000;
