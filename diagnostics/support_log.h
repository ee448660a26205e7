// The support log a user can send with a report: %LOCALAPPDATA%\Kestrela\Logs\kestrela.log, a few
// lines a run (the start, the instance decisions, a window that could not be opened, a crash, the
// exit code). It never holds the token, a link or its query, or anything the trace records: callers
// pass fixed texts and numbers only.
//
// Lines are written by a thread of their own, so logging never blocks the caller; until it runs they
// wait for it. Should it not be made, each line is written at once on its caller's thread, waiting
// a short while at most for the log. A line that cannot be written is dropped and the program
// carries on. The log rotates by size, keeping kestrela.1.log to kestrela.3.log: the previous runs'
// lines stay until newer ones push them out.
#pragma once

#include <cstdint>
#include <string>

constexpr std::uintmax_t kMaxSupportLogBytes = std::uintmax_t{256} * 1024;
constexpr int kKeptSupportLogFiles = 3;

// How long a line written without the writer thread waits for the log (another Kestrela process
// may be writing or rotating it) before it is dropped.
constexpr unsigned long kDirectSupportLogBoundMs = 100;

// Starts the writer thread: cheap, the thread finds the log itself. Lines logged before are kept for
// it. When the thread cannot be made, says so in the log, which from then on is written directly.
void StartSupportLog();

// Queues a line (a timestamp and the process id go in front). Never blocks, but without the writer
// thread (it could not be made), where the line is written at once, waiting at most
// kDirectSupportLogBoundMs for the log. When the queue is full the line is dropped and the next
// written line says how many were.
void SupportLog(const std::string& text);

// From the crash path: lets the queue drain for a short while, then appends `text` at once. Uses
// no heap. Best effort.
void SupportLogFromCrash(const char* text);

// From the crash path, before another process writes the crash's line: lets the lines queued so far
// reach the log first, waiting a second at most. Uses no heap.
void LetSupportLogDrain();

// Queues a line as SupportLog does, then waits until it and every line before it are in the file
// and the file is flushed to the disk (a second at most for the writer thread, then half a second
// at most for the log): for the end of the session, after which the process may be ended at any
// moment.
void SupportLogAndFlush(const std::string& text);

// Appends one line of another process at once, with that process's id in front: for the crash
// watcher, which writes the line of the instance that crashed. Best effort.
void SupportLogLineOf(unsigned long process_id, const char* text);

// Writes what is queued: the writer thread is given a second at most; without it, the lines are
// written at once on the calling thread, waiting at most kDirectSupportLogBoundMs for the log.
// Lines logged afterwards are dropped.
void StopSupportLog();

// Logs the exit code and stops the log: for the program's `return`s, also those before the writer
// was started.
int SupportLogExit(int exit_code);
