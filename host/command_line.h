// The process's command line: the link in its first argument, and the arguments handed on to the
// application.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The arguments after the program name, split by Windows' own rules for a command line (those of
// CommandLineToArgvW), without binding shell32 for it: a later start needs only its first one.
//  - The program name: from an opening quote to the next quote, with no escapes (a path cannot hold
//    a quote), and the arguments begin right after it; otherwise up to the first character from
//    U+0001 to U+0020 (a line feed, carriage return or form feed as much as a space or tab), which
//    ends it and is dropped. This is Windows' rule; Wine's CommandLineToArgvW ends the name at a
//    space or tab only.
//  - Arguments are separated by spaces and tabs outside quotes; other control characters are part
//    of an argument. A quote toggles quoting and is not kept; inside quotes, two quotes in a row
//    give one literal quote and end the quoting.
//  - Backslashes are literal unless a quote follows them: 2n backslashes and a quote give n
//    backslashes and the quote does its usual work; 2n+1 backslashes and a quote give n backslashes
//    and a literal quote.
// The command line ends at its first NUL.
std::vector<std::wstring> ArgumentsAfterProgramName(std::wstring_view command_line);

// argv[1]; no value when the command line has no argument after the program name.
std::optional<std::wstring> FirstCommandLineArgument();

// Every argument after the program name, in order, as UTF-8. An argument that is not valid UTF-16
// becomes the empty string and keeps its place.
std::vector<std::string> EntrypointArguments();

// The UTF-8 bytes of a NUL-terminated wide string; empty for null, empty or invalid UTF-16
// (nothing is replaced by U+FFFD).
std::string ToUtf8(const wchar_t* text);
