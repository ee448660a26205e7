// The installer's one custom action: install, upgrade, repair and uninstall stop before changing
// anything while a program from the installation folder runs.
//
// Replacing or removing the files of a running kestrela.exe cannot finish at once: Windows Installer
// would queue the work for the next restart (and Wine reports success while leaving the files). A
// user would then run an old program after an upgrade, or a half-removed one after an uninstall. A
// clear refusal loses nothing: closing Kestrela and running the installer again completes the job.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <tlhelp32.h>

#include <string>

namespace {

class MsiRecord {
 public:
  explicit MsiRecord(UINT fields) : handle_(MsiCreateRecord(fields)) {}
  ~MsiRecord() {
    if (handle_ != 0) MsiCloseHandle(handle_);
  }
  MsiRecord(const MsiRecord&) = delete;
  MsiRecord& operator=(const MsiRecord&) = delete;
  MSIHANDLE get() const { return handle_; }

 private:
  MSIHANDLE handle_;
};

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

std::wstring Property(MSIHANDLE install, const wchar_t* name) {
  DWORD size = 0;
  wchar_t empty[1] = L"";
  if (MsiGetPropertyW(install, name, empty, &size) != ERROR_MORE_DATA) return {};
  std::wstring value(size + 1, L'\0');
  size = static_cast<DWORD>(value.size());
  if (MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) return {};
  value.resize(size);
  return value;
}

std::wstring ImagePath(DWORD process_id) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  if (process.get() == nullptr) return {};
  wchar_t path[MAX_PATH * 4];
  DWORD size = MAX_PATH * 4;
  if (!QueryFullProcessImageNameW(process.get(), 0, path, &size)) return {};
  return std::wstring(path, size);
}

bool StartsWithIgnoringCase(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() &&
         CompareStringOrdinal(text.data(), static_cast<int>(prefix.size()), prefix.data(),
                              static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

// The name of a running program whose file lies in `folder` (which ends with a backslash), or
// empty when there is none.
std::wstring RunningProgramIn(const std::wstring& folder) {
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == nullptr) return {};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) continue;
    const std::wstring path = ImagePath(entry.th32ProcessID);
    if (!path.empty() && StartsWithIgnoringCase(path, folder)) return entry.szExeFile;
  }
  return {};
}

}  // namespace

// Runs after CostFinalize, when INSTALLDIR holds the folder the product is or will be in.
extern "C" __declspec(dllexport) UINT __stdcall RefuseWhileRunning(MSIHANDLE install) {
  std::wstring folder = Property(install, L"INSTALLDIR");
  if (folder.empty()) return ERROR_SUCCESS;
  if (folder.back() != L'\\') folder += L'\\';
  const std::wstring program = RunningProgramIn(folder);
  if (program.empty()) return ERROR_SUCCESS;

  const std::wstring product = Property(install, L"ProductName");
  const std::wstring message =
      product + L" is running (" + program + L"). Close " + product + L" and try again; nothing has been changed.";
  MsiRecord record(1);
  MsiRecordSetStringW(record.get(), 0, message.c_str());
  MsiProcessMessage(install, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), record.get());
  return ERROR_INSTALL_FAILURE;
}
