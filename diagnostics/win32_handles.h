// The owners of the Win32 resources the program holds: one per kind of handle, each releasing its
// resource the way that kind needs, and only when one was really taken.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <memory>
#include <type_traits>

// A kernel object (event, mutex, thread, process, file, mapping), closed with CloseHandle. Null is
// no handle; a failed CreateFileW's INVALID_HANDLE_VALUE must be turned into null before it is held.
struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr) CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// A search of FindFirstFileW, ended with FindClose.
class UniqueFindHandle {
 public:
  explicit UniqueFindHandle(HANDLE search) : search_(search) {}
  ~UniqueFindHandle() {
    if (valid()) FindClose(search_);
  }
  UniqueFindHandle(const UniqueFindHandle&) = delete;
  UniqueFindHandle& operator=(const UniqueFindHandle&) = delete;
  bool valid() const { return search_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return search_; }

 private:
  HANDLE search_;
};

// A view of a file mapping, unmapped with UnmapViewOfFile.
struct ViewUnmapper {
  void operator()(void* view) const { UnmapViewOfFile(view); }
};
using UniqueView = std::unique_ptr<void, ViewUnmapper>;

// A registry key, closed with RegCloseKey.
struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// A library loaded with LoadLibrary, freed with FreeLibrary.
struct LibraryFreer {
  void operator()(HMODULE module) const { FreeLibrary(module); }
};
using UniqueLibrary = std::unique_ptr<std::remove_pointer_t<HMODULE>, LibraryFreer>;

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
