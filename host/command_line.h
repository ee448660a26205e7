// The process's command line: the link in its first argument, and the arguments handed on to the
// application.
#pragma once

#include <optional>
#include <string>
#include <vector>

// argv[1], up to its NUL; no value when the command line has no argument after the program name
// or cannot be split.
std::optional<std::wstring> FirstCommandLineArgument();

// Every argument after the program name, in order, as UTF-8. An argument that is not valid UTF-16
// becomes the empty string and keeps its place.
std::vector<std::string> EntrypointArguments();

// The UTF-8 bytes of a NUL-terminated wide string; empty for null, empty or invalid UTF-16
// (nothing is replaced by U+FFFD).
std::string ToUtf8(const wchar_t* text);
