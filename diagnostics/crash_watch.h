// What a Kestrela instance shares with its crash watcher, kestrela_crash_watcher.exe beside it: one
// block of memory and two events, made as the instance starts. A crash in the instance may have
// broken its heap, so the crashing thread only fills in the block and sets the request event; the
// watcher, a process of its own with a healthy heap, writes the dump from outside, scrubs it, writes
// the support log's line and sets the done event.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

constexpr wchar_t kCrashWatcherFileName[] = L"kestrela_crash_watcher.exe";

// The most the bytes no dump may hold may take (see KeepOutOfCrashDumps); past it no dump is kept. They
// are scrubbed from a dump by their bytes; shorter patterns would match at random, and are not kept.
constexpr size_t kSecretListBytes = size_t{4} * 1024 * 1024;
constexpr size_t kShortestScrubbedPattern = 4;

// Memory shared across processes: every field the other side reads is volatile, and changed with
// Interlocked calls or between two of them.
struct CrashWatchBlock {
  // sizeof(CrashWatchBlock): a watcher refuses a block of another layout.
  uint64_t size;
  // The crash, filled in by the crashing thread before it sets the request event: the address of
  // its EXCEPTION_POINTERS in the instance, its thread and the exception code.
  uint64_t exception_pointers;
  uint32_t thread_id;
  uint32_t exception_code;
  // Non-zero once the watcher knows the user asks for full dumps: the crashing thread then waits
  // the longer bound.
  volatile LONG full_dump;
  // The list of secrets lives in the instance's own memory (secret_list.h): this says where, and
  // how many of its bytes are used; a reader copies it with ReadProcessMemory. Only the instance
  // changes it; `secrets_version` is odd while it does, so that a reader (in either process) can
  // tell a list it read whole from one it read in the middle of a change. `secrets_lost` is
  // non-zero once a secret could not be listed: no dump may be kept from then on.
  volatile LONG secrets_version;
  volatile LONG secrets_lost;
  volatile LONG64 secrets_address;
  volatile LONG64 secrets_used;
};

// The watcher's command line after its own name: the handles, valid in the watcher, of the instance's
// process, the block's mapping, the request event and the done event, in that order, in hex.
constexpr int kCrashWatcherHandleCount = 4;
