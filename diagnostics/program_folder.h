// The folder the program's file is in: where its libraries, its crash watcher and its data lie.
#pragma once

#include <string>

// Without a trailing backslash, long paths included; empty when it cannot be had.
std::wstring ProgramFolder();
