// Where the program keeps its files for the user: <Local AppData>\Kestrela\<name>. Every Kestrela
// process (the instance, a later start, the crash watcher) finds it the same way, so that the support
// log and the dumps are written, rotated and pruned in one folder.
#pragma once

#include <string>

// The user's Local AppData as Windows resolves it for the user of this process's token, read from the
// registry (cheap, and the shell need not be loaded): the user's shell-folder value ("User Shell
// Folders", "Local AppData": where folder redirection puts it), its %USERPROFILE% taken as the
// system's profile list records the profile, never from this process's environment; the profile's
// AppData\Local when there is no such value or it is not a path on a drive of this machine; the known
// folder only when the profile's record cannot be read. Empty when none of them can be had.
std::wstring LocalAppDataFolder();

// The folder, made when missing (with <Local AppData>\Kestrela); empty when Local AppData cannot be
// found or the folder cannot be made.
std::wstring KestrelaUserFolder(const wchar_t* name);
