#include "host/instance_mutex.h"

#include <windows.h>

namespace {

// The global name spans every session, so that starts in any of them find the same instance.
constexpr const wchar_t* kMutexNames[] = {L"Global\\KestrelaMutex", L"Local\\KestrelaMutex"};

}  // namespace

InstanceMutex ClaimInstanceMutex() {
  for (const wchar_t* name : kMutexNames) {
    HANDLE handle = CreateMutexW(nullptr, TRUE, name);
    const DWORD error = GetLastError();
    if (handle != nullptr) return InstanceMutex{UniqueHandle(handle), error == ERROR_ALREADY_EXISTS};
  }
  return InstanceMutex{};
}
