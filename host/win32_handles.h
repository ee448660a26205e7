// Small owners for the Win32 resources the entry point holds.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <memory>

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr) CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The array CommandLineToArgvW returns, freed with LocalFree.
struct LocalFreer {
  void operator()(LPWSTR* array) const { LocalFree(static_cast<HLOCAL>(array)); }
};
using ArgumentArray = std::unique_ptr<LPWSTR, LocalFreer>;

// The thread's single-threaded COM apartment, uninitialised when the scope ends only if it was
// really initialised here (S_FALSE, already initialised, counts too: it must be balanced).
class ComApartmentScope {
 public:
  ComApartmentScope() : initialized_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComApartmentScope() {
    if (initialized_) CoUninitialize();
  }
  ComApartmentScope(const ComApartmentScope&) = delete;
  ComApartmentScope& operator=(const ComApartmentScope&) = delete;

 private:
  bool initialized_;
};
