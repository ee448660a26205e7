// Replaces a function that this test program imports from a DLL, for the life of the hook.
//
// Only the program's own import address table is patched: calls from code linked into the test
// program (the code under test included) reach the replacement, while calls that the system DLLs
// make among themselves do not.
#pragma once

#include <windows.h>

namespace testing_support {

class ImportHook {
 public:
  // Finds the import by name in any of the program's DLL imports. installed() tells whether it
  // was found.
  ImportHook(const char* function, void* replacement);
  template <typename Function>
  ImportHook(const char* function, Function* replacement)
      : ImportHook(function, reinterpret_cast<void*>(replacement)) {}
  ~ImportHook();

  ImportHook(const ImportHook&) = delete;
  ImportHook& operator=(const ImportHook&) = delete;

  bool installed() const { return slot_ != nullptr; }

  // The function that the table held before, for the replacement to pass calls on to.
  template <typename Function>
  Function original() const {
    return reinterpret_cast<Function>(original_);
  }

 private:
  void** slot_ = nullptr;
  void* original_ = nullptr;
};

}  // namespace testing_support
