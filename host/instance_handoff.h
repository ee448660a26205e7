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
  kHandedOver,  // the running instance took the link (or, for an empty one, was asked to come forward)
  kTookOver,    // the running instance ended meanwhile: this start owns the mutex and carries on
  kGaveUp,      // the bound ran out and nothing was taken
};

// Sends the link to the running instance's window; an empty link (a start without one) only
// brings the window forward. When the link cannot be handed over (the window is going or not
// there yet, or does not take the record), keeps trying for a few seconds, waiting on
// `instance_mutex` (a handle of the instance mutex this start opened, or null): if the running
// instance ends meanwhile, this start takes its place. Returns in time for the whole process, from
// its creation, to end within kHandOffBoundMs.
LaterStartOutcome HandOffToRunningInstance(HANDLE instance_mutex, const std::wstring& link);

// How long a later start keeps trying: the running instance may still be starting (its mutex exists
// before its window does) or be ending (its window goes before its mutex is free).
// The bound is for the whole process, from its creation to its exit.
constexpr DWORD kHandOffBoundMs = 8000;
// What a later start does after the hand-off, within the bound: its support-log lines (written at
// most 100 ms) and its exit.
constexpr DWORD kHandOffEndAllowanceMs = 500;
