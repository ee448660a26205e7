// kestrela_crash_watcher.exe: started by a Kestrela instance, with what they share (crash_watch.h).
// It waits for the instance to crash or end. At a crash it writes the dump from outside the crashed
// process, whose heap may be broken, scrubs it of the secrets the instance listed, writes the support
// log's line and tells the instance it is done; the instance then ends with the exception code. It
// ends as the instance ends, however that ends.
#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <string>

#include "diagnostics/crash_watch.h"
#include "diagnostics/dump_writer.h"
#include "diagnostics/support_log.h"
#include "diagnostics/user_folders.h"
#include "diagnostics/win32_handles.h"

namespace {

// Not started by an instance (by hand, or by an instance of another build).
constexpr int kExitCodeNotStartedByAnInstance = 2;
// The instance's start comes first: the watcher readies itself only once it has run a while, unless
// the instance crashes before.
constexpr DWORD kSetUpDelayMs = 3000;

struct Shared {
  UniqueHandle instance;
  UniqueHandle section;
  UniqueHandle request;
  UniqueHandle done;
};

// The handles on the command line, in the order crash_watch.h gives. False unless there are exactly
// that many numbers.
bool ReadHandles(const wchar_t* command_line, HANDLE (&handles)[kCrashWatcherHandleCount]) {
  const wchar_t* at = command_line;
  for (HANDLE& handle : handles) {
    wchar_t* end = nullptr;
    const unsigned long long value = std::wcstoull(at, &end, 16);
    if (end == at || value == 0) return false;
    handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
    at = end;
  }
  while (*at == L' ') ++at;
  return *at == L'\0';
}

// What the dump needs, found once.
struct Writer {
  bool ready = false;
  std::wstring folder;
  MiniDumpWriteDumpFunction write_dump = nullptr;
};

void SetUp(Writer& writer, HANDLE instance, CrashWatchBlock& block) {
  if (writer.ready) return;
  writer.ready = true;
  if (FullDumpRequested()) InterlockedExchange(&block.full_dump, 1);
  writer.folder = KestrelaUserFolder(L"Crashes");
  writer.write_dump = LoadDumpWriter(instance);
}

}  // namespace

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t* command_line, int) {
  // A fault of its own ends it quietly; the instance then writes its own dump.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  HANDLE handles[kCrashWatcherHandleCount] = {};
  // Numbers that are not ours are not handles to close.
  if (!ReadHandles(command_line, handles)) return kExitCodeNotStartedByAnInstance;
  const Shared shared{UniqueHandle(handles[0]), UniqueHandle(handles[1]), UniqueHandle(handles[2]),
                      UniqueHandle(handles[3])};
  const UniqueView view(MapViewOfFile(shared.section.get(), FILE_MAP_WRITE, 0, 0, 0));
  MEMORY_BASIC_INFORMATION region{};
  if (!view || VirtualQuery(view.get(), &region, sizeof(region)) == 0 || region.RegionSize < sizeof(CrashWatchBlock) ||
      static_cast<CrashWatchBlock*>(view.get())->size != sizeof(CrashWatchBlock)) {
    return kExitCodeNotStartedByAnInstance;
  }
  CrashWatchBlock& block = *static_cast<CrashWatchBlock*>(view.get());

  Writer writer;
  const HANDLE waited[] = {shared.instance.get(), shared.request.get()};
  DWORD woke = WaitForMultipleObjects(ARRAYSIZE(waited), waited, FALSE, kSetUpDelayMs);
  if (woke == WAIT_TIMEOUT) {
    SetUp(writer, shared.instance.get(), block);
    woke = WaitForMultipleObjects(ARRAYSIZE(waited), waited, FALSE, INFINITE);
  }
  // The instance ended without a crash, or the wait failed.
  if (woke != WAIT_OBJECT_0 + 1) return 0;

  SetUp(writer, shared.instance.get(), block);
  const DWORD instance_id = GetProcessId(shared.instance.get());
  const CrashToDump crash{shared.instance.get(),
                          instance_id,
                          block.thread_id,
                          reinterpret_cast<EXCEPTION_POINTERS*>(static_cast<uintptr_t>(block.exception_pointers)),
                          true,
                          block.full_dump != 0,
                          shared.instance.get()};
  const std::wstring dump = WriteScrubbedDump(writer.folder, writer.write_dump, crash, &block);
  char line[256];
  FormatCrashLine(line, sizeof(line), block.exception_code, block.thread_id, dump.c_str());
  SupportLogLineOf(instance_id, line);
  SetEvent(shared.done.get());
  // The instance ends with its exception code now; the watcher goes with it.
  WaitForSingleObject(shared.instance.get(), INFINITE);
  return 0;
}
