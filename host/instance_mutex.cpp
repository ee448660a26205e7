#include "host/instance_mutex.h"

#include <windows.h>

InstanceMutex ClaimInstanceMutex() {
  InstanceMutex mutex;
  HANDLE handle = CreateMutexW(nullptr, TRUE, kInstanceMutexName);
  const DWORD error = GetLastError();
  if (handle != nullptr) {
    mutex.existed = error == ERROR_ALREADY_EXISTS;
  } else if (error == ERROR_ACCESS_DENIED) {
    // The name exists with a descriptor this start may not use fully: an instance run as
    // administrator made it. It is running, so this is a later start. A handle that can only wait
    // still lets it take over when that instance ends; without one it polls.
    mutex.existed = true;
    handle = OpenMutexW(SYNCHRONIZE, FALSE, kInstanceMutexName);
  }
  mutex.handle.reset(handle);
  // Every start holds it for as long as it runs, so that a start that takes over from an ending
  // instance holds it too. Denied when another user's session made it: then it is not held.
  mutex.global.reset(CreateMutexW(nullptr, TRUE, kGlobalMutexName));
  return mutex;
}
