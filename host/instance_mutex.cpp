#include "host/instance_mutex.h"

#include <windows.h>

InstanceMutex ClaimInstanceMutex() {
  InstanceMutex mutex;
  HANDLE handle = CreateMutexW(nullptr, TRUE, kInstanceMutexName);
  mutex.existed = handle != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
  mutex.handle.reset(handle);
  // Every start holds it for as long as it runs, so that a start that takes over from an ending
  // instance holds it too. Denied when another user's session made it: then it is not held.
  mutex.global.reset(CreateMutexW(nullptr, TRUE, kGlobalMutexName));
  return mutex;
}
