// The engine's and the plugins' libraries, which only the instance uses. The program binds them when
// it first calls into them (they are delay-loaded), so a later start, which hands its link over and
// ends, never maps them. The instance loads them all before it opens its window, from the program's
// own folder, so that a file missing from the install is named instead of left to the system loader.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

// The exit code of a first start that could not load one of them (a damaged install, a file an
// antivirus took away): without them there is no window to open.
constexpr int kExitCodeLibraryNotLoaded = 3;

struct LibraryLoadFailure {
  std::wstring file;    // the library's file name in the program's folder, or the system folder's
  bool missing = true;  // no such file there; otherwise it is there and would not load
  DWORD error = 0;      // why it would not load, as LoadLibraryExW said
  bool system = false;  // one of the system's libraries: reinstalling Kestrela would not help
};

// From here on every library this process loads by name (the delay-loaded ones, and whatever the
// libraries load themselves) is looked for in the program's folder and the system folder only, never
// in the current folder or the folders of the PATH. First thing at start.
void LimitLibrarySearchToProgramAndSystem();

// Loads the system libraries that only the instance uses, which the program delay-loads too (COM's,
// the window's frame, the registry's): each from the system folder, never from the program's, under
// the name its first call looks for, before anything calls into it. No value when all are loaded; the
// first that could not be otherwise. (The shell's is not among them: only the user folders' fallback
// needs it, and loads it so itself.)
std::optional<LibraryLoadFailure> LoadInstanceSystemLibraries();

// Loads the engine's library, then the plugins' libraries, each from the program's folder. No value
// when all are loaded (they stay so for the process's life); the first that could not be otherwise.
std::optional<LibraryLoadFailure> LoadBundleLibraries();

// The one line that tells the user, for the console, the support log and the message box. It names
// the file only (no folder: the user's name is in it).
std::wstring DescribeLibraryLoadFailure(const LibraryLoadFailure& failure);
