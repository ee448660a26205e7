// The folder the program's file is in: where its libraries, its crash watcher and its data lie.
#pragma once

#include <windows.h>

#include <string>

constexpr wchar_t kProgramFileName[] = L"kestrela.exe";

// Without a trailing backslash, long paths included; empty when it cannot be had.
std::wstring ProgramFolder();

// The same for the file `module` was loaded from (nullptr: the program's).
std::wstring ModuleFolder(HMODULE module);
