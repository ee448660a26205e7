#include "crash_request.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <string>

// A base class whose constructor calls its own pure virtual function, through a pointer the
// compiler cannot see through: the call goes through the base's table. (With gcc's static C++
// runtime on Windows the table's entry is a null pointer, not the runtime's handler: the call
// is an access violation at address 0.)
// Outside the anonymous namespace, so that the compiler cannot know every class derived from it
// (and call the one override it sees).
class HalfBuilt {
 public:
  HalfBuilt() {
    HalfBuilt* volatile self = this;
    self->Pure();
  }
  virtual ~HalfBuilt() = default;
  virtual void Pure() = 0;
};

class Built : public HalfBuilt {
 public:
  void Pure() override {}
};

namespace {

constexpr DWORD kStatusHeapCorruption = 0xC0000374;
constexpr DWORD kStatusInvalidCRuntimeParameter = 0xC0000417;
constexpr unsigned int kFastFailFatalAppExit = 7;

// Each crash in a function of its own, never inlined, so a report names it.
__declspec(noinline) void CrashWithAccessViolation() {
  volatile int* volatile target = nullptr;
  *target = 0x4B;
}

volatile bool g_keep_recursing = true;

__declspec(noinline) int CrashWithStackOverflow(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (g_keep_recursing) return CrashWithStackOverflow(depth + 1) + frame[0];
  return frame[0];
}

__declspec(noinline) void CrashWithAbort() { std::abort(); }

__declspec(noinline) void CrashWithTerminate() { std::terminate(); }

__declspec(noinline) void CrashWithPureVirtualCall() { Built built; }

__declspec(noinline) void CrashWithInvalidParameter() {
  // A string function of the C runtime given no buffer: its invalid-parameter handler runs.
  wchar_t* volatile buffer = nullptr;
  wcscpy_s(buffer, 0, L"x");
  // Wine's C runtime returns an error where Windows' ends the process: raise what Windows raises.
  RaiseException(kStatusInvalidCRuntimeParameter, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

__declspec(noinline) void CrashWithHeapCorruption() {
  const HANDLE heap = HeapCreate(0, 0, 0);
  HeapSetInformation(nullptr, HeapEnableTerminationOnCorruption, nullptr, 0);
  auto* block = static_cast<unsigned char*>(HeapAlloc(heap, 0, 64));
  // Overwrite the block's header and the heap's data after it, then free it: Windows sees the
  // corruption and raises STATUS_HEAP_CORRUPTION.
  unsigned char* volatile start = block - 16;
  std::memset(start, 0xCD, 16 + 64 + 64);
  HeapFree(heap, 0, block);
  // Wine's heap does not notice: raise what Windows raises there.
  RaiseException(kStatusHeapCorruption, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

// The process's own heap, the one the system's code allocates from, broken for real: blocks of many
// sizes are freed (each between two that stay, so that none merges), then written over, links of
// its free lists and headers included, as a use after free would. The next allocation that looks
// in those lists follows garbage. Then an access violation, as the crash the broken heap leads to.
__declspec(noinline) void CrashWithCorruptProcessHeap() {
  const HANDLE heap = GetProcessHeap();
  constexpr int kSizes = 48;
  for (int i = 0; i < kSizes; ++i) {
    const SIZE_T size = SIZE_T{16} << (i % 12);
    auto* freed = static_cast<unsigned char*>(HeapAlloc(heap, 0, size));
    HeapAlloc(heap, 0, size);  // kept, between this one and the next
    if (freed == nullptr) continue;
    HeapFree(heap, 0, freed);
    unsigned char* volatile start = freed - 16;
    std::memset(start, 0xCD, 16 + (size < 64 ? size : 64));
  }
  CrashWithAccessViolation();
}

// The real engine and plugins are built against the Universal C runtime: these crashes go through
// its code (ucrtbase.dll, from the system folder, as their import of it finds it), not the runtime
// this stand-in is linked with.
FARPROC UcrtFunction(const char* name) {
  const HMODULE ucrt = LoadLibraryExW(L"ucrtbase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return ucrt != nullptr ? GetProcAddress(ucrt, name) : nullptr;
}

// What std::terminate, an uncaught exception in noexcept code and the runtime's own fatal errors end
// in, in an MSVC-built module.
__declspec(noinline) void CrashWithUcrtAbort() {
  if (FARPROC abort = UcrtFunction("abort")) reinterpret_cast<void(__cdecl*)()>(reinterpret_cast<void (*)()>(abort))();
}

// What a stack cookie's check, a bad indirect call's guard and __fastfail do: the process ends in
// the kernel, no handler of its own runs.
__declspec(noinline) void CrashWithFastFail(unsigned int code) {
  __asm__ volatile("int $0x29" : : "c"(code) : "memory");
}

// What a checked C runtime function given a bad argument ends in. Without a handler of the
// program's, Windows' UCRT fast-fails there; Wine's raises an exception any handler sees, kinder
// than Windows: the stand-in does what Windows does.
__declspec(noinline) void CrashWithUcrtInvalidParameter() {
  constexpr unsigned int kFastFailInvalidArgument = 5;
  using Handler = void*(__cdecl*)();
  const FARPROC handler = UcrtFunction("_get_invalid_parameter_handler");
  if (handler == nullptr || reinterpret_cast<Handler>(reinterpret_cast<void (*)()>(handler))() == nullptr) {
    CrashWithFastFail(kFastFailInvalidArgument);
  }
  if (FARPROC invalid = UcrtFunction("_invalid_parameter_noinfo_noreturn")) {
    reinterpret_cast<void(__cdecl*)()>(reinterpret_cast<void (*)()>(invalid))();
  }
}

// The entry an MSVC-built class's table holds for a pure virtual function.
__declspec(noinline) void CrashWithUcrtPureCall() {
  if (FARPROC purecall = UcrtFunction("_purecall")) {
    reinterpret_cast<void(__cdecl*)()>(reinterpret_cast<void (*)()>(purecall))();
  }
}

struct Request {
  std::wstring kind;
  CrashThread where = CrashThread::kApplication;
};

Request ReadRequest() {
  wchar_t value[64];
  const DWORD length = GetEnvironmentVariableW(L"KESTRELA_APP_CRASH", value, ARRAYSIZE(value));
  if (length == 0 || length >= ARRAYSIZE(value)) return {};
  Request request;
  request.kind.assign(value, length);
  const size_t colon = request.kind.find(L':');
  if (colon != std::wstring::npos) {
    const std::wstring where = request.kind.substr(colon + 1);
    if (where == L"window") {
      request.where = CrashThread::kWindow;
    } else if (where == L"token-sent") {
      request.where = CrashThread::kTokenSent;
    } else if (where == L"token-received") {
      request.where = CrashThread::kTokenReceived;
    } else if (where == L"exit") {
      request.where = CrashThread::kExit;
    } else {
      return {};
    }
    request.kind.resize(colon);
  }
  return request;
}

const Request& TheRequest() {
  static const Request request = ReadRequest();
  return request;
}

}  // namespace

bool CrashRequested(CrashThread where) { return !TheRequest().kind.empty() && TheRequest().where == where; }

void CrashIfRequested(CrashThread where) {
  if (CrashRequested(where) && !CrashInTheWay(TheRequest().kind)) {
    std::fputs("KESTRELA_APP_CRASH: no such kind of crash\n", stderr);
  }
}

bool CrashInTheWay(const std::wstring& kind) {
  if (kind == L"access-violation") CrashWithAccessViolation();
  if (kind == L"stack-overflow") CrashWithStackOverflow(0);
  if (kind == L"abort") CrashWithAbort();
  if (kind == L"terminate") CrashWithTerminate();
  if (kind == L"pure-virtual") CrashWithPureVirtualCall();
  if (kind == L"invalid-parameter") CrashWithInvalidParameter();
  if (kind == L"heap-corruption") CrashWithHeapCorruption();
  if (kind == L"corrupt-process-heap") CrashWithCorruptProcessHeap();
  if (kind == L"ucrt-abort") CrashWithUcrtAbort();
  if (kind == L"ucrt-invalid-parameter") CrashWithUcrtInvalidParameter();
  if (kind == L"ucrt-pure-call") CrashWithUcrtPureCall();
  if (kind == L"fast-fail") CrashWithFastFail(kFastFailFatalAppExit);
  return false;
}
