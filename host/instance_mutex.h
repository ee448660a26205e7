// The named mutexes by which starts of the program recognise one another.
#pragma once

#include "diagnostics/win32_handles.h"

// Decides which start is the instance. Session-local: a later start can only hand its link to a
// window on its own desktop, so an instance in another session (the same user's remote session,
// say) must not turn this session's starts into later ones.
constexpr wchar_t kInstanceMutexName[] = L"Local\\KestrelaMutex";

// Machine-wide, held by an instance for other programs that look for a running Kestrela by it (an
// updater, say); it never decides anything here.
constexpr wchar_t kGlobalMutexName[] = L"Global\\KestrelaMutex";

struct InstanceMutex {
  UniqueHandle handle;   // owned from creation (or from a take-over) until the process ends, never released by hand:
                         // abandoned then, which is what a later start waits for; null when the name could not be
                         // used (or, for a later start, when it may not even wait on it)
  bool existed = false;  // another start of this session holds the name: this start is a later one
  UniqueHandle global;   // the machine-wide name, when it could be had; null otherwise
};

// Creates the session's instance mutex with initial ownership, or opens it when it exists, and
// creates or opens the machine-wide name beside it. A session name this start may not open (an
// instance run as administrator made it) is held by a running instance all the same.
InstanceMutex ClaimInstanceMutex();
