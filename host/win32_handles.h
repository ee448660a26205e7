// Small owners for the Win32 resources the entry point holds.
#pragma once

#include <windows.h>

#include <memory>

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr) CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The array CommandLineToArgvW returns, freed with LocalFree.
struct LocalFreer {
  void operator()(LPWSTR* array) const { LocalFree(array); }
};
using ArgumentArray = std::unique_ptr<LPWSTR, LocalFreer>;
