// The named mutex by which starts of the program recognise one another.
#pragma once

#include "host/win32_handles.h"

struct InstanceMutex {
  UniqueHandle handle;   // owned from creation (or from a take-over) until closed; null when no name could be used
  bool existed = false;  // another start holds the name: this start is a later one
};

// Creates the mutex "Global\KestrelaMutex" with initial ownership, or opens it when it exists.
// When this user may not use the global name (another user's session made it, say), falls back to
// "Local\KestrelaMutex", so that this session still keeps one instance.
InstanceMutex ClaimInstanceMutex();
