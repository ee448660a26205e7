// The owners of the Win32 resources the program holds. One template owns every kind: a kind says
// what its empty value is and how it is released, and the owner releases only what was really
// taken. The locks the program takes are here too, each taken by a call that returns its guard.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <utility>

// Owns one resource of a kind described by Kind: `Kind::Type`, `Kind::Empty()` and
// `Kind::Release(value)`, which is called once and never for the empty value.
template <typename Kind>
class UniqueResource {
 public:
  using Type = typename Kind::Type;

  UniqueResource() = default;
  explicit UniqueResource(Type value) : value_(value) {}
  ~UniqueResource() { reset(); }
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;

  Type get() const { return value_; }
  bool valid() const { return value_ != Kind::Empty(); }
  explicit operator bool() const { return valid(); }

  // Releases what is held, if anything, and holds `value` from now on.
  void reset(Type value = Kind::Empty()) {
    const Type old = std::exchange(value_, value);
    if (old != Kind::Empty()) Kind::Release(old);
  }
  // Hands what is held to the caller, who releases it from now on.
  Type release() { return std::exchange(value_, Kind::Empty()); }
  // For a call that returns its resource through a pointer: what was held is released first.
  Type* receive() {
    reset();
    return &value_;
  }

 private:
  Type value_ = Kind::Empty();
};

// A kernel object (event, mutex, thread, process, job, mapping) whose failed creation gives null.
struct KernelHandleKind {
  using Type = HANDLE;
  static Type Empty() { return nullptr; }
  static void Release(Type handle) { CloseHandle(handle); }
};
using UniqueHandle = UniqueResource<KernelHandleKind>;

// A file, pipe or snapshot: its failed creation gives INVALID_HANDLE_VALUE, which is never closed.
struct FileHandleKind {
  using Type = HANDLE;
  static Type Empty() { return INVALID_HANDLE_VALUE; }
  static void Release(Type handle) { CloseHandle(handle); }
};
using UniqueFile = UniqueResource<FileHandleKind>;

// A search of FindFirstFileW, ended with FindClose.
struct FindHandleKind {
  using Type = HANDLE;
  static Type Empty() { return INVALID_HANDLE_VALUE; }
  static void Release(Type search) { FindClose(search); }
};
using UniqueFindHandle = UniqueResource<FindHandleKind>;

// A view of a file mapping, unmapped with UnmapViewOfFile.
struct ViewKind {
  using Type = void*;
  static Type Empty() { return nullptr; }
  static void Release(Type view) { UnmapViewOfFile(view); }
};
using UniqueView = UniqueResource<ViewKind>;

// A registry key, closed with RegCloseKey.
struct KeyKind {
  using Type = HKEY;
  static Type Empty() { return nullptr; }
  static void Release(Type key) { RegCloseKey(key); }
};
using UniqueKey = UniqueResource<KeyKind>;

// A library loaded with LoadLibrary, freed with FreeLibrary.
struct LibraryKind {
  using Type = HMODULE;
  static Type Empty() { return nullptr; }
  static void Release(Type module) { FreeLibrary(module); }
};
using UniqueLibrary = UniqueResource<LibraryKind>;

// Memory the system allocated with LocalAlloc for the caller (CommandLineToArgvW's array, a SID
// string), freed with LocalFree.
template <typename T>
struct LocalMemoryKind {
  using Type = T*;
  static Type Empty() { return nullptr; }
  static void Release(Type memory) { LocalFree(static_cast<HLOCAL>(memory)); }
};
template <typename T>
using UniqueLocalMemory = UniqueResource<LocalMemoryKind<T>>;
using ArgumentArray = UniqueLocalMemory<LPWSTR>;

// Memory a COM or shell call allocated for the caller (a known folder's path), freed with
// CoTaskMemFree.
template <typename T>
struct CoTaskMemoryKind {
  using Type = T*;
  static Type Empty() { return nullptr; }
  static void Release(Type memory) { CoTaskMemFree(memory); }
};
template <typename T>
using UniqueCoTaskMemory = UniqueResource<CoTaskMemoryKind<T>>;

// A COM interface pointer the caller holds a reference of, released with Release.
template <typename Interface>
struct ComInterfaceKind {
  using Type = Interface*;
  static Type Empty() { return nullptr; }
  static void Release(Type object) { object->Release(); }
};
template <typename Interface>
using UniqueComInterface = UniqueResource<ComInterfaceKind<Interface>>;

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

// A slim reader/writer lock held exclusively until the guard goes.
class [[nodiscard]] ExclusiveLockGuard {
 public:
  ExclusiveLockGuard(ExclusiveLockGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  ~ExclusiveLockGuard() {
    if (lock_ != nullptr) ReleaseSRWLockExclusive(lock_);
  }
  ExclusiveLockGuard(const ExclusiveLockGuard&) = delete;
  ExclusiveLockGuard& operator=(const ExclusiveLockGuard&) = delete;
  ExclusiveLockGuard& operator=(ExclusiveLockGuard&&) = delete;

  // Sleeps until `condition` is woken, the lock given up meanwhile and held again on waking. Wake-ups
  // can be spurious: the caller checks what it waits for in a loop.
  void Wait(CONDITION_VARIABLE& condition) { SleepConditionVariableSRW(&condition, lock_, INFINITE, 0); }

 private:
  friend ExclusiveLockGuard LockExclusive(SRWLOCK& lock);
  explicit ExclusiveLockGuard(SRWLOCK* lock) : lock_(lock) {}
  SRWLOCK* lock_;
};

inline ExclusiveLockGuard LockExclusive(SRWLOCK& lock) {
  AcquireSRWLockExclusive(&lock);
  return ExclusiveLockGuard(&lock);
}

// A mutex waited for with a bound; released when the guard goes, only if it was taken (an
// abandoned mutex is taken too: its owner ended holding it).
class [[nodiscard]] MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  ~MutexGuard() {
    if (mutex_ != nullptr) ReleaseMutex(mutex_);
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  MutexGuard& operator=(MutexGuard&&) = delete;

  bool held() const { return mutex_ != nullptr; }

 private:
  friend MutexGuard WaitForMutex(HANDLE mutex, DWORD bound_ms);
  explicit MutexGuard(HANDLE mutex) : mutex_(mutex) {}
  HANDLE mutex_;
};

inline MutexGuard WaitForMutex(HANDLE mutex, DWORD bound_ms) {
  if (mutex == nullptr) return MutexGuard(nullptr);
  const DWORD result = WaitForSingleObject(mutex, bound_ms);
  return MutexGuard(result == WAIT_OBJECT_0 || result == WAIT_ABANDONED ? mutex : nullptr);
}
