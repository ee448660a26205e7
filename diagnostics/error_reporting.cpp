#include "diagnostics/error_reporting.h"

#include <windows.h>

#include <cstdint>
#include <string>

#include "diagnostics/program_folder.h"

// kernel32's, as Microsoft documents it (Windows 7 on).
extern "C" HRESULT WINAPI WerRegisterRuntimeExceptionModule(PCWSTR pwszOutOfProcessCallbackDll, PVOID pContext);

bool RegisterErrorReportingModule(CrashReportClaim& claim, const void* watch_block) {
  claim.magic = kCrashReportClaimMagic;
  claim.size = sizeof(CrashReportClaim);
  claim.process_id = GetCurrentProcessId();
  claim.watch_block = reinterpret_cast<uintptr_t>(watch_block);
  const std::wstring folder = ProgramFolder();
  if (folder.empty()) return false;
  // Windows loads only a module the user's RuntimeExceptionHelperModules list names too (the
  // installer writes it), by this same path.
  const std::wstring module = folder + L"\\" + kErrorReportingModuleFileName;
  return SUCCEEDED(WerRegisterRuntimeExceptionModule(module.c_str(), &claim));
}
